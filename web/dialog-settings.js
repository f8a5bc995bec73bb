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

  // The settings' own fields: the language, the update check, the
  // remote-help service.
  function settingsFields(settings, info) {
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
    return {
      language: language,
      autoUpdate: autoUpdate,
      tessant: tessant,
      nodes: [field("settingsLanguage", language), autoUpdate.row, field("settingsTessant", tessant, "settingsTessantHint")],
      // The "auto" entry names the system's language in the page's.
      relabel: function () {
        const sys = I18n.pick("auto", info.systemLanguage) === "ru" ? t("languageRu") : t("languageEn");
        language.options[0].textContent = t("languageAuto", { lang: sys });
      },
      // The settings that differ from those at the start, as [key, value].
      changes: function () {
        const out = [];
        if (language.value !== startLanguage) out.push(["language", language.value]);
        if (autoUpdate.box.checked !== (settings.autoUpdate === true)) out.push(["autoUpdate", autoUpdate.box.checked]);
        if (tessant.value.trim() !== str(settings.tessantUrl)) out.push(["tessantUrl", tessant.value.trim()]);
        return out;
      },
    };
  }

  function describeLock(lock) {
    if (!lock) return "";
    if (lock.damaged) return t("lockIsDamaged") + " " + t("lockDamagedHint");
    if (lock.method === "password") return t("lockIsPassword");
    if (lock.method === "key") return t("lockIsKey", { label: str(lock.keyLabel) });
    return t("lockNone");
  }

  // The entry lock's part: its state and the changes it allows now; each
  // opens the lock-change dialog, which confirms the present lock before it
  // changes anything. `onChanged` runs after a change took effect.
  function lockPart(startLock, msg, onChanged) {
    let lock = startLock;
    const lockText = el("p", { class: "lock-state" });
    const lockButtons = el("div", { class: "row wrap lock-actions" });
    const show = function () {
      lockText.textContent = describeLock(lock);
      lockButtons.replaceChildren();
      if (!lock || lock.damaged) return;
      const method = str(lock.method);
      const entries = [[method === "password" ? "lockChangePassword" : "lockSetPassword", "password"]];
      if (lock.fidoAvailable !== false) entries.push([method === "key" ? "lockUseOtherKey" : "lockUseKey", "key"]);
      if (method === "password" || method === "key") entries.push(["lockRemove", "remove"]);
      for (const entry of entries) {
        lockButtons.appendChild(button(entry[0], "small", function () { change(entry[1]); }, { "data-action": entry[1] }));
      }
    };
    const change = function (action) {
      say(msg, "");
      const titleKey = Lock.titleKey(action, str(lock && lock.method));
      // Tall enough for the fields of the change and the present lock.
      const withPassword = str(lock && lock.method) === "password";
      const height = { password: withPassword ? 430 : 370, key: withPassword ? 370 : 330, remove: withPassword ? 290 : 250 }[action];
      Pellora.call("dialog.open", { page: "lock-change", args: { action: action, title: t(titleKey) }, width: 460, height: height }).then(function (result) {
        return Pellora.call("lock.state").then(function (s) {
          lock = s;
          show();
          if (result && result.changed) {
            say(msg, t({ password: "lockPasswordDone", key: "lockKeyDone", remove: "lockRemoveDone" }[action]), "ok");
            onChanged();
          }
          const again = lockButtons.querySelector('[data-action="' + action + '"]') || lockButtons.querySelector("button");
          if (again) again.focus();
        });
      }).catch(function (err) { say(msg, failed(err), "danger"); });
    };
    show();
    return {
      node: el("div", { class: "field" }, [el("div", { class: "label", text: t("settingsLock"), i18n: "settingsLock" }), lockText, lockButtons]),
      relabel: function () { lockText.textContent = describeLock(lock); },
    };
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
      const f = settingsFields(settings, info);
      const msg = message();
      const cancelButton = button("cancel", "", function () { close(null); });
      // The lock changed for good: nothing here takes it back.
      const lock = lockPart(r[2], msg, function () {
        cancelButton.textContent = t("close");
        cancelButton.dataset.i18n = "close";
      });
      put(
        heading("settingsTitle"),
        ...f.nodes,
        lock.node,
        el("div", { class: "field" }, [el("div", { class: "label", text: t("settingsDataDir"), i18n: "settingsDataDir" }), el("code", { class: "path", text: str(info.dataDir), attrs: { translate: "no" } })]),
        msg,
        buttons([cancelButton, button("save", "primary")])
      );

      // The dialog speaks the chosen language at once.
      f.language.addEventListener("change", function () {
        I18n.setLanguage(I18n.pick(f.language.value, info.systemLanguage));
        f.relabel();
        lock.relabel();
        I18n.apply(root);
        title("settingsTitle");
        say(msg, "");
      });

      onSubmit(function () {
        if (!tessantOk(f.tessant.value)) {
          say(msg, t("errorTessant"), "danger");
          return f.tessant.focus();
        }
        Promise.all(f.changes().map(function (c) { return Pellora.call("settings.set", { key: c[0], value: c[1] }); })).then(
          function () { close({ language: f.language.value }); },
          function (err) { say(msg, failed(err), "danger"); }
        );
      });
      f.language.focus();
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
