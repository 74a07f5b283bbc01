// A page whose every function throws, and whose script fails after it has signed in.
'use strict';

function fails(what) {
  return () => { throw new Error(what + ' fails'); };
}
window.veltoTalkRegisterDevice = fails('register');
window.veltoTalkUnregisterDevice = fails('unregister');
window.veltoTalkWakeAction = (op, id) => Promise.reject(new Error('cannot join ' + id));
window.veltoTalkSystemAction = fails('system action');

window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: 'register'}));
throw new TypeError('the page script stops here');
