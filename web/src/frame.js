// The frame: the bridge to the desktop and the desktop's events.
//
// goApp() answers the object the desktop injects before the page runs, or
// null when there is none (a plain browser, or a frame of another origin).
function goApp() {
  return window.keloApp || null;
}

// Desktop events reach the page as (name, payload): the payload is already a
// value, never script text. Pages listen with keloEvents.on(name, fn).
window.keloEvents = (function () {
  var listeners = {};
  return {
    on: function (name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
    },
    off: function (name, fn) {
      var list = listeners[name] || [];
      var i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    },
    // Called by the desktop.
    dispatch: function (name, payload) {
      var list = (listeners[name] || []).slice();
      for (var i = 0; i < list.length; i++) {
        try {
          list[i](payload);
        } catch (e) {
          console.error("event " + name + ": " + e);
        }
      }
    },
  };
})();

document.title = "KELOVentu助手";
