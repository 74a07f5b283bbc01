// Throws two calls deep in a timer: its page error's stack names both frames, and not the page
// clock's that called the timer.
function inner() {
  null.g();
}
function outer() {
  inner();
}
setTimeout(outer, 150);
