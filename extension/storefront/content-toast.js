// The one toast of the storefront pages ("kelo-collect-toast"): the newest
// message replaces the last, and it stays 5 s after the last call.
const TOAST_ID = 'kelo-collect-toast';
const VISIBLE_MS = 5000;
const FADE_MS = 250;
// Drivers read these colours to tell success from failure.
const OK_COLOUR = '#10b981';
const FAIL_COLOUR = '#dc2626';

function createToast(doc, timing) {
  let cancelHide = () => {};

  function element() {
    let el = doc.getElementById(TOAST_ID);
    if (el) return el;
    el = doc.createElement('div');
    el.id = TOAST_ID;
    Object.assign(el.style, {
      position: 'fixed',
      top: '16px',
      right: '16px',
      maxWidth: '440px',
      zIndex: '2147483647',
      padding: '10px 14px',
      borderRadius: '8px',
      color: '#fff',
      font: '14px/1.5 sans-serif',
      boxShadow: '0 4px 14px rgba(0,0,0,.25)',
      whiteSpace: 'pre-wrap',
      wordBreak: 'break-word',
      transition: `opacity ${FADE_MS}ms`,
    });
    (doc.body || doc.documentElement).appendChild(el);
    return el;
  }

  // text: shown as text, never markup; ok: success colour, else failure.
  function showToast(text, ok) {
    const el = element();
    el.textContent = String(text);
    el.style.background = ok ? OK_COLOUR : FAIL_COLOUR;
    el.style.display = 'block';
    el.style.opacity = '1';
    cancelHide();
    cancelHide = timing.after(VISIBLE_MS, () => {
      el.style.opacity = '0';
      cancelHide = timing.after(FADE_MS, () => {
        el.style.display = 'none';
      });
    });
  }

  return { showToast };
}

export { TOAST_ID, VISIBLE_MS, OK_COLOUR, FAIL_COLOUR, createToast };
