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
    fitHeight, focusFirst, failed, setCancel } = Form;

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
    setCancel(function () {
      if (keyWait) cancelKeyWait();
      else if (resetting) showUnlock();
      else close(null);
    });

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
            setCancel(function () { close({ unlocked: true }); });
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
      setCancel(function () {
        if (keyWait) Pellora.call("lock.cancel").catch(function () {});
        else if (!busy) close(null);
      });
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

  Lock.titleKey = lockChangeTitle;
  Dialogs.lock = lockDialog;
  Dialogs["lock-change"] = lockChangeDialog;
})();
