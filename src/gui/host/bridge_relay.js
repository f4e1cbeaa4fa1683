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
// For the host, `window[NAME].deliver(text)` hands an event to the page and
// `window[NAME].answer(text)` the answer {id, reply} to a request. A request
// goes to the host under an id of this document's own, so an answer meant
// for an earlier document (the page was reloaded meanwhile) reaches nothing.
(() => {
  "use strict";
  const name = "__BRIDGE_NAME__";
  const origin = "__APP_ORIGIN__";
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  const channel = window.webkit.messageHandlers.ipc;
  const replyEvent = `${name}:reply`;
  const documentId = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16).padStart(8, "0"))
    .join("");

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
    try {
      channel.postMessage(JSON.stringify({ id: `${documentId}:${id}`, cmd: request.cmd, args: request.args }));
    } catch (error) {
      send(replyEvent, JSON.stringify({ id, failure: error && error.message ? error.message : String(error) }));
    }
  });

  function answer(text) {
    if (typeof text !== "string" || !own()) return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    const prefix = `${documentId}:`;
    if (!message || typeof message.id !== "string" || !message.id.startsWith(prefix)) return;
    if (typeof message.reply !== "string") return;
    const id = Number(message.id.slice(prefix.length));
    if (Number.isSafeInteger(id)) send(replyEvent, JSON.stringify({ id, reply: message.reply }));
  }

  function deliver(text) {
    if (typeof text === "string" && own()) send(`${name}:event`, text);
  }

  Object.defineProperty(window, name, {
    value: Object.freeze({ deliver, answer }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
