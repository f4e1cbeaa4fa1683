// The relay between the page's bridge (bridge.js) and the host, run at
// document start in the top frame of the application's own page, in the
// bridge's own script world: the one world with the message handler. The
// page's scripts cannot reach this world's objects; they reach the relay
// only through the events on `document` that bridge.js describes. The host
// puts the bridge's name in place of __BRIDGE_NAME__ and the application's
// origin ("app://localhost") in place of __APP_ORIGIN__.
//
// Nothing passes either way unless this is the top frame of a document of
// the application's own origin, whatever the injection rules let through.
// For the host, `window[NAME].deliver(text)` hands an event to the page.
(() => {
  "use strict";
  const name = "__BRIDGE_NAME__";
  const origin = "__APP_ORIGIN__";
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  const channel = window.webkit.messageHandlers.ipc;
  const replyEvent = `${name}:reply`;

  const own = () => window === window.top && self.origin === origin && document.location.origin === origin;

  function send(type, detail) {
    document.dispatchEvent(new CustomEvent(type, { detail }));
  }

  document.addEventListener(`${name}:request`, (event) => {
    if (typeof event.detail !== "string") return;
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!request || !Number.isSafeInteger(request.id) || typeof request.cmd !== "string") return;
    event.preventDefault();  // taken: the bridge waits for the reply
    const id = request.id;
    if (!own()) {
      send(replyEvent, JSON.stringify({ id, failure: `Command ${request.cmd} not allowed by ACL` }));
      return;
    }
    channel.postMessage(event.detail).then(
      (reply) => send(replyEvent, JSON.stringify({ id, reply: String(reply) })),
      (error) => {
        const failure = error && error.message ? error.message : String(error);
        send(replyEvent, JSON.stringify({ id, failure }));
      },
    );
  });

  function deliver(text) {
    if (typeof text === "string" && own()) send(`${name}:event`, text);
  }

  Object.defineProperty(window, name, {
    value: Object.freeze({ deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
