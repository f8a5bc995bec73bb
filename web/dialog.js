// The dialog page: one dialog, named after the "#" of the address. "lock" is
// the entry lock at start; any other name shows its title and text.
"use strict";
(function () {
  const name = decodeURIComponent(location.hash.slice(1));
  const $ = function (id) { return document.getElementById(id); };
  const show = function (id, on) { $(id).classList.toggle("hidden", !on); };

  function close(result) {
    return Pellora.call("dialog.close", { result: result === undefined ? null : result });
  }

  function lockDialog(args) {
    const info = args && typeof args.info === "object" && args.info ? args.info : {};
    const method = info.method;
    show("lock", true);
    show("lock-damaged", info.damaged === true);
    show("lock-reset", info.damaged === true);
    show("lock-password", method === "password");
    show("lock-unlock", method === "password");
    show("lock-key", method === "key");
    show("lock-unlock-key", method === "key");
    $("lock-key-label").textContent = String(info.keyLabel || "");
    const error = function (text) { $("lock-error").textContent = text; };

    function unlockWithPassword() {
      const input = $("lock-password-input");
      const password = input.value;
      input.value = "";
      Pellora.call("lock.unlock", { password: password }).then(function (r) {
        if (r && r.result === "ok") return close({ unlocked: true });
        if (r && r.result === "wait") error("Too many attempts. Wait " + r.wait + " s.");
        else error("Wrong password.");
      }, function (err) { error(err.message); });
    }
    $("lock-password").addEventListener("submit", function (e) { e.preventDefault(); unlockWithPassword(); });
    $("lock-unlock").addEventListener("click", unlockWithPassword);
    $("lock-unlock-key").addEventListener("click", function () {
      error("");
      Pellora.call("lock.unlockKey").then(function (r) {
        if (r && r.ok) return close({ unlocked: true });
        error(r && r.message ? r.message : "The key did not unlock.");
      }, function (err) { error(err.message); });
    });
    $("lock-reset").addEventListener("click", function () {
      Pellora.call("lock.reset").then(function (r) {
        if (r && r.ok) return close({ unlocked: true });
        error(r && r.error ? r.error : "The lock could not be reset.");
      }, function (err) { error(err.message); });
    });
    $("lock-quit").addEventListener("click", function () { close(null); });
    if (method === "password") $("lock-password-input").focus();
  }

  function genericDialog(args) {
    show("generic", true);
    $("generic-title").textContent = String((args && args.title) || name);
    $("generic-text").textContent = String((args && args.text) || "");
    $("generic-close").addEventListener("click", function () { close(null); });
  }

  Pellora.call("dialog.args").then(function (args) {
    if (name === "lock") lockDialog(args);
    else genericDialog(args);
  });
})();
