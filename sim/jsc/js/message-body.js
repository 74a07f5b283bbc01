// How a message a page posts becomes the body the app receives, on both web engines: the value is
// cloned as the phone clones it (text as text, a number as a number, an object as a dictionary of
// its own enumerable properties, an array as an array) and written as JSON text, which the engine
// reads into the platform's body. The page's own `toJSON` is never called: a clone reads data, it
// runs no conversion the page supplies. Functions, symbols and undefined are left out of an object
// and are null in an array, as in JSON. A value that cannot be cloned gives undefined, for which
// the engine throws a DataCloneError in the page: a function, a symbol or a bigint posted, a cycle,
// text with a lone surrogate (the platform's text is Unicode), a getter or a proxy that throws.
//
// Evaluated as one expression before any page script runs, so it keeps its own copies of the
// built-ins it uses: a page replacing them changes nothing. Embedded in the binary and in the real
// engine's web process extension at build time.
(function () {
  'use strict';
  const stringify = JSON.stringify;
  const keys = Object.keys;
  const isArray = Array.isArray;
  const apply = Reflect.apply;
  const charCodeAt = String.prototype.charCodeAt;
  const getTime = Date.prototype.getTime;
  const toISOString = Date.prototype.toISOString;
  const numberValue = Number.prototype.valueOf;
  const stringValue = String.prototype.valueOf;
  const booleanValue = Boolean.prototype.valueOf;
  const isFinite = Number.isFinite;
  const floor = Math.floor;
  const create = Object.create;

  // Thrown inside, caught at the top: the value cannot be cloned.
  const refused = {};

  function text(value) {
    const length = value.length;
    for (let i = 0; i < length; i++) {
      const unit = apply(charCodeAt, value, [i]);
      if (unit >= 0xdc00 && unit <= 0xdfff) {
        throw refused;
      }
      if (unit >= 0xd800 && unit <= 0xdbff) {
        const next = i + 1 < length ? apply(charCodeAt, value, [i + 1]) : 0;
        if (next < 0xdc00 || next > 0xdfff) {
          throw refused;
        }
        i++;
      }
    }
    // JSON.stringify of a primitive looks up no toJSON.
    return stringify(value);
  }

  // The JSON of a Date, Number, String or Boolean object, from its internal value (never the
  // page's valueOf); undefined for any other object.
  function boxed(value) {
    try {
      const time = apply(getTime, value, []);
      return isFinite(time) ? text(apply(toISOString, value, [])) : 'null';
    } catch (e) {
      if (e === refused) {
        throw e;
      }
    }
    try {
      return stringify(apply(numberValue, value, []));
    } catch (e) {
    }
    let inner;
    try {
      inner = apply(stringValue, value, []);
    } catch (e) {
    }
    if (inner !== undefined) {
      return text(inner);
    }
    try {
      return apply(booleanValue, value, []) ? 'true' : 'false';
    } catch (e) {
    }
    return undefined;
  }

  // The JSON of `value`, or undefined where JSON leaves it out (a function, a symbol, undefined).
  // `ancestors` holds the objects being written, 0 to depth - 1, without a prototype: no setter of
  // the page's is reached when it grows.
  function write(value, ancestors, depth) {
    switch (typeof value) {
      case 'string':
        return text(value);
      case 'number':
        return stringify(value);
      case 'boolean':
        return value ? 'true' : 'false';
      case 'bigint':
        throw refused;
      case 'undefined':
      case 'function':
      case 'symbol':
        return undefined;
    }
    if (value === null) {
      return 'null';
    }
    for (let i = 0; i < depth; i++) {
      if (ancestors[i] === value) {
        throw refused;
      }
    }
    const inner = boxed(value);
    if (inner !== undefined) {
      return inner;
    }
    ancestors[depth] = value;
    let out;
    if (isArray(value)) {
      const length = floor(+value.length) || 0;
      out = '[';
      for (let i = 0; i < length; i++) {
        const item = write(value[i], ancestors, depth + 1);
        out += (i > 0 ? ',' : '') + (item === undefined ? 'null' : item);
      }
      out += ']';
    } else {
      const names = keys(value);
      out = '{';
      let first = true;
      for (let i = 0; i < names.length; i++) {
        const item = write(value[names[i]], ancestors, depth + 1);
        if (item !== undefined) {
          out += (first ? '' : ',') + text(names[i]) + ':' + item;
          first = false;
        }
      }
      out += '}';
    }
    return out;
  }

  return function messageBody(value) {
    const type = typeof value;
    if (type === 'function' || type === 'symbol') {
      return undefined;
    }
    try {
      const out = write(value, create(null), 0);
      return out === undefined ? 'null' : out;
    } catch (e) {
      // Refused, or what the page's getter, proxy or depth threw.
      return undefined;
    }
  };
})
