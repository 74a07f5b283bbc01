// Fails three ways, each a page error: a rejection nobody handles, a timer that throws, and the
// script's own end.
Promise.reject(new Error('nope'));
setTimeout(() => {
  notAFunction();
}, 100);
null.f();
