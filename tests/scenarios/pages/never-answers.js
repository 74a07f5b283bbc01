// A page that signs in but never settles its wake action, as a page whose join request hangs: the
// answer stays held until something else ends the call.
'use strict';

window.veltoTalkRegisterDevice = (provider, token) => {
  console.log('registered', provider);
};
window.veltoTalkWakeAction = (op, id) => {
  console.log('joining', id, '...');
  return new Promise(() => {});
};
window.veltoTalkSystemAction = (op, id) => {
  console.log('hung up', id);
  return true;
};

window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: 'register'}));
