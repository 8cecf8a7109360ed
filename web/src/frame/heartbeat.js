// The backend heartbeat in the top bar.

import { byId } from "./dom.js";
import { deskCall } from "./desk.js";

var HEARTBEAT_MS = 3000;
// While the desktop is still starting the backend, "not healthy" means
// "starting", not "down".
var HB_GRACE = 25000;
var pageLoadedAt = Date.now();
var heartbeatBusy = false;

function showHeartbeat(cls, text) {
  var el = byId("backend-heartbeat");
  if (!el) return;
  el.className = "backend-heartbeat " + cls;
  el.textContent = text;
}

async function checkHeartbeat() {
  // One check at a time: a slow answer must not pile up calls.
  if (heartbeatBusy) return;
  heartbeatBusy = true;
  var healthy = false;
  try {
    healthy = (await deskCall("BackendHealthy")) === true;
  } catch (e) {
    healthy = false;
  } finally {
    heartbeatBusy = false;
  }
  if (healthy) showHeartbeat("ok", "本地后端 正常");
  else if (Date.now() - pageLoadedAt < HB_GRACE) showHeartbeat("starting", "本地后端 启动中…");
  else showHeartbeat("down", "本地后端 掉线");
}

export function startHeartbeat() {
  var el = byId("backend-heartbeat");
  if (el) el.addEventListener("click", checkHeartbeat);
  checkHeartbeat();
  setInterval(checkHeartbeat, HEARTBEAT_MS);
}
