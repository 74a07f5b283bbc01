// A page that keeps talking while it goes: it answers by reloading itself and posts right after
// the navigation has started, so its messages arrive while the next document loads.
'use strict';

function post(message) {
  window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify(message));
}
window.veltoTalkRegisterDevice = () => true;
window.veltoTalkUnregisterDevice = () => undefined;
window.veltoTalkWakeAction = (op, id) => {
  location.href = '/app';
  post({type: 'connected', id});
  return true;
};
window.veltoTalkSystemAction = (op, id) => {
  location.reload();
  post({type: 'ended', id});
  return true;
};

post({type: 'register'});
if (Math.random() < 0.3) {
  setTimeout(() => {
    location.href = '/app';
    post({type: 'register'});
  }, 400);
}
