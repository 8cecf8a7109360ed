// One message to the worker with a time limit, for the storefront pages.
const errorText = (e) => (e && e.message ? e.message : String(e));

// The first value start() settles with (it gets the settle call), or
// `late` after limitMs. timing: timing.js.
function within(timing, limitMs, late, start) {
  return new Promise((resolve) => {
    let settled = false;
    const end = (v) => {
      if (settled) return;
      settled = true;
      cancel();
      resolve(v);
    };
    const cancel = timing.after(limitMs, () => end(late));
    start(end);
  });
}

// The worker's reply to msg as {reply}, or {timedOut} after limitMs, or
// {error} when it cannot be sent. chrome: the extension API; timing: timing.js.
function askWorker(chrome, timing, msg, limitMs) {
  return within(timing, limitMs, { timedOut: true }, (end) => {
    try {
      chrome.runtime.sendMessage(msg, (reply) => {
        void chrome.runtime.lastError;
        end({ reply });
      });
    } catch (e) {
      end({ error: errorText(e) });
    }
  });
}

export { within, askWorker };
