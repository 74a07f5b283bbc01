// A page that posts a stream of messages of every kind, about calls it may or may not have,
// for a while after it loads.
'use strict';

const ids = [
  '3f2504e0-4f89-41d3-9a0c-0305e82c3301', '0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47',
  '5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f', '7e1b2c3d-4a5f-4e6d-8c7b-9a0f1e2d3c4b',
];
const channel = window.webkit.messageHandlers.veltoTalk;
function any(items) {
  return items[Math.floor(Math.random() * items.length)];
}
function message() {
  const id = any(ids);
  return any([
    () => JSON.stringify({type: 'ring', id, expires: Date.now() + any([50, 3000, 30000])}),
    () => JSON.stringify({type: 'connected', id}),
    () => JSON.stringify({type: 'ended', id}),
    () => JSON.stringify({type: 'register'}),
    () => JSON.stringify({type: 'ring', id, expires: String(Date.now() + 30000)}),
    () => '{"type":"ended","id":' + JSON.stringify(id.toUpperCase()) + '}',
    () => ({type: 'register'}),
    () => 'not json',
  ])();
}
window.veltoTalkRegisterDevice = () => true;
window.veltoTalkUnregisterDevice = () => undefined;
window.veltoTalkWakeAction = (op, id) => {
  setTimeout(() => channel.postMessage(JSON.stringify({type: 'connected', id})), 100);
  return true;
};
window.veltoTalkSystemAction = () => true;

channel.postMessage(JSON.stringify({type: 'register'}));
let left = 20;
(function chatter() {
  if (left-- <= 0) {
    return;
  }
  channel.postMessage(message());
  setTimeout(chatter, any([60, 300, 700, 1500]));
})();
