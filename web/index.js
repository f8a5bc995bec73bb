// The main page: three tabs (desktops, SSH consoles, remote help) with a
// tile per saved session or help client, the status line, and the program's
// events and menu commands.
"use strict";
(function () {
  const { el, $, str } = UI;
  const t = I18n.t;

  // The tabs and what differs between them: their texts, what a tile's
  // button does, the kind of session a new one is, whether they hold
  // remote-help clients, and whether a session there also opens a console.
  const TABS = [
    { name: "tabDesktops", add: "addDesktop", empty: "emptyDesktops", emptyText: "emptyDesktopsText", count: "countDesktops",
      action: "connect", protocol: "rdp", help: false, console: true },
    { name: "tabConsoles", add: "addConsole", empty: "emptyConsoles", emptyText: "emptyConsolesText", count: "countConsoles",
      action: "openConsole", protocol: "console", help: false, console: false },
    { name: "tabHelp", add: "addClient", empty: "emptyHelp", emptyText: "emptyHelpText", count: "countClients",
      action: "helpConnect", protocol: "", help: true, console: false },
  ];
  const state = {
    info: {},
    sessions: [],
    clients: [],
    tab: 0,
    filter: "",
    selected: ["", "", ""],
    tiles: new Map(), // id -> tile state ("connecting", ...)
    renaming: "",
    ready: false,
  };
  let statusTimer = 0;

  // ----- data -------------------------------------------------------------

  function isConsole(s) {
    return s.protocol === "console";
  }

  function current() {
    return TABS[state.tab];
  }

  function itemsOf(tab) {
    if (TABS[tab].help) return state.clients;
    return state.sessions.filter(function (s) {
      return isConsole(s) === (TABS[tab].protocol === "console");
    });
  }

  function matches(item) {
    const f = state.filter.trim().toLocaleLowerCase(I18n.lang());
    if (!f) return true;
    const fields =
      current().help
        ? [item.name, item.code, UI.groupCode(item.code), item.notes]
        : [item.label, item.host, item.username, item.gateHost, item.notes];
    return fields.some(function (v) {
      return str(v).toLocaleLowerCase(I18n.lang()).indexOf(f) >= 0;
    });
  }

  function visibleItems() {
    return itemsOf(state.tab).filter(matches);
  }

  function nameOf(item) {
    if (current().help || item.visits !== undefined) return str(item.name) || UI.groupCode(item.code) || t("unnamed");
    return str(item.label) || str(item.host) || t("unnamed");
  }

  function findItem(id) {
    return (
      state.sessions.find(function (s) { return s.id === id; }) ||
      state.clients.find(function (c) { return c.id === id; }) ||
      null
    );
  }

  function loadSessions() {
    return Pellora.call("sessions.list").then(function (list) {
      state.sessions = Array.isArray(list) ? list : [];
      render();
    }, showFailure);
  }

  function loadClients() {
    return Pellora.call("help.list").then(function (list) {
      state.clients = Array.isArray(list) ? list : [];
      render();
    }, showFailure);
  }

  // ----- status line ------------------------------------------------------

  function setStatus(text, tone, autoClear) {
    const line = $("status");
    // The download button belongs to the update notice alone.
    UI.show("update-download", false);
    line.textContent = str(text);
    line.className = tone ? "tone-" + tone : "";
    clearTimeout(statusTimer);
    if (autoClear) {
      statusTimer = setTimeout(function () {
        line.textContent = "";
        line.className = "";
      }, 6000);
    }
  }

  function showFailure(err) {
    setStatus(err && err.message ? err.message : str(err), "danger", true);
  }

  // ----- rendering --------------------------------------------------------

  // The first letters of the first two words that begin with a letter; ""
  // when there is none (a nameless help client's code, an IP address).
  function initials(name) {
    const words = str(name).trim().split(/\s+/).filter(function (w) { return /^\p{L}/u.test(w); });
    const letters = words.slice(0, 2).map(function (w) { return Array.from(w)[0]; });
    return letters.join("").toLocaleUpperCase(I18n.lang());
  }

  // One of twelve colours, the same for a session every time (FNV-1a).
  function hue(text) {
    let h = 0x811c9dc5;
    for (const ch of str(text)) h = Math.imul(h ^ ch.charCodeAt(0), 0x01000193) >>> 0;
    return h % 12;
  }

  // Initials on a colour of the item's own, or a neutral figure of a person
  // (help client) or a screen (session) when the name has no letters.
  function placeholder(item) {
    const letters = initials(item.visits !== undefined ? item.name : nameOf(item));
    const mark = letters
      ? el("span", { class: "initials", text: letters, attrs: { translate: "no" } })
      : el("span", { class: "glyph " + (item.visits !== undefined ? "person" : "screen"), attrs: { "aria-hidden": "true" } });
    return el("div", { class: "placeholder", data: { hue: String(hue(item.id + nameOf(item))) }, attrs: { "aria-hidden": "true" } }, [mark]);
  }

  function thumbOf(item, overlay) {
    const box = el("div", { class: "thumb" }, overlay);
    if (typeof item.thumb === "string" && item.thumb.indexOf("pellora://data/") === 0) {
      const img = el("img", { attrs: { alt: "", src: item.thumb, draggable: "false" } });
      img.addEventListener("error", function () {
        img.replaceWith(placeholder(item));
      });
      box.prepend(img);
    } else {
      box.prepend(placeholder(item));
    }
    return box;
  }

  function protocolName(s) {
    if (s.protocol === "stream") return t("protoStream");
    if (s.protocol === "console") return t("protoSsh");
    return t("protoRdp");
  }

  function addressOf(s) {
    const host = str(s.host);
    const port = s.protocol === "console" ? s.sshPort : s.rdpPort;
    const defaultPort = s.protocol === "console" ? 22 : 3389;
    const where = port && port !== defaultPort && s.protocol !== "stream" ? t("hostPort", { host: host, port: String(port) }) : host;
    const user = str(s.username) ? (str(s.domain) ? str(s.domain) + "\\" + str(s.username) : str(s.username)) : "";
    return user ? t("userAtHost", { user: user, host: where }) : where;
  }

  function stateText(tileState) {
    switch (tileState) {
      case "authorising": return t("stateAuthorising");
      case "connecting": return t("stateConnecting");
      case "connected": return t("stateConnected");
      case "failed": return t("stateFailed");
      default: return "";
    }
  }

  function sessionMeta(s) {
    if (s.lastConnectedAt > 0) return t("lastConnected", { when: I18n.relative(s.lastConnectedAt) });
    return t("neverConnected");
  }

  function clientMeta(c) {
    const visits = Array.isArray(c.visits) ? c.visits : [];
    if (!visits.length) return t("noVisits");
    const last = visits[visits.length - 1];
    return t("visitsSummary", { n: visits.length, when: I18n.relative(last.start) });
  }

  function tileFor(item, index) {
    const id = str(item.id);
    const isHelp = current().help;
    const tileState = state.tiles.get(id) || "idle";
    const selected = state.selected[state.tab] === id;

    const title =
      state.renaming === id
        ? renameField(item)
        : el("div", { class: "title", text: nameOf(item), attrs: { title: nameOf(item), translate: "no" } });

    const badges = el("div", { class: "badges" });
    if (!isHelp) {
      badges.appendChild(el("span", { class: "badge proto", text: protocolName(item) }));
      if (item.fidoRequired) badges.appendChild(el("span", { class: "badge key", text: t("badgeKey"), attrs: { title: t("badgeKeyTitle") } }));
    }
    const stateBadge =
      tileState !== "idle" && stateText(tileState)
        ? el("span", { class: "badge state state-" + tileState, text: stateText(tileState), attrs: { role: "status" } })
        : null;

    const sub = isHelp
      ? el("div", { class: "sub code", text: UI.groupCode(item.code) || t("noCode"), attrs: { translate: item.code ? "no" : null } })
      : el("div", { class: "sub", text: addressOf(item), attrs: { title: addressOf(item), translate: "no" } });
    const meta = el("div", { class: "meta", text: isHelp ? clientMeta(item) : sessionMeta(item) });

    // The buttons of a tile name their session: a screen reader reads them
    // apart from the tile.
    const action = t(current().action);
    const primary = el("button", {
      class: "primary connect",
      text: action,
      attrs: { type: "button", tabindex: "-1", "aria-label": action + " " + nameOf(item) },
    });
    primary.addEventListener("click", function (e) {
      e.stopPropagation();
      select(id, false);
      connect(item);
    });
    const more = el("button", {
      class: "more",
      text: "\u22EF",
      attrs: { type: "button", tabindex: "-1", title: t("moreActions"), "aria-label": t("moreActionsFor", { name: nameOf(item) }) },
    });
    more.addEventListener("click", function (e) {
      e.stopPropagation();
      select(id, false);
      const r = more.getBoundingClientRect();
      openMenu(item, r.left, r.bottom + 2);
    });

    const body = el("div", { class: "body" }, [
      el("div", { class: "head" }, [title]),
      sub,
      meta,
    ]);
    if (str(item.notes)) body.appendChild(el("div", { class: "notes", text: str(item.notes), attrs: { translate: "no" } }));

    const tile = el(
      "article",
      {
        class: "tile state-" + tileState + (selected ? " selected" : ""),
        attrs: {
          role: "listitem",
          "aria-label": nameOf(item),
          tabindex: selected || (index === 0 && !state.selected[state.tab]) ? "0" : "-1",
          "aria-selected": selected ? "true" : "false",
        },
        data: { id: id },
      },
      [thumbOf(item, [badges, stateBadge]), body, el("div", { class: "actions" }, [primary, more])]
    );
    tile.addEventListener("click", function () { select(id, true); });
    tile.addEventListener("focus", function () {
      if (state.selected[state.tab] !== id) select(id, false);
    });
    tile.addEventListener("dblclick", function (e) {
      if (e.target.closest("input")) return;
      connect(item);
    });
    tile.addEventListener("contextmenu", function (e) {
      e.preventDefault();
      select(id, true);
      openMenu(item, e.clientX, e.clientY);
    });
    return tile;
  }

  function renderTabs() {
    for (let i = 0; i < TABS.length; ++i) {
      const tab = $("tab-" + i);
      const on = i === state.tab;
      tab.setAttribute("aria-selected", on ? "true" : "false");
      tab.tabIndex = on ? 0 : -1;
      tab.classList.toggle("active", on);
      const count = itemsOf(i).length;
      tab.dataset.count = String(count);
      // The count is drawn by CSS; the name says it apart from the word.
      tab.setAttribute("aria-label", t(TABS[i].name) + ", " + count);
    }
    const addKey = current().add;
    $("add").textContent = t(addKey);
    $("empty-add").textContent = t(addKey);
  }

  function render() {
    I18n.apply(document);
    renderTabs();
    const grid = $("grid");
    const items = visibleItems();
    const focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest(".tile") : null;
    const focusId = focused ? focused.dataset.id : "";
    if (state.selected[state.tab] && !items.some(function (i) { return i.id === state.selected[state.tab]; })) {
      state.selected[state.tab] = "";
    }
    grid.replaceChildren();
    items.forEach(function (item, index) { grid.appendChild(tileFor(item, index)); });
    grid.setAttribute("aria-label", t(current().name));

    const all = itemsOf(state.tab).length;
    UI.show("empty", items.length === 0);
    if (items.length === 0) {
      const filtered = all > 0;
      $("empty-title").textContent = filtered ? t("noMatches") : t(current().empty);
      $("empty-text").textContent = filtered ? t("noMatchesText", { text: state.filter }) : t(current().emptyText);
      UI.show("empty-add", !filtered);
    }
    $("counts").textContent =
      state.filter && items.length !== all
        ? t("countFiltered", { n: items.length, total: all })
        : t(current().count, { n: all });
    document.body.dataset.tab = String(state.tab);
    if (focusId) {
      const again = grid.querySelector('.tile[data-id="' + CSS.escape(focusId) + '"]');
      if (again && state.renaming !== focusId) again.focus();
    }
    if (state.renaming) {
      const input = grid.querySelector("input.rename");
      if (input && document.activeElement !== input) {
        input.focus();
        input.select();
      }
    }
  }

  // ----- selection and keyboard ------------------------------------------

  function select(id, focus) {
    state.selected[state.tab] = id;
    for (const tile of $("grid").querySelectorAll(".tile")) {
      const on = tile.dataset.id === id;
      tile.classList.toggle("selected", on);
      tile.setAttribute("aria-selected", on ? "true" : "false");
      tile.tabIndex = on ? 0 : -1;
      if (on && focus) tile.focus();
    }
  }

  function selectedItem(fallbackToFirst) {
    const items = visibleItems();
    const id = state.selected[state.tab];
    const found = items.find(function (i) { return i.id === id; });
    if (found) return found;
    return fallbackToFirst && items.length ? items[0] : null;
  }

  function columns() {
    const tiles = $("grid").querySelectorAll(".tile");
    if (tiles.length < 2) return 1;
    const top = tiles[0].getBoundingClientRect().top;
    let n = 0;
    for (const tile of tiles) {
      if (tile.getBoundingClientRect().top !== top) break;
      ++n;
    }
    return Math.max(1, n);
  }

  function moveSelection(delta) {
    const items = visibleItems();
    if (!items.length) return;
    // From the focused tile, else from the selected one.
    const focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest(".tile") : null;
    const current = focused ? focused.dataset.id : state.selected[state.tab];
    const at = items.findIndex(function (i) { return i.id === current; });
    const next = at < 0 ? 0 : Math.min(items.length - 1, Math.max(0, at + delta));
    select(items[next].id, true);
  }

  function onGridKey(e) {
    if (e.target.closest("input")) return;
    const item = selectedItem(false);
    switch (e.key) {
      case "ArrowRight": moveSelection(1); break;
      case "ArrowLeft": moveSelection(-1); break;
      case "ArrowDown": moveSelection(columns()); break;
      case "ArrowUp": moveSelection(-columns()); break;
      case "Home": moveSelection(-1e6); break;
      case "End": moveSelection(1e6); break;
      case "Enter": if (item) connect(item); break;
      case "F2": if (item) startRename(item); break;
      case "Delete": if (item) confirmDelete(item); break;
      case "ContextMenu":
        if (item) openMenuAtTile(item);
        break;
      case "F10":
        if (!e.shiftKey || !item) return;
        openMenuAtTile(item);
        break;
      default:
        if (item && e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) break;
        return;
    }
    e.preventDefault();
  }

  function openMenuAtTile(item) {
    const tile = $("grid").querySelector('.tile[data-id="' + CSS.escape(item.id) + '"]');
    if (!tile) return;
    const r = tile.getBoundingClientRect();
    openMenu(item, r.left + 16, r.top + 40);
  }

  // ----- actions ----------------------------------------------------------

  function connect(item) {
    if (!item) return;
    if (current().help || item.visits !== undefined) {
      Pellora.call("help.connect", { id: item.id }).catch(showFailure);
      return;
    }
    const method = item.protocol === "console" ? "session.console" : "session.connect";
    Pellora.call(method, { id: item.id }).catch(showFailure);
  }

  function openDialog(page, args, width, height) {
    const a = Object.assign({}, args || {});
    return Pellora.call("dialog.open", { page: page, args: a, width: width, height: height });
  }

  function editSession(item, protocol) {
    const args = item ? { id: item.id, title: t("editSessionTitle"), resizable: true } : { protocol: protocol, title: t("newSessionTitle"), resizable: true };
    return openDialog("edit", args, 620, 640).then(function (result) {
      if (result && result.id) {
        state.selected[state.tab] = str(result.id);
        return loadSessions();
      }
    }, showFailure);
  }

  function editClient(item) {
    const args = item ? { id: item.id, title: t("editClientTitle") } : { title: t("newClientTitle") };
    return openDialog("contact", args, 480, 420).then(function (result) {
      if (result && result.id) {
        state.selected[2] = str(result.id);
        return loadClients();
      }
    }, showFailure);
  }

  function edit(item) {
    return current().help ? editClient(item) : editSession(item, current().protocol);
  }

  function add() {
    return edit(null);
  }

  // Without a session the dialog says so (the menu and the tour may ask).
  function enrolKey(item) {
    openDialog("key", { id: item ? item.id : "", title: t("keyTitle") }, 520, 500).catch(showFailure);
  }

  function history(item) {
    openDialog("history", { id: item ? item.id : "", title: t("historyTitle"), resizable: true }, 560, 460).catch(showFailure);
  }

  function renameField(item) {
    const input = el("input", {
      class: "rename",
      attrs: { type: "text", value: str(item.label), "aria-label": t("renameLabel"), spellcheck: "false" },
    });
    let done = false;
    const finish = function (save) {
      if (done) return;
      done = true;
      state.renaming = "";
      const label = input.value;
      if (save && label !== str(item.label)) {
        Pellora.call("session.rename", { id: item.id, label: label }).then(loadSessions, function (err) {
          showFailure(err);
          render();
        });
      } else {
        render();
      }
      const tile = $("grid").querySelector('.tile[data-id="' + CSS.escape(item.id) + '"]');
      if (tile) tile.focus();
    };
    input.addEventListener("keydown", function (e) {
      e.stopPropagation();
      if (e.key === "Enter") { e.preventDefault(); finish(true); }
      if (e.key === "Escape") { e.preventDefault(); finish(false); }
    });
    input.addEventListener("blur", function () { finish(true); });
    input.addEventListener("click", function (e) { e.stopPropagation(); });
    input.addEventListener("dblclick", function (e) { e.stopPropagation(); });
    return input;
  }

  function startRename(item) {
    if (current().help) return editClient(item);
    state.renaming = item.id;
    render();
  }

  function duplicate(item) {
    Pellora.call("session.duplicate", { id: item.id, label: t("copyLabel", { label: nameOf(item) }) }).then(function (id) {
      state.selected[state.tab] = str(id);
      return loadSessions();
    }, showFailure);
  }

  function move(item, dir) {
    const help = current().help;
    Pellora.call(help ? "help.move" : "session.move", { id: item.id, dir: dir }).then(help ? loadClients : loadSessions, showFailure);
  }

  function confirmDelete(item) {
    const box = $("confirm");
    const isHelp = current().help;
    $("confirm-text").textContent = isHelp ? t("deleteClientConfirm", { name: nameOf(item) }) : t("deleteSessionConfirm", { name: nameOf(item) });
    $("confirm-ok").textContent = t("delete");
    box.returnValue = "";
    box.onclose = null;
    box.addEventListener(
      "close",
      function () {
        if (box.returnValue !== "ok") return;
        const method = isHelp ? "help.delete" : "session.delete";
        Pellora.call(method, { id: item.id }).then(function () {
          setStatus(t("deleted", { name: nameOf(item) }), "", true);
          return isHelp ? loadClients() : loadSessions();
        }, showFailure);
      },
      { once: true }
    );
    box.showModal();
    $("confirm-cancel").focus();
  }

  function pickPicture(item) {
    Pellora.call("session.pickPicture", { id: item.id, title: t("pickPictureTitle") }).then(function (ok) {
      if (ok) loadSessions();
    }, showFailure);
  }

  function capture(item) {
    Pellora.call("session.capture", { id: item.id }).then(loadSessions, showFailure);
  }

  function clearPicture(item) {
    Pellora.call("session.clearThumb", { id: item.id }).then(loadSessions, showFailure);
  }

  // ----- the actions menu -------------------------------------------------

  function menuEntries(item) {
    if (current().help) {
      return [
        ["helpConnect", function () { connect(item); }],
        ["menuEdit", function () { editClient(item); }],
        ["menuHistory", function () { history(item); }],
        "-",
        ["menuMoveUp", function () { move(item, -1); }],
        ["menuMoveDown", function () { move(item, 1); }],
        "-",
        ["menuDelete", function () { confirmDelete(item); }, "danger"],
      ];
    }
    const entries = [
      [current().action, function () { connect(item); }],
    ];
    if (current().console) entries.push(["menuConsole", function () { Pellora.call("session.console", { id: item.id }).catch(showFailure); }]);
    entries.push(
      "-",
      ["menuEdit", function () { editSession(item); }],
      ["menuEnrol", function () { enrolKey(item); }],
      ["menuRename", function () { startRename(item); }],
      ["menuDuplicate", function () { duplicate(item); }],
      "-",
      ["menuMoveUp", function () { move(item, -1); }],
      ["menuMoveDown", function () { move(item, 1); }],
      "-",
      ["menuPicture", function () { pickPicture(item); }],
      ["menuCapture", function () { capture(item); }]
    );
    if (item.thumb) entries.push(["menuClearPicture", function () { clearPicture(item); }]);
    entries.push("-", ["menuDelete", function () { confirmDelete(item); }, "danger"]);
    return entries;
  }

  function closeMenu(refocus) {
    const menu = $("menu");
    if (menu.hidden) return;
    menu.hidden = true;
    menu.replaceChildren();
    if (refocus) {
      const tile = $("grid").querySelector(".tile.selected");
      if (tile) tile.focus();
    }
  }

  function openMenu(item, x, y) {
    const menu = $("menu");
    menu.replaceChildren();
    for (const entry of menuEntries(item)) {
      if (entry === "-") {
        menu.appendChild(el("div", { class: "separator", attrs: { role: "separator" } }));
        continue;
      }
      const button = el("button", {
        class: "item" + (entry[2] ? " " + entry[2] : ""),
        text: t(entry[0]),
        attrs: { type: "button", role: "menuitem", tabindex: "-1" },
        data: { action: entry[0] },
      });
      button.addEventListener("click", function () {
        closeMenu(false);
        entry[1]();
      });
      menu.appendChild(button);
    }
    menu.hidden = false;
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    menu.style.left = Math.max(4, Math.min(x, window.innerWidth - w - 4)) + "px";
    menu.style.top = Math.max(4, Math.min(y, window.innerHeight - h - 4)) + "px";
    const first = menu.querySelector(".item");
    if (first) first.focus();
  }

  function onMenuKey(e) {
    const items = Array.from($("menu").querySelectorAll(".item"));
    const at = items.indexOf(document.activeElement);
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      closeMenu(true);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      items[(at + 1) % items.length].focus();
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      items[(at - 1 + items.length) % items.length].focus();
    } else if (e.key === "Home") {
      e.preventDefault();
      items[0].focus();
    } else if (e.key === "End") {
      e.preventDefault();
      items[items.length - 1].focus();
    }
  }

  // ----- tabs, search, commands -------------------------------------------

  function setTab(tab, remember) {
    const n = Number(tab);
    if (!Number.isInteger(n) || n < 0 || n >= TABS.length) return;
    closeMenu(false);
    state.renaming = "";
    state.tab = n;
    render();
    if (remember) Pellora.call("settings.set", { key: "lastTab", value: n }).catch(function () {});
  }

  function openSettings() {
    return openDialog("settings", { title: t("settingsTitle") }, 520, 460).then(function (result) {
      if (result && typeof result.language === "string") applyLanguage(result.language);
    }, showFailure);
  }

  function openAbout() {
    return openDialog("about", { title: t("aboutTitle") }, 440, 340).catch(showFailure);
  }

  function applyLanguage(setting) {
    I18n.setLanguage(I18n.pick(setting, state.info.systemLanguage));
    render();
  }

  function onCommand(d) {
    const name = str(d && d.name);
    switch (name) {
      case "tab": setTab(d.tab, false); break;
      case "about": openAbout(); break;
      case "settings": openSettings(); break;
      case "add": add(); break;
      case "connect": connect(selectedItem(false)); break;
      case "find": $("find").focus(); $("find").select(); break;
      case "edit": edit(selectedItem(true)); break;
      case "key": enrolKey(selectedItem(true)); break;
      case "history": history(selectedItem(true)); break;
      default: break;
    }
  }

  function onHelpEvent(d) {
    const kind = str(d && d.kind);
    const client = state.clients.find(function (c) { return c.id === str(d.id); });
    const name = client ? str(client.name) || UI.groupCode(client.code) : UI.groupCode(d.code);
    if (kind === "live") {
      setStatus(t("helpLive", { name: name }), "ok", true);
      if (d.codeChanged) loadClients();
    } else if (kind === "refused") {
      setStatus(str(d.reason) ? t("helpRefusedReason", { name: name, reason: str(d.reason) }) : t("helpRefused", { name: name }), "warn", true);
    } else if (kind === "recorded") {
      setStatus(t("helpRecorded", { name: name, duration: I18n.duration(Number(d.seconds) || 0) }), "ok", true);
      loadClients();
    }
  }

  function wire() {
    for (let i = 0; i < TABS.length; ++i) {
      $("tab-" + i).addEventListener("click", function () { setTab(i, true); });
    }
    $("tabs").addEventListener("keydown", function (e) {
      if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
      e.preventDefault();
      const next = (state.tab + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length;
      setTab(next, true);
      $("tab-" + next).focus();
    });
    $("find").addEventListener("input", function () {
      state.filter = $("find").value;
      render();
    });
    $("find").addEventListener("keydown", function (e) {
      if (e.key === "Escape" && $("find").value) {
        e.preventDefault();
        $("find").value = "";
        state.filter = "";
        render();
      } else if (e.key === "ArrowDown" || e.key === "Enter") {
        // Down from the search goes to the first match.
        e.preventDefault();
        const first = visibleItems()[0];
        if (first) select(first.id, true);
      }
    });
    $("add").addEventListener("click", add);
    $("empty-add").addEventListener("click", add);
    $("open-settings").addEventListener("click", openSettings);
    $("open-about").addEventListener("click", openAbout);
    $("update-download").addEventListener("click", function () {
      Pellora.call("open.url", { url: $("update-download").dataset.url }).catch(showFailure);
    });
    $("grid").addEventListener("keydown", onGridKey);
    $("menu").addEventListener("keydown", onMenuKey);
    document.addEventListener("mousedown", function (e) {
      if (!$("menu").hidden && !e.target.closest("#menu")) closeMenu(false);
    });
    window.addEventListener("blur", function () { closeMenu(false); });
    window.addEventListener("resize", function () { closeMenu(false); });
    document.addEventListener("keydown", function (e) {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key >= "1" && e.key <= "3") {
        e.preventDefault();
        setTab(Number(e.key) - 1, true);
        const tile = $("grid").querySelector('.tile[tabindex="0"]');
        if (tile) tile.focus();
      }
    });

    Pellora.on("status", function (d) { setStatus(str(d && d.text), str(d && d.tone), !!(d && d.autoClear === true)); });
    Pellora.on("tile", function (d) {
      const id = str(d && d.id);
      const s = str(d && d.state);
      if (s === "idle" || !s) state.tiles.delete(id);
      else state.tiles.set(id, s);
      render();
    });
    Pellora.on("sessions", loadSessions);
    Pellora.on("help", loadClients);
    Pellora.on("helpEvent", onHelpEvent);
    Pellora.on("command", onCommand);
    Pellora.on("error", function (d) {
      if (!$("status").textContent) setStatus(str(d && d.text), "danger", true);
    });
  }

  // ----- update check -----------------------------------------------------

  // With the setting "autoUpdate" on, one check per start of the program
  // (the main page is loaded once); a newer version is told in the status
  // line with a way to the download page. A failed check stays quiet: the
  // About dialog shows its reason when asked.
  function checkForUpdate() {
    return Pellora.call("settings.get").then(function (settings) {
      if (!settings || settings.autoUpdate !== true) return;
      return Pellora.call("update.check").then(function (u) {
        if (!u || str(u.error) || !str(u.latest) || !UI.newerVersion(u.latest, u.current || state.info.version)) return;
        setStatus(t("updateAvailableStatus", { latest: str(u.latest) }), "accent", false);
        const download = $("update-download");
        download.dataset.url = /^https:\/\//.test(str(u.url)) ? str(u.url) : "";
        UI.show(download, download.dataset.url !== "");
      });
    }).catch(function (err) {
      console.info("update check: " + (err && err.message ? err.message : str(err)));
    });
  }

  UI.followTheme();
  wire();
  Pellora.call("app.init")
    .then(function (info) {
      state.info = info && typeof info === "object" ? info : {};
      I18n.setLanguage(I18n.pick(state.info.language, state.info.systemLanguage));
      const last = Number(state.info.lastTab);
      state.tab = Number.isInteger(last) && last >= 0 && last < TABS.length ? last : 0;
      return loadSessions();
    })
    .then(function () {
      state.ready = true;
      document.body.dataset.ready = "true";
      return Pellora.call("app.ready");
    })
    .then(loadClients)
    .then(checkForUpdate)
    .catch(showFailure);

  // For tests and the documentation: what the page holds.
  window.PelloraPage = Object.freeze({
    state: function () { return JSON.parse(JSON.stringify({ tab: state.tab, filter: state.filter, selected: state.selected, sessions: state.sessions.length, clients: state.clients.length })); },
  });
})();
