// The dialog page: one dialog, named after the "#" of the address, drawn by
// the family that registered it in Dialogs (dialog-*.js).
"use strict";
(function () {
  const { para, buttons, button, put, onSubmit, close, cancelHandler } = Form;
  const t = I18n.t;
  const name = decodeURIComponent(location.hash.slice(1));

  function unknownDialog() {
    put(para(t("unknownDialog")), buttons([button("close", "primary")]));
    onSubmit(function () { close(null); });
  }

  UI.followTheme();
  document.body.dataset.dialog = name;
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape" && !e.defaultPrevented) {
      e.preventDefault();
      cancelHandler()();
    }
  });
  // The lock dialog's Escape quits like its Quit button; every other dialog
  // is cancelled.
  Promise.all([Pellora.call("dialog.args"), Pellora.call("app.init").catch(function () { return {}; })]).then(function (r) {
    const args = r[0] && typeof r[0] === "object" ? r[0] : {};
    const info = r[1] || {};
    I18n.setLanguage(I18n.pick(info.language, info.systemLanguage));
    const build = Object.prototype.hasOwnProperty.call(Dialogs, name) ? Dialogs[name] : unknownDialog;
    return build(args);
  }).catch(function (err) {
    console.error(err);
  }).then(function () {
    // Drawn: tests and the documentation tour wait for this.
    document.body.dataset.ready = "true";
    return Pellora.call("app.ready").catch(function () {});
  });
})();
