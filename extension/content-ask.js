// One message to the worker with a time limit, for the storefront pages.
const errorText = (e) => (e && e.message ? e.message : String(e));

// The worker's reply to msg as {reply}, or {timedOut} after limitMs, or
// {error} when it cannot be sent. chrome: the extension API; timing: timing.js.
function askWorker(chrome, timing, msg, limitMs) {
  return new Promise((resolve) => {
    let settled = false;
    const end = (v) => {
      if (settled) return;
      settled = true;
      cancel();
      resolve(v);
    };
    const cancel = timing.after(limitMs, () => end({ timedOut: true }));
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

export { askWorker };
