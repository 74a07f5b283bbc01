// The page's clock on the real engine: the phone's virtual time, in every frame. The web process
// extension evaluates this in the page's own world when a frame's window object is cleared, before
// any page script runs, and calls the function it gives with the phone's current time (ms since
// the epoch); what that returns is the extension's handle on the frame's clock, which the page
// never sees. `Date`, `performance.now`, the timers, `requestAnimationFrame` and
// `requestIdleCallback` follow it; nothing fires until the phone's time reaches it.
//
// The extension moves the clock (`set`), fires one due callback per call (`fire`), as a browser
// runs one task at a time with its microtasks after it, and reads what is due next and how much
// work is still under way (`state`): fetches and their response bodies, XMLHttpRequests, and the
// real task after a callback fired (by then its microtasks have run), so that the phone does not
// jump past what the page does next. A short timer set in a user's gesture runs on the real clock,
// as only a real timer carries the gesture (a browser lets it open a window). Workers, CSS
// animations, Web Animations, media,
// `Event.timeStamp` and `performance.timeOrigin` are not covered.
(function (start) {
  'use strict';
  const RealDate = Date;
  const realSetTimeout = setTimeout;
  const realReportError = typeof reportError === 'function' ? reportError : null;
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const defineProperty = Object.defineProperty;
  const floor = Math.floor;
  const max = Math.max;
  const isFinite = Number.isFinite;
  const toNumber = Number;
  const indirectEval = eval;

  let now = start;
  const origin = start;
  // id -> { due, order, callback, args, interval, delay, level, kind }
  const timers = new Map();
  let nextId = 1;
  let order = 0;
  let nesting = 0;
  let pending = 0;

  // Of the work under way, what runs in the page on the real clock (a gesture's timer, the task
  // after a callback): never the network's requests that wait for the phone's time.
  let local = 0;
  const hold = (inPage) => {
    pending += 1;
    if (inPage) local += 1;
  };
  // Released one real zero-delay task later: what its settling starts (a promise chain, a
  // message) is under way by then.
  const release = (inPage) => {
    apply(realSetTimeout, globalThis, [() => {
      pending -= 1;
      if (inPage) local -= 1;
    }, 0]);
  };
  const holdHere = () => hold(true);
  const releaseHere = () => release(true);
  const holdNetwork = () => hold(false);
  const releaseNetwork = () => release(false);

  const activation = typeof navigator === 'object' ? navigator.userActivation : undefined;
  const realClearTimeout = clearTimeout;
  // Timers a user's gesture started, run on the real clock (below), by id.
  const gestureTimers = new Map();

  const schedule = (kind, callback, delay, args, interval) => {
    const id = nextId++;
    const level = nesting + 1;
    let wait = isFinite(delay) && delay > 0 ? delay : 0;
    if (kind === 'timer' && !interval && wait <= 1000 && activation !== undefined &&
        activation.isActive) {
      // A browser lets a short timer set in a user's gesture act as that gesture (open a window):
      // only a real timer carries it, so this one runs on the real clock, and the phone's time
      // waits for it.
      holdHere();
      const timer = { callback, args, level };
      gestureTimers.set(id, apply(realSetTimeout, globalThis, [() => {
        gestureTimers.delete(id);
        invoke(timer);
        releaseHere();
      }, wait]));
      return id;
    }
    // Browsers' nesting rule: deeper than five nested timers, no delay under 4 ms.
    if (kind === 'timer' && level > 5) wait = max(wait, 4);
    timers.set(id, { due: now + wait, order: order++, callback, args, interval, delay: wait,
                     level, kind });
    return id;
  };
  const cancel = (id) => {
    const number = toNumber(id);
    timers.delete(number);
    if (gestureTimers.has(number)) {
      apply(realClearTimeout, globalThis, [gestureTimers.get(number)]);
      gestureTimers.delete(number);
      releaseHere();
    }
  };

  // The callback due first, in the order asked for; none when nothing is due by `until`.
  const first = (until) => {
    let found = null;
    for (const [id, timer] of timers) {
      if (timer.due <= until &&
          (found === null || timer.due < found[1].due ||
           (timer.due === found[1].due && timer.order < found[1].order))) {
        found = [id, timer];
      }
    }
    return found;
  };
  const nextDue = () => {
    let due = -1;
    for (const timer of timers.values()) {
      if (due < 0 || timer.due < due) due = timer.due;
    }
    return due;
  };

  const invoke = (timer, argument) => {
    const saved = nesting;
    nesting = timer.level;
    try {
      if (typeof timer.callback === 'function') {
        apply(timer.callback, globalThis, argument === undefined ? timer.args : [argument]);
      } else {
        indirectEval(String(timer.callback));
      }
    } catch (error) {
      // As an uncaught error of the page's own task.
      if (realReportError !== null) apply(realReportError, globalThis, [error]);
    } finally {
      nesting = saved;
    }
  };

  const fire = () => {
    const found = first(now);
    if (found === null) return false;
    const [id, timer] = found;
    holdHere();
    if (timer.kind === 'frame') {
      // Every animation frame callback due at this frame runs in it, as a browser's frame does.
      const stamp = timer.due - origin;
      const batch = [];
      for (const [otherId, other] of timers) {
        if (other.kind === 'frame' && other.due === timer.due) batch.push([otherId, other]);
      }
      batch.sort((a, b) => a[1].order - b[1].order);
      for (const [frameId] of batch) timers.delete(frameId);
      for (const [, frame] of batch) invoke(frame, stamp);
    } else if (timer.kind === 'idle') {
      timers.delete(id);
      invoke(timer, { didTimeout: false, timeRemaining: () => 50 });
    } else {
      if (timer.interval) {
        timer.level += 1;
        if (timer.level > 5) timer.delay = max(timer.delay, 4);
        timer.due = now + timer.delay;
        timer.order = order++;
      } else {
        timers.delete(id);
      }
      invoke(timer);
    }
    releaseHere();
    return true;
  };

  // Date: the phone's time when made without a time; the rest is the real Date's.
  function VirtualDate(...args) {
    if (new.target === undefined) return new RealDate(floor(now)).toString();
    if (args.length === 0) return construct(RealDate, [floor(now)], new.target);
    return construct(RealDate, args, new.target);
  }
  defineProperty(VirtualDate, 'prototype', { value: RealDate.prototype, writable: false });
  VirtualDate.now = () => floor(now);
  VirtualDate.parse = RealDate.parse;
  VirtualDate.UTC = RealDate.UTC;
  defineProperty(RealDate.prototype, 'constructor', { value: VirtualDate, writable: true,
                                                       configurable: true });
  const replace = (target, name, value) => {
    defineProperty(target, name, { value, writable: true, configurable: true, enumerable: false });
  };
  replace(globalThis, 'Date', VirtualDate);
  if (typeof performance === 'object' && performance !== null) {
    replace(performance, 'now', () => now - origin);
  }
  replace(globalThis, 'setTimeout', (callback, delay, ...args) =>
    schedule('timer', callback, toNumber(delay), args, false));
  replace(globalThis, 'setInterval', (callback, delay, ...args) =>
    schedule('timer', callback, toNumber(delay), args, true));
  replace(globalThis, 'clearTimeout', cancel);
  replace(globalThis, 'clearInterval', cancel);
  // Frames every 16 ms from the frame's start.
  replace(globalThis, 'requestAnimationFrame', (callback) => {
    const id = schedule('frame', callback, 0, [], false);
    const timer = timers.get(id);
    timer.due = origin + (floor((now - origin) / 16) + 1) * 16;
    return id;
  });
  replace(globalThis, 'cancelAnimationFrame', cancel);
  replace(globalThis, 'requestIdleCallback', (callback) =>
    schedule('idle', callback, 0, [], false));
  replace(globalThis, 'cancelIdleCallback', cancel);

  // Work the network does for the page, counted until it has settled.
  const realFetch = globalThis.fetch;
  if (typeof realFetch === 'function') {
    const bodyReaders = ['arrayBuffer', 'blob', 'formData', 'json', 'text', 'bytes'];
    const responsePrototype = typeof Response === 'function' ? Response.prototype : null;
    if (responsePrototype !== null) {
      for (const name of bodyReaders) {
        const read = responsePrototype[name];
        if (typeof read !== 'function') continue;
        replace(responsePrototype, name, function (...args) {
          holdNetwork();
          const reading = apply(read, this, args);
          apply(Promise.prototype.then, reading, [releaseNetwork, releaseNetwork]);
          return reading;
        });
      }
    }
    replace(globalThis, 'fetch', function (...args) {
      holdNetwork();
      const fetching = apply(realFetch, this, args);
      apply(Promise.prototype.then, fetching, [releaseNetwork, releaseNetwork]);
      return fetching;
    });
  }
  // A WebSocket is under way until it opens, and after each message sent until one comes back
  // (or it closes); an event stream until it opens.
  const RealWebSocket = globalThis.WebSocket;
  if (typeof RealWebSocket === 'function') {
    const addListener = EventTarget.prototype.addEventListener;
    const realSend = RealWebSocket.prototype.send;
    function VirtualWebSocket(...args) {
      const socket = construct(RealWebSocket, args, new.target || VirtualWebSocket);
      let awaited = 1;
      holdNetwork();
      const settle = () => {
        for (; awaited > 0; awaited -= 1) releaseNetwork();
      };
      const one = () => {
        if (awaited > 0) {
          awaited -= 1;
          releaseNetwork();
        }
      };
      apply(addListener, socket, ['open', one]);
      apply(addListener, socket, ['message', one]);
      apply(addListener, socket, ['error', settle]);
      apply(addListener, socket, ['close', settle]);
      defineProperty(socket, 'send', { value(data) {
        awaited += 1;
        holdNetwork();
        return apply(realSend, socket, [data]);
      }, writable: true, configurable: true });
      return socket;
    }
    VirtualWebSocket.prototype = RealWebSocket.prototype;
    for (const name of ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']) {
      VirtualWebSocket[name] = RealWebSocket[name];
    }
    replace(globalThis, 'WebSocket', VirtualWebSocket);
  }
  const RealEventSource = globalThis.EventSource;
  if (typeof RealEventSource === 'function') {
    const addListener = EventTarget.prototype.addEventListener;
    function VirtualEventSource(...args) {
      const source = construct(RealEventSource, args, new.target || VirtualEventSource);
      let awaited = true;
      holdNetwork();
      const done = () => {
        if (awaited) {
          awaited = false;
          releaseNetwork();
        }
      };
      apply(addListener, source, ['open', done]);
      apply(addListener, source, ['error', done]);
      return source;
    }
    VirtualEventSource.prototype = RealEventSource.prototype;
    replace(globalThis, 'EventSource', VirtualEventSource);
  }
  if (typeof XMLHttpRequest === 'function') {
    const send = XMLHttpRequest.prototype.send;
    const addListener = EventTarget.prototype.addEventListener;
    replace(XMLHttpRequest.prototype, 'send', function (...args) {
      holdNetwork();
      apply(addListener, this, ['loadend', releaseNetwork, { once: true }]);
      try {
        return apply(send, this, args);
      } catch (error) {
        releaseNetwork();
        throw error;
      }
    });
  }

  return {
    // The phone's time is `time`; it never goes back.
    set(time) {
      if (time > now) now = time;
    },
    fire,
    // [the next due time (-1: none), work under way, whether the frame is gone, of that work what
    // runs in the page on the real clock]
    state() {
      return [nextDue(), pending, globalThis.parent === null, local];
    },
  };
})
