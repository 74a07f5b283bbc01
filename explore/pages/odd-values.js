// A page that answers the app with values that are almost, but not quite, the Boolean true: each
// call gets the next one, and now and then a true that comes late.
'use strict';

const answers = [
  () => 'true', () => 1, () => ({}), () => null, () => [true], () => Promise.resolve('true'),
  () => new Promise((resolve) => setTimeout(() => resolve(true), 1200)), () => undefined,
  () => ({then(resolve) { resolve(true); }}), () => true, () => NaN,
];
let next = 0;
function odd() {
  return answers[next++ % answers.length]();
}
window.veltoTalkRegisterDevice = () => ({stored: false});
window.veltoTalkUnregisterDevice = odd;
window.veltoTalkWakeAction = odd;
window.veltoTalkSystemAction = odd;

window.webkit.messageHandlers.veltoTalk.postMessage(JSON.stringify({type: 'register'}));
