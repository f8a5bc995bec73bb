// A remote-help client's dialogs:
//   history  the client's visits
//   contact  the client's name, code and notes
"use strict";
(function () {
  const { el, str } = UI;
  const t = I18n.t;
  const { root, put, close, title, heading, para, field, input, button, buttons, message, say, onSubmit,
    focusFirst, failed } = Form;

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

  Dialogs.history = historyDialog;
  Dialogs.contact = contactDialog;
})();
