// The page side of the program's message channel: requests with ids that
// resolve promises, and events handed to subscribers.
//   Pellora.call(method, params) -> Promise of the answer (rejects with an
//   Error carrying the program's failure text)
//   Pellora.on(event, fn)        -> fn(data) for every event of that name
"use strict";
(function () {
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function webview() {
    return window.chrome && window.chrome.webview ? window.chrome.webview : null;
  }

  function receive(event) {
    const msg = event.data;
    if (msg === null || typeof msg !== "object") return;
    if (typeof msg.ev === "string") {
      const list = handlers.get(msg.ev) || [];
      for (const fn of list.slice()) {
        try {
          fn(msg.d);
        } catch (err) {
          console.error(err);
        }
      }
      return;
    }
    const entry = pending.get(msg.id);
    if (!entry) return;
    pending.delete(msg.id);
    if (Object.prototype.hasOwnProperty.call(msg, "e")) entry.reject(new Error(String(msg.e)));
    else entry.resolve(msg.r);
  }

  function call(method, params) {
    const bridge = webview();
    if (!bridge) return Promise.reject(new Error("no connection to the program"));
    const id = nextId++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      bridge.postMessage({ id: id, m: method, p: params === undefined ? null : params });
    });
  }

  function on(name, fn) {
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(fn);
  }

  const bridge = webview();
  if (bridge) bridge.addEventListener("message", receive);
  window.Pellora = Object.freeze({ call: call, on: on });
})();
