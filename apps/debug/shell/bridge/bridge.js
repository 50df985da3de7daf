// Document-start script of the main frame: gives the page its one bridge object.
// The shell puts this launch's secret in place of the marker below; messages without it are
// refused, so a frame that did not get this script cannot call the backend.
(() => {
  'use strict';
  const token = '@NUVEX_BRIDGE_TOKEN@';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvex;
  if (!channel || window.__NUVEX__) return;
  const post = channel.postMessage.bind(channel);

  const textOf = (reason) =>
    typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);

  // One call, one answer: resolves with the value or rejects with the plain error text.
  function call(kind, name, args) {
    let message;
    try {
      message = JSON.stringify({ token, kind, name, args: args === undefined ? {} : args });
    } catch (reason) {
      return Promise.reject(`invalid arguments for ${name}: ${textOf(reason)}`);
    }
    return Promise.resolve()
      .then(() => post(message))
      .then(
        (text) => {
          let answer;
          try {
            answer = JSON.parse(text);
          } catch {
            throw 'invalid answer from the window shell';
          }
          if (answer === null || typeof answer !== 'object') throw 'invalid answer from the window shell';
          if ('err' in answer) throw String(answer.err);
          return answer.ok;
        },
        (reason) => {
          throw textOf(reason);
        },
      );
  }

  const validEvent = /^[A-Za-z0-9\-/:_]+$/;
  const listeners = new Map(); // event name -> handlers in registration order

  function listen(event, handler) {
    if (typeof event !== 'string' || !validEvent.test(event)) throw `invalid event name: ${String(event)}`;
    if (typeof handler !== 'function') throw 'an event handler must be a function';
    const entry = { handler };
    let list = listeners.get(event);
    if (!list) listeners.set(event, (list = []));
    list.push(entry);
    return () => {
      const current = listeners.get(event);
      if (!current) return;
      const at = current.indexOf(entry);
      if (at >= 0) current.splice(at, 1);
      if (current.length === 0) listeners.delete(event);
    };
  }

  // Byte lists of received and sent data come as base64 text (form 1) or as [offset, length]
  // into the delivery's block of bytes (form 2); the page gets Uint8Arrays.
  const fromBase64 =
    typeof Uint8Array.fromBase64 === 'function'
      ? (text) => Uint8Array.fromBase64(text)
      : (text) => {
          const binary = atob(text);
          const bytes = new Uint8Array(binary.length);
          for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
          return bytes;
        };

  function fromBlock(block, place) {
    if (!Array.isArray(place) || place.length !== 2) throw 'invalid byte list';
    const [offset, length] = place;
    if (!Number.isInteger(offset) || !Number.isInteger(length) || offset < 0 || length < 0 || offset + length > block.length)
      throw 'byte list outside its block';
    // A view, valid while the listeners run: the extension fills the same block again with the
    // next delivery, so a listener copies what it keeps (the traffic store copies into slabs of
    // its own, which is what keeps a flood from allocating a buffer per byte list).
    return block.subarray(offset, offset + length);
  }

  // Every member named "bytes", at any depth, becomes its bytes.
  function decodeBytes(node, decode) {
    if (Array.isArray(node)) {
      for (const item of node) if (item !== null && typeof item === 'object') decodeBytes(item, decode);
      return;
    }
    for (const key of Object.keys(node)) {
      const value = node[key];
      if (key === 'bytes') node[key] = decode(value);
      else if (value !== null && typeof value === 'object') decodeBytes(value, decode);
    }
  }

  // One event of a delivery: its payload, with its byte lists as Uint8Arrays, to every listener
  // of its name.
  function dispatchOne(event, form, payload, block) {
    const list = listeners.get(event);
    if (!list) return;
    try {
      if (payload !== null && typeof payload === 'object') {
        if (form === 1)
          decodeBytes(payload, (value) => (typeof value === 'string' ? fromBase64(value) : value));
        else if (form === 2) {
          if (!(block instanceof Uint8Array)) throw 'a delivery without its block of bytes';
          decodeBytes(payload, (value) => fromBlock(block, value));
        }
      }
    } catch (reason) {
      console.error(`invalid payload for ${event}`, reason);
      return;
    }
    for (const entry of list.slice()) {
      try {
        entry.handler(payload);
      } catch (reason) {
        console.error(`listener for ${event} failed`, reason);
      }
    }
  }

  // Called with the JSON text of one delivery, its events in order, each as [name, form,
  // payload], and (from the web process extension) the block of bytes its form 2 payloads use.
  function dispatch(deliveryText, block) {
    let events;
    try {
      events = JSON.parse(deliveryText);
    } catch (reason) {
      console.error('invalid event delivery', reason);
      return;
    }
    if (!Array.isArray(events)) return;
    for (const item of events) {
      if (Array.isArray(item) && typeof item[0] === 'string') dispatchOne(item[0], item[1], item[2], block);
    }
  }

  const bridge = Object.freeze({
    invoke: (cmd, args) =>
      typeof cmd === 'string' ? call('invoke', cmd, args) : Promise.reject('a command name must be a string'),
    service: (name, args) =>
      typeof name === 'string' ? call('service', name, args) : Promise.reject('a service name must be a string'),
    listen,
  });
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, '__NUVEX__', { value: bridge, ...fixed });
  Object.defineProperty(window, '__nuvexDispatch', { value: dispatch, ...fixed });
})();
