// Colour themes: the stored choice applied to the root element as
// data-theme, and the swatches of the top bar. Runs before app.js.
(function () {
  "use strict";
  var THEMES = [
    { id: "blue", label: "湖蓝", swatch: "#0089ff" },
    { id: "slate", label: "石墨灰", swatch: "#64748b" },
    { id: "green", label: "墨绿", swatch: "#15916b" },
    { id: "indigo", label: "藏青", swatch: "#3b5bdb" },
  ];
  var DEFAULT_THEME = "blue";
  var KEY = "keloTheme";

  function known(id) {
    for (var i = 0; i < THEMES.length; i++) if (THEMES[i].id === id) return true;
    return false;
  }

  function stored() {
    try {
      return window.localStorage.getItem(KEY);
    } catch (e) {
      return null;
    }
  }

  function drawSwatches(current) {
    var box = document.getElementById("theme-picker");
    if (!box) return;
    box.textContent = "";
    THEMES.forEach(function (t) {
      var b = document.createElement("button");
      b.type = "button";
      b.className = "theme-swatch" + (t.id === current ? " active" : "");
      b.style.background = t.swatch;
      b.title = t.label;
      b.setAttribute("aria-label", t.label);
      b.setAttribute("data-theme-id", t.id);
      b.addEventListener("click", function () {
        applyTheme(t.id);
      });
      box.appendChild(b);
    });
  }

  function applyTheme(id) {
    if (!known(id)) id = DEFAULT_THEME;
    document.documentElement.setAttribute("data-theme", id);
    try {
      window.localStorage.setItem(KEY, id);
    } catch (e) {
      // The choice still applies for this run.
    }
    drawSwatches(id);
  }

  window.keloThemes = { list: THEMES, apply: applyTheme };

  // The colours apply at once (no flash of the default); the swatches once
  // the top bar exists.
  var first = stored();
  document.documentElement.setAttribute("data-theme", known(first) ? first : DEFAULT_THEME);
  function start() {
    applyTheme(stored() || DEFAULT_THEME);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
