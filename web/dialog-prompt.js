// The questions a running flow asks:
//   prompt       a PIN, password or one-time code
//   totp-enroll  setting up an authenticator app (QR code, key, first code)
"use strict";
(function () {
  const { el, str } = UI;
  const t = I18n.t;
  const { root, put, close, setTitle, input, button, buttons, message, say, onSubmit } = Form;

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

  Dialogs.prompt = promptDialog;
  Dialogs["totp-enroll"] = totpDialog;
})();
