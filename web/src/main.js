// The application's entry: the page modules register themselves with the
// navigation when imported, then the start-up runs.

import { bindAuthUI, initAuth } from "./frame/auth.js";
import { byId } from "./frame/dom.js";
import "./batch/batch_category.js";
import "./batch/batch_tools.js";
import "./collection/collection.js";
import "./library/editor.js";
import "./collection/exportpdd.js";
import "./library/folders.js";
import { APP_VER } from "./frame/frame.js";
import { startHeartbeat } from "./frame/heartbeat.js";
import { bindTabs, pageHook } from "./frame/nav.js";
import "./images/optimize.js";
import "./road/precheck.js";
import "./library/products.js";
import "./settings/settings.js";
import "./title/title.js";
import "./library/trash.js";
import "./road/upload.js";
import "./images/watermark.js";

var badge = byId("app-version");
if (badge) badge.textContent = APP_VER;
bindTabs();
bindAuthUI();
startHeartbeat();
initAuth();
var panels = pageHook("collection", "start");
if (panels) panels();
