// The page's side of the bridge, run at document start in the top frame of
// the application's own page, in the page's own script world. It defines one
// frozen object on `window` (its name is put in place of __BRIDGE_NAME__ by
// the host):
//   invoke(cmd, args)            -> Promise of the command's JSON answer; a
//                                   rejection carries the error value as sent
//                                   (for the application's commands, its text)
//   transformCallback(fn, once)  -> number under which the host can call fn
//   unregisterCallback(number)
// Events: invoke("plugin:event|listen", {event, target: {kind: "Any"},
// handler: transformCallback(fn)}) resolves with the listener id; each event
// then calls fn({event, id, payload}). "plugin:event|unlisten" with
// {event, eventId} ends it.
//
// This world has no message handler. Requests go to the relay of the
// bridge's own script world (bridge_relay.js) as events on `document`, the
// one thing both worlds share, each carrying JSON text:
//   NAME:request  {id, cmd, args}     here -> relay (the relay cancels it
//                                     when it takes it)
//   NAME:reply    {id, reply}         the host's answer envelope as text
//                 {id, failure}       the request never got an answer
//   NAME:event    {event, payload, listeners}
(() => {
  "use strict";
  const name = "__BRIDGE_NAME__";
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  const requestEvent = `${name}:request`;
  const callbacks = new Map();
  const pending = new Map();
  let nextCallback = 1;
  let nextRequest = 1;

  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function invoke(cmd, args = {}) {
    const id = nextRequest++;
    let request;
    try {
      request = JSON.stringify({ id, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      const taken = !document.dispatchEvent(new CustomEvent(requestEvent, { detail: request, cancelable: true }));
      if (!taken && pending.delete(id)) reject(`Command ${String(cmd)} not allowed by ACL`);
    });
  }

  function parsed(detail) {
    if (typeof detail !== "string") return null;
    try {
      const value = JSON.parse(detail);
      return value && typeof value === "object" ? value : null;
    } catch {
      return null;
    }
  }

  document.addEventListener(`${name}:reply`, (event) => {
    const reply = parsed(event.detail);
    const request = reply && pending.get(reply.id);
    if (!request) return;
    pending.delete(reply.id);
    if (typeof reply.reply !== "string") {
      request.reject(String(reply.failure));
      return;
    }
    try {
      const envelope = JSON.parse(reply.reply);
      if (envelope.ok) request.resolve(envelope.value);
      else request.reject(envelope.error);
    } catch (error) {
      request.reject(String(error));
    }
  });

  // The listeners of the event in this page, as the host sent them.
  document.addEventListener(`${name}:event`, (event) => {
    const message = parsed(event.detail);
    if (!message || !Array.isArray(message.listeners)) return;
    for (const [id, handler] of message.listeners) {
      const callback = callbacks.get(handler);
      if (!callback) continue;
      if (callback.once) callbacks.delete(handler);
      try {
        callback.fn({ event: message.event, id, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  });

  Object.defineProperty(window, name, {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
