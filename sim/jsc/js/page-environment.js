// The window a page sees in the simulated web engine, built from a few native primitives the
// engine hands in (the parameters). It runs before the page's own source and keeps its own copies
// of the built-ins it relies on, so that a page replacing JSON.stringify cannot change what the app
// receives. The helpers it returns (timer firing, reporting a value) stay out of the page's
// reach.
// Embedded in the binary at build time; evaluated as one expression.
(function (log, post, schedule, cancel, navigate, locationPart, settle, clock, seed,
           handlerNames, stopLoading, messageBody) {
  'use strict';
  const global = globalThis;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const ProxyType = Proxy;
  const toText = String;
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const defineProperty = Object.defineProperty;
  const ownDescriptor = Object.getOwnPropertyDescriptor;
  const create = Object.create;
  const objectToString = Object.prototype.toString;
  const indirectEval = eval;
  const ErrorType = Error;
  const TypeErrorType = TypeError;
  const RealDate = Date;
  const floor = Math.floor;
  const Bytes = Uint8Array;

  function format(value) {
    if (typeof value === 'string') {
      return value;
    }
    if (typeof value === 'object' && value !== null && !(value instanceof ErrorType)) {
      try {
        const text = stringify(value);
        if (text !== undefined) {
          return text;
        }
      } catch (e) {
      }
    }
    try {
      return toText(value);
    } catch (e) {
      return apply(objectToString, value, []);
    }
  }
  function line(args) {
    let text = '';
    for (let i = 0; i < args.length; i++) {
      text += (i > 0 ? ' ' : '') + format(args[i]);
    }
    return text;
  }
  function method(target, name, fn) {
    defineProperty(target, name, {value: fn, writable: true, configurable: true});
  }
  function getter(target, name, get, set) {
    defineProperty(target, name, {get, set, enumerable: true, configurable: true});
  }

  defineProperty(global, 'window', {value: global, enumerable: true});
  method(global, 'self', global);

  const console = {};
  for (const name of ['log', 'info', 'debug', 'warn', 'error']) {
    method(console, name, function (...args) { log(name, line(args)); });
  }
  method(global, 'console', console);

  const timers = create(null);
  let nextTimer = 1;
  // The nesting level of the timer running now (0 outside timers). As in browsers, a timer set
  // from deeper than five nested timers waits at least 4 ms, so that a chain of zero delays (or
  // a zero interval, which nests from its second run) lets time move.
  let nesting = 0;
  function arm(id, timer) {
    schedule(id, nesting > 5 && timer.delay < 4 ? 4 : timer.delay);
    timer.level = nesting + 1;
  }
  function addTimer(handler, timeout, args, repeat) {
    const id = nextTimer++;
    let delay = +timeout;
    // As browsers do: no negative or unreadable delay, and one too long for 32 bits runs at once.
    if (!(delay > 0) || delay > 2147483647) {
      delay = 0;
    }
    const timer = {handler, args, delay, repeat, level: 0};
    timers[id] = timer;
    arm(id, timer);
    return id;
  }
  function removeTimer(id) {
    id = +id;
    if (timers[id] !== undefined) {
      delete timers[id];
      cancel(id);
    }
  }
  method(global, 'setTimeout', function setTimeout(handler, timeout, ...args) {
    return addTimer(handler, timeout, args, false);
  });
  method(global, 'setInterval', function setInterval(handler, timeout, ...args) {
    return addTimer(handler, timeout, args, true);
  });
  method(global, 'clearTimeout', function clearTimeout(id) { removeTimer(id); });
  method(global, 'clearInterval', function clearInterval(id) { removeTimer(id); });
  function fire(id) {
    const timer = timers[id];
    if (timer === undefined) {
      return;
    }
    const outer = nesting;
    nesting = timer.level;
    try {
      if (timer.repeat) {
        arm(id, timer);
      } else {
        delete timers[id];
      }
      if (typeof timer.handler === 'function') {
        apply(timer.handler, global, timer.args);
      } else {
        indirectEval(toText(timer.handler));
      }
    } finally {
      nesting = outer;
    }
  }

  function cloneError() {
    const error = new ErrorType('The object can not be cloned.');
    error.name = 'DataCloneError';
    return error;
  }
  // The body as the app receives it (message-body.js, shared with the real engine).
  function serialize(message) {
    const text = messageBody(message);
    if (text === undefined) {
      throw cloneError();
    }
    return text;
  }
  // The handlers are the app's at the moment of each access and each post: the app may add and
  // remove them while the page lives. One object per name, as the same name gives the same one.
  function registered(name) {
    const names = parse(handlerNames());
    for (let i = 0; i < names.length; i++) {
      if (names[i] === name) {
        return true;
      }
    }
    return false;
  }
  function invalidAccess() {
    const error = new ErrorType('The object does not support the operation or argument.');
    error.name = 'InvalidAccessError';
    return error;
  }
  const handlerObjects = create(null);
  function handlerFor(name) {
    let handler = handlerObjects[name];
    if (handler !== undefined) {
      return handler;
    }
    handler = {};
    method(handler, 'postMessage', function postMessage(message) {
      if (arguments.length < 1) {
        throw new TypeErrorType('Not enough arguments');
      }
      if (registered(name)) {
        post(name, serialize(message));
        return;
      }
      // The app removed the handler after the page took it: the platform refuses the message.
      // What can be shown still goes to the host, which drops it where the timeline shows.
      let text;
      try {
        text = serialize(message);
      } catch (e) {
      }
      if (text !== undefined) {
        post(name, text);
      }
      throw invalidAccess();
    });
    handlerObjects[name] = handler;
    return handler;
  }
  function lookUp(name) {
    return typeof name === 'string' && registered(name);
  }
  const messageHandlers = new ProxyType(create(null), {
    get(target, name) {
      return lookUp(name) ? handlerFor(name) : undefined;
    },
    has(target, name) {
      return lookUp(name);
    },
    ownKeys() {
      return parse(handlerNames());
    },
    getOwnPropertyDescriptor(target, name) {
      if (!lookUp(name)) {
        return undefined;
      }
      return {value: handlerFor(name), writable: false, enumerable: true, configurable: true};
    },
    set() {
      return false;
    },
    defineProperty() {
      return false;
    },
  });
  method(global, 'webkit', {messageHandlers});

  const location = {};
  getter(location, 'href', () => locationPart('href'), (url) => navigate(toText(url), 'other'));
  for (const part of ['origin', 'protocol', 'host', 'hostname', 'port', 'pathname', 'search',
                      'hash']) {
    getter(location, part, () => locationPart(part));
  }
  method(location, 'assign', function assign(url) { navigate(toText(url), 'other'); });
  method(location, 'replace', function replace(url) { navigate(toText(url), 'other'); });
  method(location, 'reload', function reload() { navigate(locationPart('href'), 'reload'); });
  method(location, 'toString', function toString() { return locationPart('href'); });
  getter(global, 'location', () => location, (url) => navigate(toText(url), 'other'));
  // Stops the main frame's load under way; the document stays.
  method(global, 'stop', function stop() { stopLoading(); });
  // The document is being replaced by the one a navigation brings: its `onpagehide` runs while it
  // is still the one shown.
  function hide() {
    const handler = global.onpagehide;
    if (typeof handler === 'function') {
      handler.call(global, {type: 'pagehide', persisted: false});
    }
  }

  // Time is the phone's virtual time and chance comes from the run's seed, so that a page behaves
  // the same on every run of the same seed.
  function VirtualDate(...args) {
    if (new.target === undefined) {
      return toText(new RealDate(clock()));
    }
    return construct(RealDate, args.length === 0 ? [clock()] : args, new.target);
  }
  VirtualDate.prototype = RealDate.prototype;
  method(RealDate.prototype, 'constructor', VirtualDate);
  // Whole milliseconds, as browsers give them, though a clock on the wall has finer steps.
  method(VirtualDate, 'now', function now() { return floor(clock()); });
  method(VirtualDate, 'parse', RealDate.parse);
  method(VirtualDate, 'UTC', RealDate.UTC);
  method(global, 'Date', VirtualDate);
  const timeOrigin = clock();
  method(global, 'performance', {});
  method(global.performance, 'now', function now() { return clock() - timeOrigin; });

  let state = seed >>> 0;
  function next32() {
    // mulberry32
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  }
  method(Math, 'random', function random() {
    return ((next32() >>> 5) * 67108864 + (next32() >>> 6)) / 9007199254740992;
  });
  const crypto = {};
  method(crypto, 'getRandomValues', function getRandomValues(array) {
    const bytes = new Bytes(array.buffer, array.byteOffset, array.byteLength);
    for (let i = 0; i < bytes.length; i++) {
      bytes[i] = next32() & 0xff;
    }
    return array;
  });
  method(crypto, 'randomUUID', function randomUUID() {
    let text = '';
    for (let i = 0; i < 16; i++) {
      let byte = next32() & 0xff;
      if (i === 6) {
        byte = (byte & 0x0f) | 0x40;
      } else if (i === 8) {
        byte = (byte & 0x3f) | 0x80;
      }
      text += (i === 4 || i === 6 || i === 8 || i === 10 ? '-' : '') +
              (byte < 16 ? '0' : '') + byte.toString(16);
    }
    return text;
  });
  method(global, 'crypto', crypto);

  // Where an error was thrown, as the engine wrote it on the error (own data properties only,
  // so that no getter of the page's runs); undefined for a value that is not such an error.
  function thrownAt(value) {
    if (typeof value !== 'object' || value === null) {
      return undefined;
    }
    const field = (name) => {
      const descriptor = ownDescriptor(value, name);
      return descriptor !== undefined && 'value' in descriptor ? descriptor.value : undefined;
    };
    const url = field('sourceURL');
    const line = field('line');
    const column = field('column');
    if (typeof url !== 'string' || typeof line !== 'number' || typeof column !== 'number') {
      return undefined;
    }
    return {url, line, column};
  }
  function report(id, fulfilled, value) {
    if (!fulfilled) {
      const place = thrownAt(value);
      if (place !== undefined) {
        settle(id, 'thrown', stringify({text: format(value), url: place.url, line: place.line,
                                        column: place.column}));
        return;
      }
      settle(id, 'error', format(value));
      return;
    }
    if (value === undefined) {
      settle(id, 'none', '');
      return;
    }
    const type = typeof value;
    let text;
    if (type !== 'function' && type !== 'symbol' && type !== 'bigint') {
      try {
        text = stringify(value);
      } catch (e) {
      }
    }
    if (text === undefined) {
      settle(id, 'unsupported', '');
    } else {
      settle(id, 'value', text);
    }
  }
  return {fire, report, hide};
})
