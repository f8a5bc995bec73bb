// The building blocks of the dialog page: the form every dialog is drawn in,
// its fields and buttons, its messages, its title, and what Escape does.
// Shared by the dialog families (dialog-*.js), which register their dialogs
// in Dialogs; dialog.js then draws the one the address names.
"use strict";
const Dialogs = {};
const Form = (function () {
  const { el, $, str } = UI;
  const t = I18n.t;
  const root = $("root");
  let onCancel = function () { close(null); };
  // The request that ends the key operation a dialog waits for; "" when
  // no key waits.
  let keyCancel = "";

  // Appends the nodes that are there (a null stands for a part left out).
  function put() {
    for (const node of arguments) if (node) root.appendChild(node);
  }

  // A dialog that closes while its key waits ends that wait first, so the
  // key stops blinking and its worker ends.
  function close(result) {
    cancelKeyWait();
    return Pellora.call("dialog.close", { result: result === undefined ? null : result });
  }

  // The window's title, and the document's (what a screen reader names it).
  function setTitle(text) {
    document.title = text;
    Pellora.call("window.title", { text: text }).catch(function () {});
  }

  function title(key, values) {
    const text = t(key, values);
    setTitle(text);
    return text;
  }

  function heading(key) {
    return el("h1", { text: t(key), i18n: key });
  }

  function para(text, className) {
    return el("p", { class: className || "", text: text });
  }

  let fieldCount = 0;
  function field(labelKey, input, hintKey, hintValues) {
    const id = input.id || "f" + ++fieldCount;
    input.id = id;
    const parts = [el("label", { text: t(labelKey), i18n: labelKey, attrs: { for: id } }), input];
    if (hintKey) parts.push(el("small", { class: "hint", text: t(hintKey, hintValues), i18n: hintValues ? undefined : hintKey }));
    return el("div", { class: "field" }, parts);
  }

  function input(type, value, attrs) {
    const node = el("input", { attrs: Object.assign({ type: type, spellcheck: "false" }, attrs || {}) });
    node.value = str(value);
    return node;
  }

  function check(labelKey, checked, attrs) {
    const box = el("input", { attrs: Object.assign({ type: "checkbox" }, attrs || {}) });
    box.checked = !!checked;
    const label = el("label", { class: "check" }, [box, el("span", { text: t(labelKey), i18n: labelKey })]);
    return { row: label, box: box };
  }

  function button(key, kind, onClick, attrs) {
    const node = el("button", {
      class: kind || "",
      text: t(key),
      i18n: key,
      attrs: Object.assign({ type: kind === "primary" ? "submit" : "button" }, attrs || {}),
    });
    if (onClick) node.addEventListener("click", onClick);
    return node;
  }

  function buttons(list) {
    return el("div", { class: "buttons" }, list);
  }

  function message() {
    return el("div", { class: "message", attrs: { role: "alert", "aria-live": "assertive" } });
  }

  function say(node, text, tone) {
    node.textContent = str(text);
    node.className = "message" + (tone ? " tone-" + tone : "");
  }

  function onSubmit(fn) {
    root.addEventListener("submit", function (e) {
      e.preventDefault();
      fn();
    });
  }

  // Grows the window when its content does not fit (a longer text, the
  // other language); never shrinks it.
  function fitHeight() {
    const extra = root.scrollHeight - root.clientHeight;
    if (extra > 0) Pellora.call("window.resize", { width: innerWidth, height: innerHeight + extra }).catch(function () {});
  }

  function focusFirst() {
    const first = root.querySelector("[autofocus]") || root.querySelector("input:not([type=checkbox]):not([disabled]), select, textarea, button.primary");
    if (first) {
      first.focus();
      if (first.select && first.type !== "range") first.select();
    }
  }

  function validPort(text) {
    const n = Number(String(text).trim());
    return Number.isInteger(n) && n >= 1 && n <= 65535;
  }

  // A gate certificate's thumbprint: 64 hex characters, shown in groups of
  // four on as many lines as the field needs (one line cannot hold them);
  // spaces, colons and line breaks typed or pasted are left out when used.
  function bareThumbprint(text) {
    return str(text).replace(/[\s:]/g, "").toUpperCase();
  }

  function groupThumbprint(text) {
    const bare = bareThumbprint(text);
    return /^[0-9A-F]+$/.test(bare) ? bare.replace(/(.{4})(?=.)/g, "$1 ") : str(text);
  }

  function thumbprintInput(value) {
    const node = el("textarea", { class: "mono thumbprint", attrs: { rows: "2", spellcheck: "false", autocomplete: "off", translate: "no" } });
    node.value = groupThumbprint(value);
    // Enter saves, as in a one-line field.
    node.addEventListener("keydown", function (e) {
      if (e.key !== "Enter") return;
      e.preventDefault();
      root.requestSubmit();
    });
    return node;
  }

  function failed(err) {
    return err && err.message ? err.message : str(err);
  }

  // What Escape does; a dialog replaces it while a part is open. While a
  // key waits, Escape ends that wait and the dialog stays.
  function setCancel(fn) {
    onCancel = fn;
  }

  function cancelHandler() {
    return function () {
      if (keyCancel) cancelKeyWait();
      else onCancel();
    };
  }

  function cancelKeyWait() {
    if (keyCancel) Pellora.call(keyCancel).catch(function () {});
  }

  // The wait for a key touch, ended early by the request `cancelMethod`
  // ("enroll.cancel", "lock.cancel"): its Cancel (shown only while the key
  // waits, named apart from the dialog's own Cancel), Escape and any close
  // of the dialog send it. run(text, msg, request) shows `text` in `msg`,
  // calls `onWait(true)`, and gives on the answer of `request()` once the
  // key operation ended, after `onWait(false)`; the answer says whether it
  // was cancelled.
  function keyWait(cancelMethod, kind, onWait) {
    const cancel = button("cancel", kind, cancelKeyWait, { "aria-label": t("cancelKeyWait"), "data-i18n-aria-label": "cancelKeyWait" });
    cancel.hidden = true;
    function setWaiting(on) {
      keyCancel = on ? cancelMethod : "";
      cancel.hidden = !on;
      onWait(on);
      if (on) cancel.focus();
    }
    function run(text, msg, request) {
      say(msg, text, "accent");
      setWaiting(true);
      return request().then(
        function (reply) {
          setWaiting(false);
          return reply;
        },
        function (err) {
          setWaiting(false);
          throw err;
        }
      );
    }
    return { cancel: cancel, run: run, waiting: function () { return keyCancel === cancelMethod; } };
  }

  return {
    root, put, close, setTitle, title, heading, para, field, input, check, button, buttons, message, say, onSubmit,
    fitHeight, focusFirst, validPort, bareThumbprint, groupThumbprint, thumbprintInput, failed, setCancel, cancelHandler,
    keyWait,
  };
})();
