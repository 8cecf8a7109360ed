// The one form the pages show a time in, whatever the machine's locale:
// "2026-12-18 04:40:23", local time. The forms the pages cut from it (the
// trash's minutes, a log's clock) are its parts.

function two(n) {
  return (n < 10 ? "0" : "") + n;
}

// t: a Date, milliseconds or a text Date reads; "" when it does not parse.
export function localTimeText(t) {
  var d = t instanceof Date ? t : new Date(t);
  if (t === null || t === undefined || t === "" || isNaN(d.getTime())) return "";
  return (
    d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds())
  );
}
