// The service's sign-in page, on its second trusted host. The web view may show it, but the app
// does not listen to it: only pages on the service host may talk to the app, so this page signs
// the user in and goes back to the web app, which then tells the app itself.
//
// Plain script, checked against bridge/velto-talk.d.ts like the web app's page.

'use strict';

// Where the web app lives. The app binary serves this page with its own build setting in place of
// this address.
const SIGN_IN_HOME = 'https://app.velto.example/app';
const SIGN_IN_STEP_MS = 800;

// A message from this host is dropped by the app without a reply: posted once here only to show
// that it is, never to be relied on.
const signInChannel = window.webkit?.messageHandlers?.veltoTalk;
if (signInChannel) {
  console.log('posting register from the sign-in page (the app ignores this host)');
  /** @type {VeltoTalkMessage} */
  const ignored = {type: 'register'};
  signInChannel.postMessage(JSON.stringify(ignored));
}

setTimeout(() => {
  console.log('signed in on', location.host, '- back to the web app');
  // A navigation between trusted hosts stays in the web view.
  location.href = SIGN_IN_HOME;
}, SIGN_IN_STEP_MS);
