// A page that signs in and then never settles anything the app asks of it: the app must not wait
// on it for ever (the system times the answer out).
'use strict';

const never = () => new Promise(() => {});
window.veltoTalkRegisterDevice = never;
window.veltoTalkUnregisterDevice = never;
window.veltoTalkWakeAction = never;
window.veltoTalkSystemAction = never;

window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: 'register'}));
