// The dialog page: one dialog, named after the "#" of the address.
//   lock         the entry lock (password, key, reset, the wait between tries)
//   prompt       a PIN, password or one-time code asked by a running flow
//   totp-enroll  setting up an authenticator app (QR code, key, first code)
//   edit         the session editor
//   key          enrolling a security key with a session's gate
//   settings     language, updates, remote-help service, entry lock state
//   lock-change  setting or changing the master password, binding a key,
//                taking the lock off
//   about        version and update check
//   history      the visits of a remote-help client
//   contact      a remote-help client's name, code and notes
"use strict";
(function () {
  const { el, $, str } = UI;
  const t = I18n.t;
  const name = decodeURIComponent(location.hash.slice(1));
  const root = $("root");
  let info = {};
  let onCancel = function () { close(null); };

  // ----- building blocks --------------------------------------------------

  // Appends the nodes that are there (a null stands for a part left out).
  function put() {
    for (const node of arguments) if (node) root.appendChild(node);
  }

  function close(result) {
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

  // ----- lock -------------------------------------------------------------

  function lockDialog(args) {
    const lockInfo = args && typeof args.info === "object" && args.info ? args.info : {};
    const method = str(lockInfo.method);
    let damaged = lockInfo.damaged === true;
    title("lockTitle");
    root.classList.add("lock");

    const password = input("password", "", { autocomplete: "current-password", "aria-label": t("lockPassword") });
    const msg = message();
    const unlockButton = button("unlock", "primary");
    const keyButton = button("useKey", method === "password" ? "" : "primary", unlockWithKey);
    const cancelKey = button("cancel", "", cancelKeyWait);
    // The way out of any lock: a forgotten password, a lost key, a damaged file.
    const resetButton = button("reset", "danger-text", askReset);
    const quitButton = button("quit", "", function () { close(null); });
    cancelKey.hidden = true;

    const intro =
      method === "password"
        ? para(t("lockPasswordIntro"))
        : method === "key"
          ? para(str(lockInfo.keyLabel) ? t("lockKeyIntro", { label: str(lockInfo.keyLabel) }) : t("lockKeyIntroNoLabel"))
          : para("");
    const damagedText = para(t("lockDamaged"), "warning");
    const forgotText = para(t("forgotLockHint"), "hint");
    const unlockPart = el("div", { class: "unlock-part" }, [
      intro,
      damagedText,
      method === "password" ? field("lockPassword", password) : null,
      forgotText,
    ]);

    // The reset's own part: what it wipes and the word that confirms it.
    const yes = input("text", "", { autocomplete: "off" });
    const resetNow = button("resetNow", "danger", null, { type: "submit" });
    const resetBack = button("cancel", "", showUnlock);
    const resetPart = el("div", { class: "reset-part" }, [
      para(t("resetWarning"), "warning"),
      field("typeYesPrompt", yes),
    ]);
    resetPart.hidden = true;
    resetNow.hidden = true;
    resetBack.hidden = true;

    put(
      el("div", { class: "lock-head" }, [el("div", { class: "lock-icon", attrs: { "aria-hidden": "true" } }), heading("lockTitle")]),
      unlockPart,
      resetPart,
      msg,
      buttons([resetButton, el("span", { class: "spacer" }), quitButton, resetBack, cancelKey, resetNow,
        method === "key" ? keyButton : null, method === "password" ? unlockButton : null])
    );

    function showDamaged() {
      damagedText.hidden = !damaged;
      forgotText.hidden = damaged || (method !== "password" && method !== "key");
    }
    showDamaged();
    fitHeight();

    let resetting = false;
    let resetDone = false;
    let keyWait = false;
    function showReset(on) {
      resetting = on;
      unlockPart.hidden = on;
      resetPart.hidden = !on;
      resetButton.hidden = on;
      resetNow.hidden = !on;
      resetBack.hidden = !on;
      keyButton.hidden = on;
      unlockButton.hidden = on;
      say(msg, "");
      fitHeight();
    }
    function showUnlock() {
      showReset(false);
      if (method === "password") password.focus();
      else if (method === "key") keyButton.focus();
      else resetButton.focus();
    }
    function askReset() {
      showReset(true);
      yes.value = "";
      yes.focus();
    }

    // Escape ends a wait for the key, else the reset's part, else the window.
    onCancel = function () {
      if (keyWait) cancelKeyWait();
      else if (resetting) showUnlock();
      else close(null);
    };

    let waitTimer = 0;
    function countdown(seconds) {
      clearInterval(waitTimer);
      let left = Math.max(0, Math.round(Number(seconds) || 0));
      const tick = function () {
        if (left <= 0) {
          clearInterval(waitTimer);
          say(msg, "");
          password.disabled = false;
          unlockButton.disabled = false;
          root.dataset.wait = "0";
          password.focus();
          return;
        }
        if (!resetting) say(msg, t("waitCountdown", { time: I18n.duration(left) }), "warn");
        root.dataset.wait = String(left);
        --left;
      };
      password.disabled = true;
      unlockButton.disabled = true;
      tick();
      waitTimer = setInterval(tick, 1000);
    }

    onSubmit(function () {
      if (resetDone) return close({ unlocked: true });
      if (resetting) return reset();
      if (method !== "password" || unlockButton.disabled) return;
      const secret = password.value;
      password.value = "";
      unlockButton.disabled = true;
      Pellora.call("lock.unlock", { password: secret }).then(
        function (r) {
          unlockButton.disabled = false;
          const result = r && r.result;
          if (result === "ok") return close({ unlocked: true });
          if (result === "wait") return countdown(r.wait);
          say(msg, result === "notSet" ? t("notSet") : t("wrongPassword"), "danger");
          password.focus();
          if (r && Number(r.wait) > 0) countdown(r.wait);
        },
        function (err) {
          unlockButton.disabled = false;
          say(msg, failed(err), "danger");
        }
      );
    });

    function keyWaiting(on) {
      keyWait = on;
      keyButton.disabled = on;
      cancelKey.hidden = !on;
      resetButton.disabled = on;
      if (on) cancelKey.focus();
    }
    function cancelKeyWait() {
      Pellora.call("lock.cancel").catch(function () {});
    }

    function unlockWithKey() {
      say(msg, t("touchKey"), "accent");
      keyWaiting(true);
      Pellora.call("lock.unlockKey").then(
        function (r) {
          keyWaiting(false);
          if (r && r.ok) return close({ unlocked: true });
          if (r && r.damaged) {
            damaged = true;
            showDamaged();
          }
          if (r && r.cancelled) say(msg, t("keyCancelled"), "");
          else say(msg, r && str(r.message) ? str(r.message) : t("keyFailed"), "danger");
          keyButton.focus();
        },
        function (err) {
          keyWaiting(false);
          say(msg, failed(err), "danger");
        }
      );
    }

    // The word is "yes" in every language.
    function reset() {
      if (resetNow.disabled) return;
      if (yes.value.trim().toLowerCase() !== "yes") {
        say(msg, t("typeYesPrompt"), "danger");
        return yes.focus();
      }
      resetNow.disabled = true;
      resetBack.disabled = true;
      Pellora.call("lock.reset").then(
        function (r) {
          if (r && r.ok) {
            if (!r.keyringLeft) return close({ unlocked: true });
            say(msg, t("lockResetNotice") + " " + t("keyringUnreachable"), "warn");
            resetPart.hidden = true;
            resetBack.hidden = true;
            const ok = button("ok", "primary", null, { type: "submit" });
            resetNow.replaceWith(ok);
            resetDone = true;
            onCancel = function () { close({ unlocked: true }); };
            fitHeight();
            return ok.focus();
          }
          resetNow.disabled = false;
          resetBack.disabled = false;
          say(msg, r && str(r.error) ? str(r.error) : t("resetFailed"), "danger");
        },
        function (err) {
          resetNow.disabled = false;
          resetBack.disabled = false;
          say(msg, failed(err), "danger");
        }
      );
    }

    Pellora.call("lock.state").then(function (s) {
      if (s && Number(s.wait) > 0 && method === "password") countdown(s.wait);
    }, function () {});
    if (method === "password") password.focus();
    else if (method === "key") keyButton.focus();
    else resetButton.focus();
  }

  // ----- changing the entry lock -----------------------------------------

  function lockChangeTitle(action, method) {
    if (action === "key") return "lockBindTitle";
    if (action === "remove") return "lockRemoveTitle";
    return method === "password" ? "lockChangeTitle" : "lockSetTitle";
  }

  // The program's refusals that the pages know, in the page's language; any
  // other text is shown as the program gave it.
  function lockRefusal(text, minLength) {
    const e = str(text);
    if (e === "confirm the lock first") return t("lockConfirmFirst");
    if (e === "the password is too short") return t("errorPasswordShort", { n: minLength });
    return t("lockNotChanged", { error: e });
  }

  // Sets or changes the master password ("password"), binds a key ("key") or
  // takes the lock off ("remove"). A change of a present lock is sent only
  // after that lock was confirmed here: the current password through
  // "lock.unlock" or a touch of the bound key through "lock.unlockKey".
  function lockChangeDialog(args) {
    const action = ["password", "key", "remove"].indexOf(args.action) >= 0 ? args.action : "password";
    root.classList.add("lock-change");
    return Pellora.call("lock.state").then(function (state) {
      const lock = state && typeof state === "object" ? state : {};
      const method = lock.damaged ? "damaged" : str(lock.method);
      const minLength = Math.max(1, Number(lock.minPasswordLength) || 4);
      const titleKey = lockChangeTitle(action, method);
      title(titleKey);
      // The program refuses every change of a damaged lock file.
      if (method === "damaged") {
        put(heading(titleKey), para(t("lockIsDamaged") + " " + t("lockDamagedHint"), "warning"), buttons([button("close", "primary")]));
        onSubmit(function () { close(null); });
        return;
      }
      const current = input("password", "", { autocomplete: "current-password" });
      const fresh = input("password", "", { autocomplete: "new-password" });
      const repeat = input("password", "", { autocomplete: "new-password" });
      const label = input("text", "", { autocomplete: "off", maxlength: "64" });
      const msg = message();
      const introKey = action === "password" ? "lockSetIntro" : action === "key" ? "lockBindIntro" : method === "password" ? "lockRemovePasswordIntro" : "lockRemoveKeyIntro";
      const keyNote = method === "key" ? para(str(lock.keyLabel) ? t("lockConfirmKey", { label: str(lock.keyLabel) }) : t("lockConfirmKeyNoLabel"), "hint") : null;
      const submitKey = action === "password" ? (method === "password" ? "lockChangeButton" : "lockSetButton") : action === "key" ? "lockBindButton" : "lockRemoveButton";
      const submit = button(submitKey, action === "remove" ? "danger" : "primary", null, { type: "submit" });
      const cancelKey = button("cancel", "", function () { Pellora.call("lock.cancel").catch(function () {}); });
      const cancel = button("cancel", "", function () { close(null); });
      cancelKey.hidden = true;
      put(
        heading(titleKey),
        para(t(introKey)),
        method === "password" ? field("lockCurrentPassword", current) : null,
        keyNote,
        action === "password" ? field("lockNewPassword", fresh, "lockMinLength", { n: minLength }) : null,
        action === "password" ? field("lockRepeatPassword", repeat) : null,
        action === "key" ? field("lockKeyLabel", label, "lockKeyLabelHint") : null,
        msg,
        buttons([cancel, cancelKey, submit])
      );

      let busy = false;
      let keyWait = false;
      // Escape while a key waits ends the wait, not the dialog.
      onCancel = function () {
        if (keyWait) Pellora.call("lock.cancel").catch(function () {});
        else if (!busy) close(null);
      };
      function working(on, keyText) {
        busy = on;
        keyWait = on && !!keyText;
        submit.disabled = on;
        cancel.hidden = keyWait;
        cancelKey.hidden = !keyWait;
        for (const node of [current, fresh, repeat, label]) node.disabled = on;
        if (keyText) say(msg, keyText, "accent");
        if (keyWait) cancelKey.focus();
      }
      function stop(text, focus) {
        working(false);
        say(msg, text, "danger");
        (focus || submit).focus();
      }
      function keyText(reply, fallbackKey) {
        if (reply && reply.cancelled) return t("keyCancelled");
        return reply && str(reply.message) ? str(reply.message) : t(fallbackKey);
      }

      // Resolves true once the present lock is confirmed (at once without a
      // lock); false after it told the user why not.
      function confirmLock(secret) {
        if (method === "password") {
          say(msg, t("lockChecking"), "accent");
          return Pellora.call("lock.unlock", { password: secret }).then(function (u) {
            const result = u && u.result;
            if (result === "ok") return true;
            if (result === "wait") stop(t("waitCountdown", { time: I18n.duration(Number(u.wait) || 0) }), current);
            else stop(result === "notSet" ? t("notSet") : t("wrongPassword"), current);
            current.select();
            return false;
          });
        }
        if (method === "key") {
          working(true, t("lockTouchPresentKey"));
          return Pellora.call("lock.unlockKey").then(function (u) {
            if (u && u.ok) return true;
            stop(keyText(u, "keyFailed"));
            return false;
          });
        }
        return Promise.resolve(true);
      }

      function change() {
        if (action === "password") {
          const secret = fresh.value;
          fresh.value = "";
          repeat.value = "";
          say(msg, t("lockSaving"), "accent");
          return Pellora.call("lock.setPassword", { password: secret });
        }
        if (action === "remove") {
          say(msg, t("lockSaving"), "accent");
          return Pellora.call("lock.remove");
        }
        working(true, t("lockTouchNewKey"));
        return Pellora.call("lock.bindKey", { label: label.value.trim() });
      }

      onSubmit(function () {
        if (busy) return;
        if (method === "password" && !current.value) {
          say(msg, t("errorCurrentPassword"), "danger");
          return current.focus();
        }
        if (action === "password") {
          if (Array.from(fresh.value).length < minLength) {
            say(msg, t("errorPasswordShort", { n: minLength }), "danger");
            return fresh.focus();
          }
          if (fresh.value !== repeat.value) {
            say(msg, t("errorPasswordsDiffer"), "danger");
            repeat.value = "";
            return repeat.focus();
          }
        }
        working(true);
        const secret = current.value;
        current.value = "";
        confirmLock(secret).then(function (confirmed) {
          if (!confirmed) return;
          return change().then(function (reply) {
            if (reply && reply.ok) return close({ changed: action });
            if (action === "key") return stop(keyText(reply, "lockBindFailed"));
            stop(lockRefusal(reply && reply.error, minLength), action === "password" ? fresh : submit);
          });
        }).catch(function (err) {
          stop(lockRefusal(failed(err), minLength), method === "password" ? current : submit);
        });
      });
      focusFirst();
      // Nothing to type: a removal starts on Cancel, any other change on its button.
      if (!root.contains(document.activeElement)) (action === "remove" ? cancel : submit).focus();
    }, function (err) {
      put(heading("settingsLock"), para(failed(err), "message tone-danger"), buttons([button("close", "primary")]));
      onSubmit(function () { close(null); });
    });
  }

  // ----- prompt -----------------------------------------------------------

  function promptDialog(args) {
    const secretInput = args.password !== false;
    root.classList.add("compact");
    if (str(args.title)) setTitle(str(args.title));
    const value = input(secretInput ? "password" : "text", "", { autocomplete: "off", autofocus: true });
    const toggle = button("showSecret", "small", function () {
      const shown = value.type === "text";
      value.type = shown ? "password" : "text";
      toggle.textContent = shown ? t("showSecret") : t("hideSecret");
      value.focus();
    });
    toggle.hidden = !secretInput;
    put(
      el("label", { class: "prompt-text", text: str(args.prompt), attrs: { for: "prompt-value" } }),
      el("div", { class: "row" }, [Object.assign(value, { id: "prompt-value" }), toggle]),
      buttons([button("cancel", "", function () { close(null); }), button("ok", "primary")])
    );
    onSubmit(function () {
      const secret = value.value;
      value.value = "";
      close(secret);
    });
    value.focus();
  }

  // ----- one-time-code enrolment ------------------------------------------

  // Draws rows of "0"/"1" modules, dark on white whatever the theme (a
  // scanner needs the contrast).
  function drawQr(canvas, rows) {
    const n = rows.length;
    if (!n || rows.some(function (r) { return typeof r !== "string" || r.length !== n || /[^01]/.test(r); })) return false;
    const scale = Math.max(2, Math.floor(Number(canvas.dataset.size) / n));
    canvas.width = n * scale;
    canvas.height = n * scale;
    const g = canvas.getContext("2d");
    g.fillStyle = "#ffffff";
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = "#000000";
    rows.forEach(function (row, y) {
      for (let x = 0; x < n; ++x) if (row[x] === "1") g.fillRect(x * scale, y * scale, scale, scale);
    });
    canvas.dataset.modules = String(n);
    canvas.dataset.scale = String(scale);
    return true;
  }

  function totpDialog(args) {
    if (str(args.title)) setTitle(str(args.title));
    root.classList.add("totp");
    const canvas = el("canvas", { class: "qr", attrs: { role: "img", "aria-label": t("totpScan") }, data: { size: "176" } });
    const secret = str(args.secret);
    const grouped = secret.replace(/\s+/g, "").replace(/(.{4})/g, "$1 ").trim();
    const copyButton = button("copy", "small", function () {
      Pellora.call("clipboard.write", { text: secret }).then(function () {
        copyButton.textContent = t("copied");
      }, function () {});
    });
    const code = input("text", "", { inputmode: "numeric", autocomplete: "one-time-code", maxlength: "10", autofocus: true });
    const msg = message();
    if (str(args.error)) say(msg, str(args.error), "danger");

    put(
      el("p", { class: "intro", text: str(args.intro) }),
      el("div", { class: "totp-grid" }, [
        el("figure", { class: "qr-box" }, [canvas, el("figcaption", { text: t("totpScan"), i18n: "totpScan" })]),
        el("div", { class: "secret-box" }, [
          el("div", { class: "label", text: t("totpSecret"), i18n: "totpSecret" }),
          el("code", { class: "secret", attrs: { id: "totp-secret", translate: "no" } },
            grouped.split(" ").flatMap(function (g, i) { return i ? [" ", el("span", { text: g })] : [el("span", { text: g })]; })),
          copyButton,
        ]),
      ]),
      el("div", { class: "field" }, [
        el("label", { text: str(args.prompt) || t("totpCode"), attrs: { for: "totp-code" } }),
        Object.assign(code, { id: "totp-code" }),
      ]),
      msg,
      buttons([button("cancel", "", function () { close(null); }), button("ok", "primary")])
    );
    onSubmit(function () {
      const value = code.value.replace(/\s+/g, "");
      if (!value) return code.focus();
      code.value = "";
      close(value);
    });
    code.focus();
    return Pellora.call("qr.matrix", { text: str(args.uri) }).then(function (rows) {
      if (!drawQr(canvas, Array.isArray(rows) ? rows : [])) say(msg, t("qrFailed"), "warn");
    }, function () { say(msg, t("qrFailed"), "warn"); });
  }

  // ----- session editor ---------------------------------------------------

  const NEW_SESSION = {
    label: "", host: "", rdpPort: 3389, username: "", domain: "", fidoRequired: true, gateHost: "", gatePort: 7440,
    gateThumbprint: "", autoUpdateGate: false, protocol: "rdp", sshPort: 22, sshKey: "", sshArgs: "", streamBias: 50,
    streamAuto: true, streamAudio: true, streamMicrophone: false, streamCaptureMouse: false, fullscreen: true,
    useAllMonitors: false, screenWidth: 1920, screenHeight: 1080, playSound: true, redirectMicrophone: false,
    redirectClipboard: true, redirectDrives: false, redirectPrinters: false, redirectSmartcards: true, notes: "",
    passwordSet: false, keyring: true,
  };

  function editDialog(args) {
    const id = str(args.id);
    root.classList.add("editor");
    title(id ? "editSessionTitle" : "newSessionTitle");
    const load = id
      ? Pellora.call("session.get", { id: id })
      : Promise.resolve(Object.assign({}, NEW_SESSION, { protocol: ["rdp", "stream", "console"].indexOf(args.protocol) >= 0 ? args.protocol : "rdp" }));
    return load.then(buildEditor, function (err) {
      put(heading(id ? "editSessionTitle" : "newSessionTitle"), para(failed(err), "message tone-danger"), buttons([button("close", "primary")]));
      onSubmit(function () { close(null); });
    });

    function buildEditor(s) {
      const f = {
        label: input("text", s.label, { autofocus: true }),
        protocol: el("select", {}, [
          el("option", { text: t("protocolRdp"), i18n: "protocolRdp", attrs: { value: "rdp" } }),
          el("option", { text: t("protocolStream"), i18n: "protocolStream", attrs: { value: "stream" } }),
          el("option", { text: t("protocolConsole"), i18n: "protocolConsole", attrs: { value: "console" } }),
        ]),
        host: input("text", s.host, { autocomplete: "off" }),
        rdpPort: input("number", s.rdpPort, { min: "1", max: "65535" }),
        sshPort: input("number", s.sshPort, { min: "1", max: "65535" }),
        username: input("text", s.username, { autocomplete: "off" }),
        domain: input("text", s.domain),
        password: input("password", "", { autocomplete: "new-password" }),
        gateHost: input("text", s.gateHost),
        gatePort: input("number", s.gatePort, { min: "1", max: "65535" }),
        gateThumbprint: thumbprintInput(s.gateThumbprint),
        screenWidth: input("number", s.screenWidth, { min: "200", max: "16384" }),
        screenHeight: input("number", s.screenHeight, { min: "200", max: "16384" }),
        sshKey: input("text", s.sshKey),
        sshArgs: input("text", s.sshArgs, { class: "mono" }),
        streamBias: input("range", s.streamBias, { min: "0", max: "100", step: "5" }),
        notes: el("textarea", { attrs: { rows: "3" } }),
      };
      f.protocol.value = ["rdp", "stream", "console"].indexOf(s.protocol) >= 0 ? s.protocol : "rdp";
      f.notes.value = str(s.notes);
      const flags = {};
      const flag = function (key, labelKey) {
        flags[key] = check(labelKey, s[key]);
        return flags[key].row;
      };
      const clear = check("clearPassword", false);
      clear.row.hidden = !s.passwordSet;
      const passwordHint = el("small", {
        class: "hint",
        text: !s.keyring ? t("passwordNoKeyring") : s.passwordSet ? t("passwordKeep") : t("passwordNone"),
      });
      if (!s.keyring) f.password.disabled = true;
      const gateMsg = message();
      const browse = button("browse", "small", function () {
        Pellora.call("file.pick", { title: t("fieldSshKey"), start: "", kind: "" }).then(function (path) {
          if (path) f.sshKey.value = path;
        }, function () {});
      });
      const checkGate = button("checkGate", "small", function () {
        say(gateMsg, t("gateChecking"), "accent");
        checkGate.disabled = true;
        const port = validPort(f.gatePort.value) ? Number(f.gatePort.value) : 7440;
        Pellora.call("gate.hello", { host: f.gateHost.value.trim() || f.host.value.trim(), port: port, thumbprint: bareThumbprint(f.gateThumbprint.value) })
          .then(function (r) {
            checkGate.disabled = false;
            if (r && r.ok) {
              say(gateMsg, t("gateOk", { machine: str(r.machine), keys: t("gateKeys", { n: Number(r.enrolledKeys) || 0 }), grant: I18n.duration(Number(r.grantSeconds) || 0) }), "ok");
              if (!f.gateThumbprint.value.trim() && str(r.thumbprint)) f.gateThumbprint.value = groupThumbprint(r.thumbprint);
            } else {
              say(gateMsg, t("gateFailed", { error: str(r && r.error) }), "danger");
            }
          }, function (err) {
            checkGate.disabled = false;
            say(gateMsg, t("gateFailed", { error: failed(err) }), "danger");
          });
      });

      const enrolment = id ? null : gateEnrolment(f);

      const rdpPortField = field("fieldRdpPort", f.rdpPort);
      const sshPortField = field("fieldSshPort", f.sshPort);
      const screen = el("fieldset", { class: "section", data: { section: "screen" } }, [
        el("legend", { text: t("sectionScreen"), i18n: "sectionScreen" }),
        el("div", { class: "cols" }, [flag("fullscreen", "fieldFullscreen"), flag("useAllMonitors", "fieldAllMonitors")]),
        el("div", { class: "cols" }, [field("fieldWidth", f.screenWidth), field("fieldHeight", f.screenHeight)]),
        el("div", { class: "cols three" }, [
          flag("playSound", "fieldSound"), flag("redirectMicrophone", "fieldMicrophone"), flag("redirectClipboard", "fieldClipboard"),
          flag("redirectDrives", "fieldDrives"), flag("redirectPrinters", "fieldPrinters"), flag("redirectSmartcards", "fieldSmartcards"),
        ]),
      ]);
      const stream = el("fieldset", { class: "section", data: { section: "stream" } }, [
        el("legend", { text: t("sectionStream"), i18n: "sectionStream" }),
        field("fieldBias", f.streamBias),
        el("div", { class: "cols" }, [
          flag("streamAuto", "fieldStreamAuto"), flag("streamAudio", "fieldStreamAudio"),
          flag("streamMicrophone", "fieldStreamMic"), flag("streamCaptureMouse", "fieldCaptureMouse"),
        ]),
      ]);
      const ssh = el("fieldset", { class: "section", data: { section: "ssh" } }, [
        el("legend", { text: t("sectionSsh"), i18n: "sectionSsh" }),
        el("div", { class: "field" }, [
          el("label", { text: t("fieldSshKey"), i18n: "fieldSshKey", attrs: { for: "ssh-key" } }),
          el("div", { class: "row" }, [Object.assign(f.sshKey, { id: "ssh-key" }), browse]),
        ]),
        field("fieldSshArgs", f.sshArgs),
      ]);
      const gate = el("fieldset", { class: "section", data: { section: "gate" } }, [
        el("legend", { text: t("sectionGate"), i18n: "sectionGate" }),
        flag("fidoRequired", "fieldFido"),
        el("div", { class: "cols wide-first" }, [field("fieldGateHost", f.gateHost, "fieldGateHostHint"), field("fieldGatePort", f.gatePort)]),
        field("fieldThumbprint", f.gateThumbprint, "fieldThumbprintHint"),
        el("div", { class: "row spread" }, [flag("autoUpdateGate", "fieldAutoUpdateGate"), checkGate]),
        gateMsg,
        enrolment ? enrolment.part : null,
      ]);
      const msg = message();
      put(
        el("div", { class: "scroll" }, [
          el("fieldset", { class: "section", data: { section: "general" } }, [
            el("legend", { text: t("sectionGeneral"), i18n: "sectionGeneral" }),
            el("div", { class: "cols" }, [field("fieldLabel", f.label, "fieldLabelHint"), field("fieldProtocol", f.protocol)]),
            el("div", { class: "cols wide-first" }, [field("fieldHost", f.host, "fieldHostHint"), rdpPortField, sshPortField]),
            el("div", { class: "cols" }, [field("fieldUser", f.username), field("fieldDomain", f.domain)]),
            el("div", { class: "field", data: { part: "password" } }, [
              el("label", { text: t("fieldPassword"), i18n: "fieldPassword", attrs: { for: "password" } }),
              Object.assign(f.password, { id: "password" }),
              passwordHint,
              clear.row,
            ]),
          ]),
          gate,
          screen,
          stream,
          ssh,
          el("fieldset", { class: "section", data: { section: "notes" } }, [
            el("legend", { text: t("sectionNotes"), i18n: "sectionNotes" }),
            f.notes,
          ]),
        ]),
        msg,
        buttons([button("cancel", "", function () { close(null); }), button("save", "primary")])
      );
      f.notes.setAttribute("aria-label", t("fieldNotes"));

      function showParts() {
        const p = f.protocol.value;
        rdpPortField.hidden = p !== "rdp";
        sshPortField.hidden = p !== "console";
        screen.hidden = p !== "rdp";
        stream.hidden = p !== "stream";
        ssh.hidden = p !== "console";
        root.querySelector('[data-part="password"]').hidden = p !== "rdp";
        const gateInputs = [f.gateHost, f.gatePort, f.gateThumbprint];
        for (const g of gateInputs) g.disabled = !flags.fidoRequired.box.checked;
        if (enrolment) enrolment.part.hidden = !flags.fidoRequired.box.checked;
      }
      f.protocol.addEventListener("change", showParts);
      flags.fidoRequired.box.addEventListener("change", showParts);
      showParts();

      onSubmit(function () {
        const host = f.host.value.trim();
        const thumb = bareThumbprint(f.gateThumbprint.value);
        const problem = !host
          ? ["errorHost", f.host]
          : !validPort(f.rdpPort.value)
            ? ["errorPort", f.rdpPort]
            : !validPort(f.sshPort.value)
              ? ["errorPort", f.sshPort]
              : !validPort(f.gatePort.value)
                ? ["errorPort", f.gatePort]
                : thumb && !/^[0-9A-F]{64}$/.test(thumb)
                  ? ["errorThumbprint", f.gateThumbprint]
                  : !sizeOk(f.screenWidth.value) || !sizeOk(f.screenHeight.value)
                    ? ["errorSize", f.screenWidth]
                    : null;
        if (problem) {
          say(msg, t(problem[0]), "danger");
          problem[1].focus();
          return;
        }
        const view = {
          label: f.label.value.trim(),
          host: host,
          protocol: f.protocol.value,
          rdpPort: Number(f.rdpPort.value),
          sshPort: Number(f.sshPort.value),
          username: f.username.value.trim(),
          domain: f.domain.value.trim(),
          gateHost: f.gateHost.value.trim(),
          gatePort: Number(f.gatePort.value),
          gateThumbprint: thumb,
          screenWidth: Number(f.screenWidth.value),
          screenHeight: Number(f.screenHeight.value),
          sshKey: f.sshKey.value.trim(),
          sshArgs: f.sshArgs.value,
          streamBias: Number(f.streamBias.value),
          notes: f.notes.value,
        };
        for (const key of Object.keys(flags)) view[key] = flags[key].box.checked;
        if (id) view.id = id;
        const password = f.protocol.value === "rdp" ? f.password.value : "";
        f.password.value = "";
        say(msg, "");
        Pellora.call("session.save", { session: view, password: password, clearPassword: clear.box.checked && !password }).then(
          function (savedId) { close({ saved: true, id: str(savedId) }); },
          function (err) { say(msg, failed(err), "danger"); }
        );
      });
      focusFirst();
    }

    // Enrolling a key with the gate of a session that is being set up (not
    // saved yet): the gate is named by the fields, its certificate is taken
    // as it comes and put into the thumbprint field for the save to pin.
    function gateEnrolment(f) {
      const code = input("text", "", { autocomplete: "off", class: "mono" });
      const keyName = input("text", "", { autocomplete: "off" });
      const msg = message();
      const enrol = button("keyEnrol", "small");
      const cancelKey = button("cancel", "small", function () { Pellora.call("enroll.cancel").catch(function () {}); });
      cancelKey.hidden = true;
      const fields = el("div", { class: "enrol-fields" }, [
        para(t("editEnrolHint"), "hint"),
        el("div", { class: "cols" }, [field("keyCode", code), field("keyName", keyName, "keyNameHint")]),
        el("div", { class: "row spread" }, [msg, el("div", { class: "row" }, [cancelKey, enrol])]),
      ]);
      fields.hidden = true;
      const open = button("editEnrol", "small", function () {
        open.hidden = true;
        fields.hidden = false;
        code.focus();
        Promise.all([Pellora.call("user.name"), Pellora.call("machine.name")]).then(function (r) {
          if (!keyName.value && str(r[0])) keyName.value = str(r[1]) ? t("keyDefaultName", { user: str(r[0]), machine: str(r[1]) }) : str(r[0]);
        }, function () {});
      });
      let waiting = false;
      const editorCancel = onCancel;
      function wait(on) {
        waiting = on;
        enrol.disabled = on;
        code.disabled = on;
        keyName.disabled = on;
        cancelKey.hidden = !on;
        if (on) cancelKey.focus();
      }
      // Escape while the key waits ends the wait, not the editor.
      onCancel = function () {
        if (waiting) Pellora.call("enroll.cancel").catch(function () {});
        else editorCancel();
      };
      function run() {
        if (waiting) return;
        const host = f.gateHost.value.trim() || f.host.value.trim();
        if (!host) {
          say(msg, t("errorHost"), "danger");
          return f.host.focus();
        }
        if (!validPort(f.gatePort.value)) {
          say(msg, t("errorPort"), "danger");
          return f.gatePort.focus();
        }
        if (!code.value.trim()) {
          say(msg, t("errorCode"), "danger");
          return code.focus();
        }
        say(msg, t("keyWorking"), "accent");
        wait(true);
        Pellora.call("enroll.gate", { host: host, port: Number(f.gatePort.value), code: code.value.trim(), label: keyName.value.trim() }).then(
          function (reply) {
            wait(false);
            if (reply && reply.ok) {
              if (str(reply.thumbprint)) f.gateThumbprint.value = groupThumbprint(reply.thumbprint);
              say(msg, t(reply.alreadyRegistered ? "editEnrolAlready" : "editEnrolDone", { machine: str(reply.machine) || host }), "ok");
              code.value = "";
            } else if (reply && reply.cancelled) {
              say(msg, t("keyCancelled"), "");
            } else {
              say(msg, str(reply && reply.message), "danger");
            }
            enrol.focus();
          },
          function (err) {
            wait(false);
            say(msg, failed(err), "danger");
          }
        );
      }
      enrol.addEventListener("click", run);
      // Enter in its fields enrols; it does not save the session.
      for (const node of [code, keyName]) {
        node.addEventListener("keydown", function (e) {
          if (e.key !== "Enter") return;
          e.preventDefault();
          run();
        });
      }
      return { part: el("div", { class: "enrol" }, [open, fields]) };
    }

    function sizeOk(text) {
      const n = Number(String(text).trim());
      return Number.isInteger(n) && n >= 200 && n <= 16384;
    }
  }

  // ----- key enrolment ----------------------------------------------------

  function keyDialog(args) {
    const id = str(args.id);
    title("keyTitle");
    root.classList.add("key");
    return Promise.all([
      id ? Pellora.call("session.get", { id: id }) : Promise.reject(new Error(t("keyNoSession"))),
      Pellora.call("fido.available").catch(function () { return { ok: true }; }),
      Pellora.call("user.name").catch(function () { return ""; }),
      Pellora.call("machine.name").catch(function () { return ""; }),
    ]).then(function (r) {
      const s = r[0] || {};
      const fido = r[1] || {};
      const code = input("text", "", { autocomplete: "off", autofocus: true, class: "mono" });
      const keyName = input("text", str(r[2]) && str(r[3]) ? t("keyDefaultName", { user: str(r[2]), machine: str(r[3]) }) : str(r[2]));
      const thumb = thumbprintInput(s.gateThumbprint);
      const msg = message();
      const enrol = button("keyEnrol", "primary");
      const closeButton = button("close", "", function () { close(done ? { enrolled: true } : null); });
      let done = false;
      const gateName = str(s.gateHost) || str(s.host);
      put(
        heading("keyTitle"),
        para(t("keyIntro", { name: str(s.label) || gateName })),
        fido.ok === false ? para(t("keyNoFido", { detail: str(fido.detail) }), "warning") : null,
        field("keyCode", code),
        field("keyName", keyName, "keyNameHint"),
        field("keyThumbprint", thumb, "fieldThumbprintHint"),
        msg,
        buttons([closeButton, enrol])
      );
      onSubmit(function () {
        if (done) return close({ enrolled: true });
        if (!code.value.trim()) {
          say(msg, t("errorCode"), "danger");
          return code.focus();
        }
        const print = bareThumbprint(thumb.value);
        if (print && !/^[0-9A-F]{64}$/.test(print)) {
          say(msg, t("errorThumbprint"), "danger");
          return thumb.focus();
        }
        say(msg, t("keyWorking"), "accent");
        enrol.disabled = true;
        closeButton.disabled = true;
        Pellora.call("enroll.run", { id: id, code: code.value.trim(), label: keyName.value.trim(), thumbprint: print }).then(
          function (reply) {
            enrol.disabled = false;
            closeButton.disabled = false;
            if (reply && reply.ok) {
              done = true;
              say(msg, str(reply.message), "ok");
              enrol.textContent = t("close");
              enrol.dataset.i18n = "close";
              closeButton.hidden = true;
              enrol.focus();
            } else if (reply && reply.cancelled) {
              say(msg, str(reply.message) || t("keyCancelled"), "");
            } else {
              say(msg, str(reply && reply.message), "danger");
            }
          },
          function (err) {
            enrol.disabled = false;
            closeButton.disabled = false;
            say(msg, failed(err), "danger");
          }
        );
      });
      focusFirst();
    }, function (err) {
      put(heading("keyTitle"), para(failed(err) || t("keyNoSession"), "message tone-danger"), buttons([button("close", "primary")]));
      onSubmit(function () { close(null); });
    });
  }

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
      info = r[1] || {};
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
        const titleKey = lockChangeTitle(action, str(lock && lock.method));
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
      info = r || {};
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

  // ----- history ----------------------------------------------------------

  function endText(end) {
    switch (str(end)) {
      case "closed": return t("endClosed");
      case "error": return t("endError");
      case "ended":
      case "": return t("endEnded");
      default: return str(end);
    }
  }

  function historyDialog(args) {
    root.classList.add("history");
    title("historyTitle");
    const load = str(args.id) ? Pellora.call("help.get", { id: str(args.id) }) : Promise.resolve({ name: "", code: "", visits: [] });
    return load.then(function (client) {
      const visits = (Array.isArray(client.visits) ? client.visits : []).slice().reverse();
      const total = visits.reduce(function (sum, v) { return sum + (Number(v.seconds) || 0); }, 0);
      const table = el("table", {}, [
        el("thead", {}, [el("tr", {}, ["colStart", "colLength", "colCode", "colEnd"].map(function (k) { return el("th", { text: t(k), i18n: k, attrs: { scope: "col" } }); }))]),
        el("tbody", {}, visits.map(function (v) {
          return el("tr", {}, [
            el("td", { text: Number(v.start) > 0 ? I18n.dateTime(v.start) : "" }),
            el("td", { class: "num", text: I18n.duration(Number(v.seconds) || 0) }),
            el("td", { class: "mono", text: UI.groupCode(v.code) }),
            el("td", { text: endText(v.end) }),
          ]);
        })),
      ]);
      put(
        heading("historyTitle"),
        str(client.code) ? para(t("historyIntro", { name: str(client.name) || UI.groupCode(client.code), code: UI.groupCode(client.code) }), "subtitle") : null,
        visits.length ? el("div", { class: "scroll table" }, [table]) : para(t("historyEmpty"), "empty-text"),
        visits.length ? para(t("historySummary", { n: visits.length, total: I18n.duration(total) }), "summary") : null,
        buttons([button("close", "primary")])
      );
      onSubmit(function () { close(null); });
      root.querySelector("button.primary").focus();
    }, function (err) {
      put(heading("historyTitle"), para(failed(err), "message tone-danger"), buttons([button("close", "primary")]));
      onSubmit(function () { close(null); });
    });
  }

  // ----- remote-help client -----------------------------------------------

  function contactDialog(args) {
    const id = str(args.id);
    root.classList.add("contact");
    title(id ? "editClientTitle" : "newClientTitle");
    const load = id ? Pellora.call("help.get", { id: id }) : Promise.resolve({ name: "", code: "", notes: "" });
    return load.then(function (c) {
      const nameInput = input("text", c.name, { autofocus: true });
      const code = input("text", UI.groupCode(c.code), { inputmode: "numeric", class: "mono", maxlength: "15" });
      const notes = el("textarea", { attrs: { rows: "4" } });
      notes.value = str(c.notes);
      const msg = message();
      put(
        heading(id ? "editClientTitle" : "newClientTitle"),
        field("fieldClientName", nameInput),
        field("fieldClientCode", code, "fieldClientCodeHint"),
        field("fieldNotes", notes),
        msg,
        buttons([button("cancel", "", function () { close(null); }), button("save", "primary")])
      );
      onSubmit(function () {
        const digits = code.value.replace(/[\s-]/g, "");
        if (!/^[0-9]{9}$/.test(digits)) {
          say(msg, t("errorClientCode"), "danger");
          return code.focus();
        }
        const contact = { name: nameInput.value.trim(), code: digits, notes: notes.value };
        if (id) contact.id = id;
        Pellora.call("help.save", { contact: contact }).then(
          function (savedId) { close({ id: str(savedId) }); },
          function (err) { say(msg, failed(err), "danger"); }
        );
      });
      focusFirst();
    }, function (err) {
      put(heading("editClientTitle"), para(failed(err), "message tone-danger"), buttons([button("close", "primary")]));
      onSubmit(function () { close(null); });
    });
  }

  function unknownDialog() {
    put(para(t("unknownDialog")), buttons([button("close", "primary")]));
    onSubmit(function () { close(null); });
  }

  // ----- start ------------------------------------------------------------

  const DIALOGS = {
    lock: lockDialog,
    "lock-change": lockChangeDialog,
    prompt: promptDialog,
    "totp-enroll": totpDialog,
    edit: editDialog,
    key: keyDialog,
    settings: settingsDialog,
    about: aboutDialog,
    history: historyDialog,
    contact: contactDialog,
  };

  UI.followTheme();
  document.body.dataset.dialog = name;
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape" && !e.defaultPrevented) {
      e.preventDefault();
      onCancel();
    }
  });
  // The lock dialog's Escape quits like its Quit button; every other dialog
  // is cancelled.
  Promise.all([Pellora.call("dialog.args"), Pellora.call("app.init").catch(function () { return {}; })]).then(function (r) {
    const args = r[0] && typeof r[0] === "object" ? r[0] : {};
    info = r[1] || {};
    I18n.setLanguage(I18n.pick(info.language, info.systemLanguage));
    const build = Object.prototype.hasOwnProperty.call(DIALOGS, name) ? DIALOGS[name] : unknownDialog;
    return build(args);
  }).catch(function (err) {
    console.error(err);
  }).then(function () {
    // Drawn: tests and the documentation tour wait for this.
    document.body.dataset.ready = "true";
    return Pellora.call("app.ready").catch(function () {});
  });
})();
