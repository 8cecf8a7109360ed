// The page side of the collection log: lines are buffered and handed to the
// worker as "COLLECT_LOG", 30 at a time or 5 s after the first one, so a busy
// page costs one message per batch rather than one per line.
const MAX_MSG_CHARS = 3800;
const FLUSH_LINES = 30;
const FLUSH_AFTER_MS = 5000;

// "ext-" and the djb2 hash of the token in base 36; the backend files the
// lines under the token's account anyway, this only tells extensions apart.
function accountFor(token) {
  if (!token) return 'ext-unknown';
  let h = 5381;
  for (let i = 0; i < token.length; i++) h = (Math.imul(h, 33) + token.charCodeAt(i)) >>> 0;
  return 'ext-' + h.toString(36);
}

// deps: {timing, now () -> Unix ms, send ({account, lines}), account () -> text}.
function createLogBuffer(deps) {
  let lines = [];
  let cancelTimer = null;

  function flush() {
    if (cancelTimer) cancelTimer();
    cancelTimer = null;
    if (lines.length === 0) return;
    const batch = lines;
    lines = [];
    deps.send({ account: deps.account(), lines: batch });
  }

  function addLog(level, text) {
    lines.push({ ts: deps.now(), level: level || 'info', msg: String(text).slice(0, MAX_MSG_CHARS) });
    if (lines.length >= FLUSH_LINES) flush();
    else if (!cancelTimer) cancelTimer = deps.timing.after(FLUSH_AFTER_MS, flush);
  }

  return { addLog, flush };
}

export { MAX_MSG_CHARS, FLUSH_LINES, FLUSH_AFTER_MS, accountFor, createLogBuffer };
