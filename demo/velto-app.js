// The Velto demo web application: a small stand-in for the service's web app, served at the home
// address inside the simulated phone. It shows, in plain script, everything a page does to work
// with the Velto Vavo app:
//
//   - it tells the app that it is signed in by posting "register" (again on every load);
//   - it defines the four functions the app calls: veltoTalkRegisterDevice,
//     veltoTalkUnregisterDevice, veltoTalkWakeAction and veltoTalkSystemAction;
//   - it posts "ring", "connected" and "ended" for the calls it carries.
//
// The page has no user interface: a scenario drives it through `veltoDemo`, a global object with
// the buttons a real page would have (ring, hang up, open help, sign in again). What the page does
// goes to the console, which the simulated phone prints in its timeline.
//
// Plain script on purpose: no modules, no imports, nothing but what a browser page has. The types
// of the bridge are in bridge/velto-talk.d.ts; this file is checked against them.

'use strict';

// The service's sign-in host (the app's second trusted host). The app binary serves this page with
// its own build setting in place of this name.
const ACCOUNTS_HOST = 'accounts.velto.example';

// How long the page takes to act, as a real page waits for its server.
const SIGN_IN_DELAY_MS = 300;
const JOIN_DELAY_MS = 500;
const DEFAULT_RING_SECONDS = 30;

/**
 * What the page knows. One call at a time, as in the app.
 * @type {{
 *   registration: {provider: string, token: string} | null,
 *   call: {id: string, video: boolean, status: 'ringing' | 'joining' | 'connected'} | null,
 * }}
 */
const demoState = {
  registration: null,
  call: null
};

/**
 * Sends one message to the app. The app reads text only, so the message always goes as JSON text,
 * never as the object itself (an object would arrive as a dictionary and be dropped). The whole
 * text must stay within 512 bytes of UTF-8.
 * @param {VeltoTalkMessage} message
 * @returns {boolean} false outside the app, where there is nobody to tell
 */
function postToApp(message) {
  const channel = window.webkit?.messageHandlers?.veltoTalk;
  if (!channel) {
    console.log('not inside the app: nobody to tell', message.type);
    return false;
  }
  channel.postMessage(JSON.stringify(message));
  return true;
}

/**
 * Call identifiers are UUID text; the app sends them in lowercase and accepts either case, so the
 * page compares them without regard to case.
 * @param {string} a
 * @param {string} b
 */
function sameCall(a, b) { return a.toLowerCase() === b.toLowerCase(); }

/**
 * Tokens are secret-ish: the console shows only their beginning.
 * @param {string} token
 */
function shortToken(token) { return token.length > 8 ? token.slice(0, 8) + '…' : token; }

// ---------------------------------------------------------------------------------------------
// The four functions the app calls. Each is looked up on `window` when the app needs it; one that
// is missing counts as a "no". For the wake and system actions only the Boolean `true` (or a
// promise of it) counts as success: not the text "true", not 1.

/**
 * The app hands over the device's push registration after each "register" and whenever the token
 * changes. A real page sends it to the service's server, which then addresses its VoIP pushes to
 * this device. The app ignores the result.
 */
window.veltoTalkRegisterDevice = (provider, token) => {
  demoState.registration = {provider, token};
  console.log('stored device registration', provider, shortToken(token));
  return true;
};

/** The token is no longer valid: the server must stop using it. */
window.veltoTalkUnregisterDevice = () => {
  demoState.registration = null;
  console.log('forgot the device registration');
};

/**
 * The user tapped Answer on the phone's call screen. `id` is the call, in lowercase. The page joins
 * the call, then resolves `true`: the app holds the answer until then. Resolving anything else, or
 * failing, makes the app end the call as failed. After joining, the page reports the call as
 * connected, which stops the app's ring deadline.
 */
window.veltoTalkWakeAction = (op, id) => {
  if (op !== 'answer') {
    return false;
  }
  const current = demoState.call;
  if (current && !sameCall(current.id, id)) {
    console.log('already in call', current.id, '- not answering', id);
    return false;
  }
  demoState.call = {id, video: current?.video ?? false, status: 'joining'};
  console.log('answering call', id);
  return new Promise((resolve) => {
    setTimeout(() => {
      // The call may have ended while the page was joining it.
      if (demoState.call?.id !== id) {
        console.log('call', id, 'ended before it was joined');
        resolve(false);
        return;
      }
      demoState.call.status = 'connected';
      console.log('joined call', id);
      resolve(true);
      postToApp({type: 'connected', id});
    }, JOIN_DELAY_MS);
  });
};

/**
 * The app ends a call: the user tapped End on the call screen, nobody answered before the ring
 * deadline, or the call could not be shown. "end" is the only action today. Answer `true` when the
 * page knew the call and hung up, `false` otherwise.
 */
window.veltoTalkSystemAction = (op, id) => {
  const current = demoState.call;
  if (op !== 'end' || !current || !sameCall(current.id, id)) {
    console.log('system action', op, 'for a call the page does not have:', id);
    return false;
  }
  demoState.call = null;
  console.log('call', id, 'ended by the phone');
  return true;
};

// ---------------------------------------------------------------------------------------------
// The page's own controls: what buttons would do on a real page. A scenario calls them with a line
// of script, for instance `veltoDemo.ring()` or `veltoDemo.hangUp()`.

/**
 * The page's call ends on its side; the app ends it on the call screen as ended by the remote side.
 * @param {string} why
 */
function endCallFromPage(why) {
  const current = demoState.call;
  if (!current) {
    console.log('no call to end');
    return;
  }
  demoState.call = null;
  console.log(why + ':', 'call', current.id, 'ended');
  postToApp({type: 'ended', id: current.id});
}

// A global, so that a line of script run in the page can reach it.
var veltoDemo = {
  /**
   * Rings a call on the phone's call screen, as when someone calls this user while the app is
   * open. The page picks the identifier. `expires` is an absolute time in milliseconds since 1970
   * (Date.now() plus the ringing time), sent as a JSON number; the app rings for at most 55
   * seconds whatever it says.
   * @param {string} [id] the call's identifier, a fresh UUID by default
   * @param {number} [seconds] how long it may ring
   * @param {boolean} [video]
   * @returns {string | null} the call's identifier, or null when the page is in a call already
   */
  ring(id = crypto.randomUUID(), seconds = DEFAULT_RING_SECONDS, video = false) {
    if (demoState.call) {
      console.log('already in call', demoState.call.id, '- not ringing another');
      return null;
    }
    // "video" must be a JSON boolean: anything else rings as an audio call.
    const isVideo = video === true;
    demoState.call = {id, video: isVideo, status: 'ringing'};
    console.log('ringing call', id, 'for', seconds, 's');
    postToApp({type: 'ring', id, expires: Date.now() + seconds * 1000, video: isVideo});
    return id;
  },

  /** The user hangs up in the page. */
  hangUp() { endCallFromPage('hung up'); },

  /** The other side hangs up; the app hears it the same way. */
  remoteHangUp() { endCallFromPage('the other side hung up'); },

  /**
   * Opens the help pages, on a host outside the app. Only a link the user taps is opened outside
   * the app (in the phone's browser); a navigation the script starts itself, as here, is cancelled
   * and nothing opens. A scenario shows the difference with `tap link` to the same address.
   */
  openHelp() {
    console.log('opening the help pages');
    location.href = 'https://example.com/velto-help';
  },

  /** Goes to the service's sign-in page, which comes back here when it is done. */
  signIn() {
    console.log('going to the sign-in page');
    location.href = 'https://' + ACCOUNTS_HOST + '/signin';
  },
};

// ---------------------------------------------------------------------------------------------
// Start-up. The page signs in a moment after it loads, then tells the app. The app forgets that
// the page was signed in whenever a navigation starts and when the page's content process ends, so
// the page must post "register" again every time it loads.

setTimeout(() => {
  console.log('signed in');
  postToApp({type: 'register'});
}, SIGN_IN_DELAY_MS);
