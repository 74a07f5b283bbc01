// A page with faults of its own: a timer that throws, and a wake action that answers but leaves a
// rejected promise and a failing timer behind.
'use strict';

function post(message) {
  window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify(message));
}

window.veltoTalkRegisterDevice = async () => true;
window.veltoTalkWakeAction = async () => {
  Promise.reject(new Error('the media stream ended'));
  setTimeout(() => {
    joinRoom();
  }, 10);
  return true;
};

post({type: 'register'});
setTimeout(() => {
  JSON.parse('{');
}, 100);
