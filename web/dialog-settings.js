// The program's own dialogs:
//   settings  language, updates, remote-help service, entry lock state
//   about     version and update check
"use strict";
(function () {
  const { el, str } = UI;
  const t = I18n.t;
  const { root, put, close, title, heading, para, field, input, check, button, buttons, message, say, onSubmit,
    failed } = Form;

  // ----- settings ---------------------------------------------------------

  function tessantOk(url) {
    const u = url.trim();
    if (!u) return true;
    if (/^https:\/\/[^\s/?#]+/.test(u)) return true;
    return /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])([:/?#]|$)/.test(u);
  }

  function settingsDialog() {
    root.classList.add("settings");
    title("settingsTitle");
    return Promise.all([
      Pellora.call("settings.get"),
      Pellora.call("app.init"),
      Pellora.call("lock.state").catch(function () { return null; }),
    ]).then(function (r) {
      const settings = r[0] && typeof r[0] === "object" ? r[0] : {};
      const info = r[1] || {};
      const startLanguage = typeof settings.language === "string" && ["en", "ru"].indexOf(settings.language.slice(0, 2)) >= 0 ? settings.language.slice(0, 2) : "auto";
      const systemName = I18n.pick("auto", info.systemLanguage) === "ru" ? t("languageRu") : t("languageEn");
      const language = el("select", {}, [
        el("option", { text: t("languageAuto", { lang: systemName }), attrs: { value: "auto" } }),
        el("option", { text: t("languageEn"), i18n: "languageEn", attrs: { value: "en" } }),
        el("option", { text: t("languageRu"), i18n: "languageRu", attrs: { value: "ru" } }),
      ]);
      language.value = startLanguage;
      const autoUpdate = check("settingsAutoUpdate", settings.autoUpdate === true);
      const tessant = input("url", typeof settings.tessantUrl === "string" ? settings.tessantUrl : "", { placeholder: "https://", translate: "no" });
      const msg = message();
      let lock = r[2];
      const lockText = el("p", { class: "lock-state" });
      const describeLock = function () {
        if (!lock) return "";
        if (lock.damaged) return t("lockIsDamaged") + " " + t("lockDamagedHint");
        if (lock.method === "password") return t("lockIsPassword");
        if (lock.method === "key") return t("lockIsKey", { label: str(lock.keyLabel) });
        return t("lockNone");
      };
      lockText.textContent = describeLock();
      const lockButtons = el("div", { class: "row wrap lock-actions" });
      // The changes the lock allows now; each opens the lock-change dialog,
      // which confirms the present lock before it changes anything.
      const showLock = function () {
        lockText.textContent = describeLock();
        lockButtons.replaceChildren();
        if (!lock || lock.damaged) return;
        const method = str(lock.method);
        const entries = [[method === "password" ? "lockChangePassword" : "lockSetPassword", "password"]];
        if (lock.fidoAvailable !== false) entries.push([method === "key" ? "lockUseOtherKey" : "lockUseKey", "key"]);
        if (method === "password" || method === "key") entries.push(["lockRemove", "remove"]);
        for (const entry of entries) {
          lockButtons.appendChild(button(entry[0], "small", function () { changeLock(entry[1]); }, { "data-action": entry[1] }));
        }
      };
      const changeLock = function (action) {
        say(msg, "");
        const titleKey = Lock.titleKey(action, str(lock && lock.method));
        // Tall enough for the fields of the change and the present lock.
        const withPassword = str(lock && lock.method) === "password";
        const height = { password: withPassword ? 430 : 370, key: withPassword ? 370 : 330, remove: withPassword ? 290 : 250 }[action];
        Pellora.call("dialog.open", { page: "lock-change", args: { action: action, title: t(titleKey) }, width: 460, height: height }).then(function (result) {
          return Pellora.call("lock.state").then(function (s) {
            lock = s;
            showLock();
            if (result && result.changed) {
              say(msg, t({ password: "lockPasswordDone", key: "lockKeyDone", remove: "lockRemoveDone" }[action]), "ok");
              // The lock changed for good: nothing here takes it back.
              cancelButton.textContent = t("close");
              cancelButton.dataset.i18n = "close";
            }
            const again = lockButtons.querySelector('[data-action="' + action + '"]') || lockButtons.querySelector("button");
            if (again) again.focus();
          });
        }).catch(function (err) { say(msg, failed(err), "danger"); });
      };
      const cancelButton = button("cancel", "", function () { close(null); });
      showLock();
      const autoOption = language.options[0];

      put(
        heading("settingsTitle"),
        field("settingsLanguage", language),
        autoUpdate.row,
        field("settingsTessant", tessant, "settingsTessantHint"),
        el("div", { class: "field" }, [el("div", { class: "label", text: t("settingsLock"), i18n: "settingsLock" }), lockText, lockButtons]),
        el("div", { class: "field" }, [el("div", { class: "label", text: t("settingsDataDir"), i18n: "settingsDataDir" }), el("code", { class: "path", text: str(info.dataDir), attrs: { translate: "no" } })]),
        msg,
        buttons([cancelButton, button("save", "primary")])
      );

      // The dialog speaks the chosen language at once.
      language.addEventListener("change", function () {
        I18n.setLanguage(I18n.pick(language.value, info.systemLanguage));
        const sys = I18n.pick("auto", info.systemLanguage) === "ru" ? t("languageRu") : t("languageEn");
        autoOption.textContent = t("languageAuto", { lang: sys });
        lockText.textContent = describeLock();
        I18n.apply(root);
        title("settingsTitle");
        say(msg, "");
      });

      onSubmit(function () {
        if (!tessantOk(tessant.value)) {
          say(msg, t("errorTessant"), "danger");
          return tessant.focus();
        }
        const changes = [];
        if (language.value !== startLanguage) changes.push(["language", language.value]);
        if (autoUpdate.box.checked !== (settings.autoUpdate === true)) changes.push(["autoUpdate", autoUpdate.box.checked]);
        if (tessant.value.trim() !== str(settings.tessantUrl)) changes.push(["tessantUrl", tessant.value.trim()]);
        Promise.all(changes.map(function (c) { return Pellora.call("settings.set", { key: c[0], value: c[1] }); })).then(
          function () { close({ language: language.value }); },
          function (err) { say(msg, failed(err), "danger"); }
        );
      });
      language.focus();
    });
  }

  // ----- about ------------------------------------------------------------

  function aboutDialog() {
    root.classList.add("about");
    title("aboutTitle");
    return Pellora.call("app.init").then(function (r) {
      const info = r || {};
      const msg = message();
      const download = button("download", "");
      download.hidden = true;
      let url = "";
      download.addEventListener("click", function () { Pellora.call("open.url", { url: url }).catch(function () {}); });
      const checkButton = button("checkUpdates", "", function () {
        say(msg, t("updateChecking"), "accent");
        checkButton.disabled = true;
        Pellora.call("update.check").then(function (u) {
          checkButton.disabled = false;
          if (u && str(u.error)) return say(msg, t("updateFailed", { error: str(u.error) }), "danger");
          if (u && str(u.latest) && UI.newerVersion(u.latest, u.current || info.version)) {
            url = str(u.url);
            download.hidden = !/^https:\/\//.test(url);
            return say(msg, t("updateAvailable", { latest: str(u.latest) }), "ok");
          }
          say(msg, t("updateLatest"), "ok");
        }, function (err) {
          checkButton.disabled = false;
          say(msg, t("updateFailed", { error: failed(err) }), "danger");
        });
      });
      put(
        el("div", { class: "about-head" }, [
          el("div", { class: "logo", attrs: { "aria-hidden": "true" } }),
          el("div", {}, [
            el("h1", { text: t("appName") }),
            el("p", { class: "version", text: t("aboutVersion", { version: str(info.version) }) }),
            el("p", { class: "system", text: t("aboutSystem", { system: str(info.system) }) }),
          ]),
        ]),
        para(t("aboutText")),
        msg,
        buttons([checkButton, download, el("span", { class: "spacer" }), button("close", "primary")])
      );
      onSubmit(function () { close(null); });
      root.querySelector("button.primary").focus();
    });
  }

  Dialogs.settings = settingsDialog;
  Dialogs.about = aboutDialog;
})();
