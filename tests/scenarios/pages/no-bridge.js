// A page that talks to the app but defines none of the four functions the app calls: it signs in
// and rings calls, and every call the app makes into it finds nothing.
'use strict';

function post(message) {
  window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify(message));
}

var noBridge = {
  ring(id, seconds) { post({type: 'ring', id, expires: Date.now() + seconds * 1000}); },
};

post({type: 'register'});
