// The main page: the saved sessions as tiles, the status line, and the
// program's events.
"use strict";
(function () {
  const tiles = new Map();
  let statusTimer = 0;

  function text(tag, className, value) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    el.textContent = value;
    return el;
  }

  function tile(session) {
    const card = document.createElement("div");
    card.className = "tile";
    card.dataset.id = session.id;
    if (typeof session.thumb === "string") {
      const img = document.createElement("img");
      img.alt = "";
      img.src = session.thumb;
      card.appendChild(img);
    } else {
      card.appendChild(text("div", "nothumb", ""));
    }
    card.appendChild(text("div", "label", session.label || session.host || session.id));
    card.appendChild(text("div", "host", session.host + (session.protocol !== "rdp" ? " · " + session.protocol : "")));
    card.appendChild(text("div", "state", ""));
    return card;
  }

  function showSessions(list) {
    const box = document.getElementById("sessions");
    box.replaceChildren();
    tiles.clear();
    for (const session of Array.isArray(list) ? list : []) {
      const card = tile(session);
      tiles.set(session.id, card);
      box.appendChild(card);
    }
    document.getElementById("empty").classList.toggle("hidden", tiles.size > 0);
    document.body.dataset.sessions = String(tiles.size);
  }

  function reload() {
    return Pellora.call("sessions.list").then(showSessions, function (err) {
      setStatus(err.message, "danger", false);
    });
  }

  function setStatus(message, tone, autoClear) {
    const line = document.getElementById("status");
    line.textContent = message;
    line.className = tone || "";
    clearTimeout(statusTimer);
    if (autoClear) statusTimer = setTimeout(function () { line.textContent = ""; line.className = ""; }, 6000);
  }

  Pellora.on("status", function (d) { setStatus(String(d.text || ""), d.tone, d.autoClear === true); });
  Pellora.on("sessions", reload);
  Pellora.on("tile", function (d) {
    const card = tiles.get(d.id);
    if (!card) return;
    card.className = "tile " + String(d.state || "");
    card.querySelector(".state").textContent = d.state === "idle" ? "" : String(d.state || "");
  });
  Pellora.on("command", function (d) {
    if (d.name === "about") Pellora.call("dialog.open", { page: "about", args: { title: "About Pellora" }, width: 400, height: 220 });
  });

  Pellora.call("app.init").then(function (info) {
    document.documentElement.classList.toggle("dark", window.matchMedia("(prefers-color-scheme: dark)").matches);
    document.getElementById("system").textContent = info.system;
    document.body.dataset.platform = info.platform;
    return reload();
  }).then(function () {
    return Pellora.call("app.ready");
  }).catch(function (err) {
    setStatus(err.message, "danger", false);
  });
})();
