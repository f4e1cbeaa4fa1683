// The page's side of the bridge, run at document start in the top frame of
// the application's own page. It defines one frozen object on `window`
// (its name is put in place of __BRIDGE_NAME__ by the host):
//   invoke(cmd, args)            -> Promise of the command's JSON answer; a
//                                   rejection carries the error value as sent
//                                   (for the application's commands, its text)
//   transformCallback(fn, once)  -> number under which the host can call fn
//   unregisterCallback(number)
// Events: invoke("plugin:event|listen", {event, target: {kind: "Any"},
// handler: transformCallback(fn)}) resolves with the listener id; each event
// then calls fn({event, id, payload}). "plugin:event|unlisten" with
// {event, eventId} ends it.
(() => {
  "use strict";
  const name = "__BRIDGE_NAME__";
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  const channel = window.webkit.messageHandlers.ipc;
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function invoke(cmd, args = {}) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then(
      (reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      },
      (error) => {
        throw error && error.message ? error.message : String(error);
      },
    );
  }

  // Called by the host with the listeners of the event in this page.
  function deliver(event, payload, listeners) {
    for (const [id, handler] of listeners) {
      const callback = callbacks.get(handler);
      if (!callback) continue;
      if (callback.once) callbacks.delete(handler);
      try {
        callback.fn({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, name, {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, _deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
