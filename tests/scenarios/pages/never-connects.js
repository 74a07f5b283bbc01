// A page that answers the wake action but never posts "connected": the app's ring deadline is
// then still running, and ends the call as unanswered when it passes.
'use strict';

window.veltoTalkRegisterDevice = (provider, token) => {
  console.log('registered', provider);
};
window.veltoTalkWakeAction = (op, id) => {
  console.log('joined', id, '(and forgot to say "connected")');
  return true;
};
window.veltoTalkSystemAction = (op, id) => {
  console.log('hung up', id);
  return true;
};

window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: 'register'}));
