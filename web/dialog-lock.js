// The entry lock's dialogs:
//   lock         the lock window at start (password, key, the reset, the wait
//                between tries)
//   lock-change  setting or changing the master password, binding a key,
//                taking the lock off
"use strict";
// The title of a lock change, for the settings dialog that opens it.
const Lock = {};
(function () {
  const { el, str } = UI;
  const t = I18n.t;
  const { root, put, close, title, heading, para, field, input, button, buttons, message, say, onSubmit,
    fitHeight, focusFirst, failed, setCancel, keyWait } = Form;

  // ----- lock -------------------------------------------------------------

  // The lock window's nodes: the unlock part (the intro, a damaged file, the
  // password), the reset's part and the buttons of both.
  function lockView(lockInfo, method) {
    const v = { method: method, damaged: lockInfo.damaged === true, resetting: false, resetDone: false };
    v.password = input("password", "", { autocomplete: "current-password", "aria-label": t("lockPassword") });
    v.msg = message();
    v.unlockButton = button("unlock", "primary");
    v.keyButton = button("useKey", method === "password" ? "" : "primary");
    v.key = keyWait("lock.cancel", "", function (on) {
      v.keyButton.disabled = on;
      v.resetButton.disabled = on;
    });
    // The way out of any lock: a forgotten password, a lost key, a damaged file.
    v.resetButton = button("reset", "danger-text");
    const quitButton = button("quit", "", function () { close(null); });
    const intro =
      method === "password"
        ? para(t("lockPasswordIntro"))
        : method === "key"
          ? para(str(lockInfo.keyLabel) ? t("lockKeyIntro", { label: str(lockInfo.keyLabel) }) : t("lockKeyIntroNoLabel"))
          : para("");
    v.damagedText = para(t("lockDamaged"), "warning");
    v.forgotText = para(t("forgotLockHint"), "hint");
    v.unlockPart = el("div", { class: "unlock-part" }, [
      intro,
      v.damagedText,
      method === "password" ? field("lockPassword", v.password) : null,
      v.forgotText,
    ]);
    // The reset's own part: what it wipes and the word that confirms it.
    v.yes = input("text", "", { autocomplete: "off" });
    v.resetNow = button("resetNow", "danger", null, { type: "submit" });
    v.resetBack = button("cancel", "");
    v.resetPart = el("div", { class: "reset-part" }, [para(t("resetWarning"), "warning"), field("typeYesPrompt", v.yes)]);
    v.resetPart.hidden = true;
    v.resetNow.hidden = true;
    v.resetBack.hidden = true;
    put(
      el("div", { class: "lock-head" }, [el("div", { class: "lock-icon", attrs: { "aria-hidden": "true" } }), heading("lockTitle")]),
      v.unlockPart,
      v.resetPart,
      v.msg,
      buttons([v.resetButton, el("span", { class: "spacer" }), quitButton, v.resetBack, v.key.cancel, v.resetNow,
        method === "key" ? v.keyButton : null, method === "password" ? v.unlockButton : null])
    );
    v.showDamaged = function () {
      v.damagedText.hidden = !v.damaged;
      v.forgotText.hidden = v.damaged || (method !== "password" && method !== "key");
    };
    v.focusUnlock = function () {
      if (method === "password") v.password.focus();
      else if (method === "key") v.keyButton.focus();
      else v.resetButton.focus();
    };
    v.showDamaged();
    fitHeight();
    return v;
  }

  // The master password: its answer, and the wait between tries counted down.
  function passwordUnlock(v) {
    let waitTimer = 0;
    function countdown(seconds) {
      clearInterval(waitTimer);
      let left = Math.max(0, Math.round(Number(seconds) || 0));
      const tick = function () {
        if (left <= 0) {
          clearInterval(waitTimer);
          say(v.msg, "");
          v.password.disabled = false;
          v.unlockButton.disabled = false;
          root.dataset.wait = "0";
          v.password.focus();
          return;
        }
        if (!v.resetting) say(v.msg, t("waitCountdown", { time: I18n.duration(left) }), "warn");
        root.dataset.wait = String(left);
        --left;
      };
      v.password.disabled = true;
      v.unlockButton.disabled = true;
      tick();
      waitTimer = setInterval(tick, 1000);
    }
    function submit() {
      if (v.method !== "password" || v.unlockButton.disabled) return;
      const secret = v.password.value;
      v.password.value = "";
      v.unlockButton.disabled = true;
      Pellora.call("lock.unlock", { password: secret }).then(
        function (r) {
          v.unlockButton.disabled = false;
          const result = r && r.result;
          if (result === "ok") return close({ unlocked: true });
          if (result === "wait") return countdown(r.wait);
          say(v.msg, result === "notSet" ? t("notSet") : t("wrongPassword"), "danger");
          v.password.focus();
          if (r && Number(r.wait) > 0) countdown(r.wait);
        },
        function (err) {
          v.unlockButton.disabled = false;
          say(v.msg, failed(err), "danger");
        }
      );
    }
    return { countdown: countdown, submit: submit };
  }

  // A touch of the bound key; a damaged file learnt on the way leaves only
  // the reset.
  function keyUnlock(v) {
    v.key.run(t("touchKey"), v.msg, function () { return Pellora.call("lock.unlockKey"); }).then(
      function (r) {
        if (r && r.ok) return close({ unlocked: true });
        if (r && r.damaged) {
          v.damaged = true;
          v.showDamaged();
        }
        if (r && r.cancelled) say(v.msg, t("keyCancelled"), "");
        else say(v.msg, r && str(r.message) ? str(r.message) : t("keyFailed"), "danger");
        v.keyButton.focus();
      },
      function (err) {
        say(v.msg, failed(err), "danger");
      }
    );
  }

  // The reset: its part in place of the unlock's, the word "yes" (in every
  // language), and what the keyring could not let go.
  function lockReset(v) {
    function show(on) {
      v.resetting = on;
      v.unlockPart.hidden = on;
      v.resetPart.hidden = !on;
      v.resetButton.hidden = on;
      v.resetNow.hidden = !on;
      v.resetBack.hidden = !on;
      v.keyButton.hidden = on;
      v.unlockButton.hidden = on;
      say(v.msg, "");
      fitHeight();
    }
    function back() {
      show(false);
      v.focusUnlock();
    }
    function ask() {
      show(true);
      v.yes.value = "";
      v.yes.focus();
    }
    function busy(on) {
      v.resetNow.disabled = on;
      v.resetBack.disabled = on;
    }
    // Done, but the keyring kept its entries: said before the program opens.
    function doneWithKeyringLeft() {
      say(v.msg, t("lockResetNotice") + " " + t("keyringUnreachable"), "warn");
      v.resetPart.hidden = true;
      v.resetBack.hidden = true;
      const ok = button("ok", "primary", null, { type: "submit" });
      v.resetNow.replaceWith(ok);
      v.resetDone = true;
      setCancel(function () { close({ unlocked: true }); });
      fitHeight();
      ok.focus();
    }
    function submit() {
      if (v.resetNow.disabled) return;
      if (v.yes.value.trim().toLowerCase() !== "yes") {
        say(v.msg, t("typeYesPrompt"), "danger");
        return v.yes.focus();
      }
      busy(true);
      Pellora.call("lock.reset").then(
        function (r) {
          if (r && r.ok) return r.keyringLeft ? doneWithKeyringLeft() : close({ unlocked: true });
          busy(false);
          say(v.msg, r && str(r.error) ? str(r.error) : t("resetFailed"), "danger");
        },
        function (err) {
          busy(false);
          say(v.msg, failed(err), "danger");
        }
      );
    }
    return { ask: ask, back: back, submit: submit };
  }

  // The lock window at start: the password or the key, the reset, the wait
  // between tries.
  function lockDialog(args) {
    const lockInfo = args && typeof args.info === "object" && args.info ? args.info : {};
    const method = str(lockInfo.method);
    title("lockTitle");
    root.classList.add("lock");
    const v = lockView(lockInfo, method);
    const unlock = passwordUnlock(v);
    const reset = lockReset(v);
    v.keyButton.addEventListener("click", function () { keyUnlock(v); });
    v.resetButton.addEventListener("click", reset.ask);
    v.resetBack.addEventListener("click", reset.back);
    // Escape leaves the reset's part, else quits like the Quit button (a
    // wait for the key ends first).
    setCancel(function () {
      if (v.resetting) reset.back();
      else close(null);
    });
    onSubmit(function () {
      if (v.resetDone) return close({ unlocked: true });
      if (v.resetting) return reset.submit();
      unlock.submit();
    });
    Pellora.call("lock.state").then(function (s) {
      if (s && Number(s.wait) > 0 && method === "password") unlock.countdown(s.wait);
    }, function () {});
    v.focusUnlock();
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

  // The lock change's nodes and its busy state: the present lock's password
  // (or a note on its key), the new password or the key's label, the buttons.
  function lockChangeView(action, method, lock, minLength, titleKey) {
    const c = { action: action, method: method, minLength: minLength, busy: false };
    c.current = input("password", "", { autocomplete: "current-password" });
    c.fresh = input("password", "", { autocomplete: "new-password" });
    c.repeat = input("password", "", { autocomplete: "new-password" });
    c.label = input("text", "", { autocomplete: "off", maxlength: "64" });
    c.msg = message();
    const introKey = action === "password" ? "lockSetIntro" : action === "key" ? "lockBindIntro" : method === "password" ? "lockRemovePasswordIntro" : "lockRemoveKeyIntro";
    const keyNote = method === "key" ? para(str(lock.keyLabel) ? t("lockConfirmKey", { label: str(lock.keyLabel) }) : t("lockConfirmKeyNoLabel"), "hint") : null;
    const submitKey = action === "password" ? (method === "password" ? "lockChangeButton" : "lockSetButton") : action === "key" ? "lockBindButton" : "lockRemoveButton";
    c.submit = button(submitKey, action === "remove" ? "danger" : "primary", null, { type: "submit" });
    c.cancel = button("cancel", "", function () { close(null); });
    // While a key waits its own Cancel stands in for the dialog's.
    c.key = keyWait("lock.cancel", "", function (on) { c.cancel.hidden = on; });
    put(
      heading(titleKey),
      para(t(introKey)),
      method === "password" ? field("lockCurrentPassword", c.current) : null,
      keyNote,
      action === "password" ? field("lockNewPassword", c.fresh, "lockMinLength", { n: minLength }) : null,
      action === "password" ? field("lockRepeatPassword", c.repeat) : null,
      action === "key" ? field("lockKeyLabel", c.label, "lockKeyLabelHint") : null,
      c.msg,
      buttons([c.cancel, c.key.cancel, c.submit])
    );
    c.working = function (on) {
      c.busy = on;
      c.submit.disabled = on;
      for (const node of [c.current, c.fresh, c.repeat, c.label]) node.disabled = on;
    };
    c.stop = function (text, focus) {
      c.working(false);
      say(c.msg, text, "danger");
      (focus || c.submit).focus();
    };
    return c;
  }

  function keyText(reply, fallbackKey) {
    if (reply && reply.cancelled) return t("keyCancelled");
    return reply && str(reply.message) ? str(reply.message) : t(fallbackKey);
  }

  // Resolves true once the present lock is confirmed (at once without a
  // lock); false after it told the user why not.
  function confirmLock(c, secret) {
    if (c.method === "password") {
      say(c.msg, t("lockChecking"), "accent");
      return Pellora.call("lock.unlock", { password: secret }).then(function (u) {
        const result = u && u.result;
        if (result === "ok") return true;
        if (result === "wait") c.stop(t("waitCountdown", { time: I18n.duration(Number(u.wait) || 0) }), c.current);
        else c.stop(result === "notSet" ? t("notSet") : t("wrongPassword"), c.current);
        c.current.select();
        return false;
      });
    }
    if (c.method === "key") {
      return c.key.run(t("lockTouchPresentKey"), c.msg, function () { return Pellora.call("lock.unlockKey"); }).then(function (u) {
        if (u && u.ok) return true;
        c.stop(keyText(u, "keyFailed"));
        return false;
      });
    }
    return Promise.resolve(true);
  }

  // The change itself, once the present lock is confirmed.
  function changeLock(c) {
    if (c.action === "password") {
      const secret = c.fresh.value;
      c.fresh.value = "";
      c.repeat.value = "";
      say(c.msg, t("lockSaving"), "accent");
      return Pellora.call("lock.setPassword", { password: secret });
    }
    if (c.action === "remove") {
      say(c.msg, t("lockSaving"), "accent");
      return Pellora.call("lock.remove");
    }
    const label = c.label.value.trim();
    return c.key.run(t("lockTouchNewKey"), c.msg, function () { return Pellora.call("lock.bindKey", { label: label }); });
  }

  // The first field the change refuses, as [message, input], or null.
  function lockChangeProblem(c) {
    if (c.method === "password" && !c.current.value) return [t("errorCurrentPassword"), c.current];
    if (c.action !== "password") return null;
    if (Array.from(c.fresh.value).length < c.minLength) return [t("errorPasswordShort", { n: c.minLength }), c.fresh];
    if (c.fresh.value !== c.repeat.value) {
      c.repeat.value = "";
      return [t("errorPasswordsDiffer"), c.repeat];
    }
    return null;
  }

  function submitLockChange(c) {
    if (c.busy) return;
    const problem = lockChangeProblem(c);
    if (problem) {
      say(c.msg, problem[0], "danger");
      return problem[1].focus();
    }
    c.working(true);
    const secret = c.current.value;
    c.current.value = "";
    confirmLock(c, secret).then(function (confirmed) {
      if (!confirmed) return;
      return changeLock(c).then(function (reply) {
        if (reply && reply.ok) return close({ changed: c.action });
        if (c.action === "key") return c.stop(keyText(reply, "lockBindFailed"));
        c.stop(lockRefusal(reply && reply.error, c.minLength), c.action === "password" ? c.fresh : c.submit);
      });
    }).catch(function (err) {
      c.stop(lockRefusal(failed(err), c.minLength), c.method === "password" ? c.current : c.submit);
    });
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
      const c = lockChangeView(action, method, lock, minLength, titleKey);
      // Escape while a key waits ends the wait (Form), else the dialog.
      setCancel(function () {
        if (!c.busy) close(null);
      });
      onSubmit(function () { submitLockChange(c); });
      focusFirst();
      // Nothing to type: a removal starts on Cancel, any other change on its button.
      if (!root.contains(document.activeElement)) (action === "remove" ? c.cancel : c.submit).focus();
    }, function (err) {
      put(heading("settingsLock"), para(failed(err), "message tone-danger"), buttons([button("close", "primary")]));
      onSubmit(function () { close(null); });
    });
  }

  Lock.titleKey = lockChangeTitle;
  Dialogs.lock = lockDialog;
  Dialogs["lock-change"] = lockChangeDialog;
})();
