// The application's entry: the page modules register themselves with the
// navigation when imported, then the start-up runs.

import { bindAuthUI, byId, initAuth } from "./auth.js";
import "./batch_category.js";
import "./batch_tools.js";
import "./collection.js";
import "./editor.js";
import "./exportpdd.js";
import "./folders.js";
import { APP_VER } from "./frame.js";
import { startHeartbeat } from "./heartbeat.js";
import { bindTabs, pageHook } from "./nav.js";
import "./optimize.js";
import "./precheck.js";
import "./products.js";
import "./settings.js";
import "./title.js";
import "./trash.js";
import "./upload.js";
import "./watermark.js";

var badge = byId("app-version");
if (badge) badge.textContent = APP_VER;
bindTabs();
bindAuthUI();
startHeartbeat();
initAuth();
var panels = pageHook("collection", "start");
if (panels) panels();
