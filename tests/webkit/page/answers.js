// A page given with --page: it signs in at once, and its functions answer the app and say so.
'use strict';

window.veltoTalkRegisterDevice = async (provider, token) => {
  console.log('registered with ' + provider);
  return true;
};
window.veltoTalkWakeAction = async (op, id) => {
  console.log('wake action ' + op + ' ' + id);
  return true;
};
window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: 'register'}));
