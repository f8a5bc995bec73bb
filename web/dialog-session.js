// A saved session's dialogs:
//   edit   the session editor (with the key enrolment of a new session)
//   key    enrolling a security key with a saved session's gate
"use strict";
(function () {
  const { el, str } = UI;
  const t = I18n.t;
  const { root, put, close, title, heading, para, field, input, check, button, buttons, message, say, onSubmit,
    focusFirst, validPort, bareThumbprint, groupThumbprint, thumbprintInput, failed, keyWait } = Form;

  // ----- session editor ---------------------------------------------------

  const NEW_SESSION = {
    label: "", host: "", rdpPort: 3389, username: "", domain: "", fidoRequired: true, gateHost: "", gatePort: 7440,
    gateThumbprint: "", autoUpdateGate: false, protocol: "rdp", sshPort: 22, sshKey: "", sshArgs: "", streamBias: 50,
    streamAuto: true, streamAudio: true, streamMicrophone: false, streamCaptureMouse: false, fullscreen: true,
    useAllMonitors: false, screenWidth: 1920, screenHeight: 1080, playSound: true, redirectMicrophone: false,
    redirectClipboard: true, redirectDrives: false, redirectPrinters: false, redirectSmartcards: true, notes: "",
    passwordSet: false, password: "none", keyring: true, keyringLocked: false,
  };

  // What the editor says of the saved password: a keyring that is locked or
  // could not read it is said as such, never as "not saved".
  function passwordHintKey(s) {
    if (s.keyringLocked) return "passwordKeyringLocked";
    if (!s.keyring) return "passwordNoKeyring";
    if (s.password === "unreadable") return "passwordUnreadable";
    return s.passwordSet ? "passwordKeep" : "passwordNone";
  }

  // The editor's inputs, filled from the session.
  function editorInputs(s) {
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
      notes: el("textarea", { attrs: { rows: "3", "aria-label": t("fieldNotes") } }),
    };
    f.protocol.value = ["rdp", "stream", "console"].indexOf(s.protocol) >= 0 ? s.protocol : "rdp";
    f.notes.value = str(s.notes);
    // A locked keyring takes no password, and one it keeps must not be
    // written over unread.
    if (!s.keyring || s.keyringLocked) f.password.disabled = true;
    return f;
  }

  function section(name, legendKey, children) {
    return el("fieldset", { class: "section", data: { section: name } }, [el("legend", { text: t(legendKey), i18n: legendKey })].concat(children));
  }

  // Asks the gate the fields name for its hello; fills an empty thumbprint.
  function checkGateButton(f, gateMsg) {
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
    return checkGate;
  }

  function sizeOk(text) {
    const n = Number(String(text).trim());
    return Number.isInteger(n) && n >= 200 && n <= 16384;
  }

  // The first field the save refuses, as [message key, input], or null.
  function editorProblem(f) {
    const thumb = bareThumbprint(f.gateThumbprint.value);
    if (!f.host.value.trim()) return ["errorHost", f.host];
    for (const port of [f.rdpPort, f.sshPort, f.gatePort]) if (!validPort(port.value)) return ["errorPort", port];
    if (thumb && !/^[0-9A-F]{64}$/.test(thumb)) return ["errorThumbprint", f.gateThumbprint];
    if (!sizeOk(f.screenWidth.value) || !sizeOk(f.screenHeight.value)) return ["errorSize", f.screenWidth];
    return null;
  }

  // The session view the save sends (without its id and password).
  function sessionView(f, flags) {
    const view = {
      label: f.label.value.trim(),
      host: f.host.value.trim(),
      protocol: f.protocol.value,
      rdpPort: Number(f.rdpPort.value),
      sshPort: Number(f.sshPort.value),
      username: f.username.value.trim(),
      domain: f.domain.value.trim(),
      gateHost: f.gateHost.value.trim(),
      gatePort: Number(f.gatePort.value),
      gateThumbprint: bareThumbprint(f.gateThumbprint.value),
      screenWidth: Number(f.screenWidth.value),
      screenHeight: Number(f.screenHeight.value),
      sshKey: f.sshKey.value.trim(),
      sshArgs: f.sshArgs.value,
      streamBias: Number(f.streamBias.value),
      notes: f.notes.value,
    };
    for (const key of Object.keys(flags)) view[key] = flags[key].box.checked;
    return view;
  }

  // Enrolling a key with the gate of a session that is being set up (not
  // saved yet): the gate is named by the fields, its certificate is taken
  // as it comes and put into the thumbprint field for the save to pin; a
  // thumbprint the user typed there is kept.
  function gateEnrolment(f) {
    const code = input("text", "", { autocomplete: "off", class: "mono" });
    const keyName = input("text", "", { autocomplete: "off" });
    const msg = message();
    const enrol = button("keyEnrol", "small");
    const key = keyWait("enroll.cancel", "small", function (on) {
      enrol.disabled = on;
      code.disabled = on;
      keyName.disabled = on;
    });
    const fields = el("div", { class: "enrol-fields" }, [
      para(t("editEnrolHint"), "hint"),
      el("div", { class: "cols" }, [field("keyCode", code), field("keyName", keyName, "keyNameHint")]),
      el("div", { class: "row spread" }, [msg, el("div", { class: "row" }, [key.cancel, enrol])]),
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
    // The key is enrolled with the gate (now or before): its certificate
    // goes into an empty thumbprint field; a typed one that differs stays.
    function enrolled(reply, host) {
      const seen = bareThumbprint(reply.thumbprint);
      const typed = bareThumbprint(f.gateThumbprint.value);
      code.value = "";
      if (seen && typed && seen !== typed) return say(msg, t("editEnrolMismatch"), "danger");
      if (seen && !typed) f.gateThumbprint.value = groupThumbprint(seen);
      say(msg, t(reply.alreadyRegistered ? "editEnrolAlready" : "editEnrolDone", { machine: str(reply.machine) || host }), "ok");
    }
    function run() {
      if (key.waiting()) return;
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
      const params = { host: host, port: Number(f.gatePort.value), code: code.value.trim(), label: keyName.value.trim() };
      key.run(t("keyWorking"), msg, function () { return Pellora.call("enroll.gate", params); }).then(
        function (reply) {
          const r = reply || {};
          if (r.ok || (r.alreadyRegistered && str(r.thumbprint))) enrolled(r, host);
          else if (r.cancelled) say(msg, t("keyCancelled"), "");
          else say(msg, str(r.message), "danger");
          enrol.focus();
        },
        function (err) {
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
      const f = editorInputs(s);
      const flags = {};
      const flag = function (key, labelKey) {
        flags[key] = check(labelKey, s[key]);
        return flags[key].row;
      };
      const clear = check("clearPassword", false);
      clear.row.hidden = !s.passwordSet;
      const passwordHint = el("small", { class: "hint", text: t(passwordHintKey(s)) });
      const gateMsg = message();
      const browse = button("browse", "small", function () {
        Pellora.call("file.pick", { title: t("fieldSshKey"), start: "", kind: "" }).then(function (path) {
          if (path) f.sshKey.value = path;
        }, function () {});
      });
      const enrolment = id ? null : gateEnrolment(f);

      const rdpPortField = field("fieldRdpPort", f.rdpPort);
      const sshPortField = field("fieldSshPort", f.sshPort);
      const passwordPart = el("div", { class: "field" }, [
        el("label", { text: t("fieldPassword"), i18n: "fieldPassword", attrs: { for: "password" } }),
        Object.assign(f.password, { id: "password" }),
        passwordHint,
        clear.row,
      ]);
      const screen = section("screen", "sectionScreen", [
        el("div", { class: "cols" }, [flag("fullscreen", "fieldFullscreen"), flag("useAllMonitors", "fieldAllMonitors")]),
        el("div", { class: "cols" }, [field("fieldWidth", f.screenWidth), field("fieldHeight", f.screenHeight)]),
        el("div", { class: "cols three" }, [
          flag("playSound", "fieldSound"), flag("redirectMicrophone", "fieldMicrophone"), flag("redirectClipboard", "fieldClipboard"),
          flag("redirectDrives", "fieldDrives"), flag("redirectPrinters", "fieldPrinters"), flag("redirectSmartcards", "fieldSmartcards"),
        ]),
      ]);
      const stream = section("stream", "sectionStream", [
        field("fieldBias", f.streamBias),
        el("div", { class: "cols" }, [
          flag("streamAuto", "fieldStreamAuto"), flag("streamAudio", "fieldStreamAudio"),
          flag("streamMicrophone", "fieldStreamMic"), flag("streamCaptureMouse", "fieldCaptureMouse"),
        ]),
      ]);
      const ssh = section("ssh", "sectionSsh", [
        el("div", { class: "field" }, [
          el("label", { text: t("fieldSshKey"), i18n: "fieldSshKey", attrs: { for: "ssh-key" } }),
          el("div", { class: "row" }, [Object.assign(f.sshKey, { id: "ssh-key" }), browse]),
        ]),
        field("fieldSshArgs", f.sshArgs),
      ]);
      const gate = section("gate", "sectionGate", [
        flag("fidoRequired", "fieldFido"),
        el("div", { class: "cols wide-first" }, [field("fieldGateHost", f.gateHost, "fieldGateHostHint"), field("fieldGatePort", f.gatePort)]),
        field("fieldThumbprint", f.gateThumbprint, "fieldThumbprintHint"),
        el("div", { class: "row spread" }, [flag("autoUpdateGate", "fieldAutoUpdateGate"), checkGateButton(f, gateMsg)]),
        gateMsg,
        enrolment ? enrolment.part : null,
      ]);
      const msg = message();
      put(
        el("div", { class: "scroll" }, [
          section("general", "sectionGeneral", [
            el("div", { class: "cols" }, [field("fieldLabel", f.label, "fieldLabelHint"), field("fieldProtocol", f.protocol)]),
            el("div", { class: "cols wide-first" }, [field("fieldHost", f.host, "fieldHostHint"), rdpPortField, sshPortField]),
            el("div", { class: "cols" }, [field("fieldUser", f.username), field("fieldDomain", f.domain)]),
            passwordPart,
          ]),
          gate,
          screen,
          stream,
          ssh,
          section("notes", "sectionNotes", [f.notes]),
        ]),
        msg,
        buttons([button("cancel", "", function () { close(null); }), button("save", "primary")])
      );

      // Each kind of session shows its own parts; the gate's only with a key.
      function showParts() {
        const p = f.protocol.value;
        rdpPortField.hidden = p !== "rdp";
        sshPortField.hidden = p !== "console";
        screen.hidden = p !== "rdp";
        stream.hidden = p !== "stream";
        ssh.hidden = p !== "console";
        passwordPart.hidden = p !== "rdp";
        for (const g of [f.gateHost, f.gatePort, f.gateThumbprint]) g.disabled = !flags.fidoRequired.box.checked;
        if (enrolment) enrolment.part.hidden = !flags.fidoRequired.box.checked;
      }
      f.protocol.addEventListener("change", showParts);
      flags.fidoRequired.box.addEventListener("change", showParts);
      showParts();

      onSubmit(function () {
        const problem = editorProblem(f);
        if (problem) {
          say(msg, t(problem[0]), "danger");
          problem[1].focus();
          return;
        }
        const view = sessionView(f, flags);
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

  Dialogs.edit = editDialog;
  Dialogs.key = keyDialog;
})();
