// Small DOM helpers shared by the pages. Every text goes into the page as a
// text node (textContent), never as markup: session names, notes and gate
// texts are user or peer text.
"use strict";
(function () {
  // el("div", {class: "tile", text: "…", attrs: {role: "button"}, data: {id: "x"}}, [children])
  function el(tag, options, children) {
    const node = document.createElement(tag);
    const o = options || {};
    if (o.class) node.className = o.class;
    if (o.text !== undefined && o.text !== null) node.textContent = String(o.text);
    if (o.i18n) node.dataset.i18n = o.i18n;
    if (o.attrs) {
      for (const name of Object.keys(o.attrs)) {
        const value = o.attrs[name];
        if (value === false || value === null || value === undefined) continue;
        node.setAttribute(name, value === true ? "" : String(value));
      }
    }
    if (o.data) {
      for (const name of Object.keys(o.data)) node.dataset[name] = String(o.data[name]);
    }
    if (o.on) {
      for (const name of Object.keys(o.on)) node.addEventListener(name, o.on[name]);
    }
    for (const child of children || []) {
      if (child === null || child === undefined || child === false) continue;
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    }
    return node;
  }

  function $(id) {
    return document.getElementById(id);
  }

  function show(node, on) {
    const target = typeof node === "string" ? $(node) : node;
    if (target) target.hidden = !on;
  }

  // Follows the desktop's light or dark appearance, also when it changes.
  function followTheme() {
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    const apply = function () {
      document.documentElement.classList.toggle("dark", query.matches);
    };
    apply();
    if (query.addEventListener) query.addEventListener("change", apply);
  }

  // Text of a value the program sent, never "undefined" or "null".
  function str(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  // A nine-digit help code in three groups of three; any other text as it is.
  function groupCode(code) {
    const c = str(code);
    return /^[0-9]{9}$/.test(c) ? c.slice(0, 3) + " " + c.slice(3, 6) + " " + c.slice(6) : c;
  }

  // Whether the dotted version `latest` is above `current` ("1.30.0" > "1.28.2").
  function newerVersion(latest, current) {
    const a = str(latest).split(".").map(Number);
    const b = str(current).split(".").map(Number);
    for (let i = 0; i < Math.max(a.length, b.length); ++i) {
      const x = a[i] || 0;
      const y = b[i] || 0;
      if (x !== y) return x > y;
    }
    return false;
  }

  window.UI = Object.freeze({ el: el, $: $, show: show, followTheme: followTheme, str: str, groupCode: groupCode, newerVersion: newerVersion });
})();
