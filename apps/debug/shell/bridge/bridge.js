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

  // Byte lists of received and sent data come as base64 text; the page gets Uint8Arrays.
  const fromBase64 =
    typeof Uint8Array.fromBase64 === 'function'
      ? (text) => Uint8Array.fromBase64(text)
      : (text) => {
          const binary = atob(text);
          const bytes = new Uint8Array(binary.length);
          for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
          return bytes;
        };

  // Every member named "bytes" holding a string, at any depth, becomes its bytes.
  function decodeBytes(node) {
    if (Array.isArray(node)) {
      for (const item of node) if (item !== null && typeof item === 'object') decodeBytes(item);
      return;
    }
    for (const key of Object.keys(node)) {
      const value = node[key];
      if (key === 'bytes' && typeof value === 'string') node[key] = fromBase64(value);
      else if (value !== null && typeof value === 'object') decodeBytes(value);
    }
  }

  // One event of a delivery: its payload, with base64 byte lists as Uint8Arrays, to every
  // listener of its name.
  function dispatchOne(event, base64Bytes, payload) {
    const list = listeners.get(event);
    if (!list) return;
    try {
      if (base64Bytes === 1 && payload !== null && typeof payload === 'object') decodeBytes(payload);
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

  // Called by the shell with the JSON text of one delivery: its events in order, each as
  // [name, 1 when its byte lists are base64 else 0, payload].
  function dispatch(deliveryText) {
    let events;
    try {
      events = JSON.parse(deliveryText);
    } catch (reason) {
      console.error('invalid event delivery', reason);
      return;
    }
    if (!Array.isArray(events)) return;
    for (const item of events) {
      if (Array.isArray(item) && typeof item[0] === 'string') dispatchOne(item[0], item[1], item[2]);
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
