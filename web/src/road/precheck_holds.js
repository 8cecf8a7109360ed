// Holds: AI verdicts the backend has not confirmed yet. The verdict itself
// lives in memory; local storage keeps "unsynced" so a restart still holds
// the product back from the upload queue.

import { state } from "../frame/frame.js";
import { toast } from "../frame/toast.js";

var PREFIX = "keloPrecheckHold:";
var UNSYNCED = "unsynced";
export var HOLD_AFTER_RESTART = "上次复核未完成或未同步，请重新复核";
export var HOLD_LEGACY = "旧版只在本机留有复核标记，请重新运行 AI 复核以同步结果";

var memory = new Map();
var warned = false;

function holdKey(id) {
  return PREFIX + JSON.stringify([state.serverUrl, state.username, String(id)]);
}

function stored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

// The hold of a product, or null.
export function readHold(id) {
  var key = holdKey(id);
  if (memory.has(key)) return memory.get(key);
  var s = stored(key);
  if (s === null) return null;
  return { id: String(id), error: s === UNSYNCED ? HOLD_AFTER_RESTART : HOLD_LEGACY, legacy: s !== UNSYNCED };
}

// verdict null clears the hold.
export function writeHold(id, verdict) {
  var key = holdKey(id);
  try {
    if (verdict) {
      memory.set(key, verdict);
      window.localStorage.setItem(key, UNSYNCED);
    } else {
      memory.delete(key);
      window.localStorage.removeItem(key);
    }
  } catch (e) {
    if (!warned) {
      warned = true;
      toast("本机未能保存复核状态，重启后请重新复核", "err");
    }
  }
}

export function anyHeld(ids) {
  for (var i = 0; i < (ids || []).length; i++) if (readHold(ids[i])) return true;
  return false;
}

// A complete, AI-reviewed row settles a legacy mark.
export function settleLegacyHolds(rows) {
  for (var i = 0; i < rows.length; i++) {
    var r = rows[i];
    if (!r.incomplete && r.aiReviewed === true) {
      var h = readHold(r.id);
      if (h && h.legacy) writeHold(r.id, null);
    }
  }
}
