// The settings page's sections for images, shipping defaults and the image
// AI, with two help sections; the settings page adds them below its own and
// calls enterExtraSections on every entry.

import { state } from "../frame/frame.js";
import { IMAGE_SECTIONS_HTML, bindImageSections, loadImageSections } from "./settings_images.js";
import { watchLoad, LOAD_SECTION_HTML } from "./settings_load.js";
import { LOGISTICS_SECTION_HTML, bindLogistics, loadLogistics } from "./settings_logistics.js";
import { RELAY_SECTION_HTML, bindRelays, loadRelays } from "./settings_relays.js";

var HELP_HTML = `<div class="set-section"><h3>上架说明</h3>
<div class="muted">上架用的是你自己的卖家中心登录：在装好插件的浏览器里用店铺账号登录卖家中心，打开任意一个商品编辑页，插件会自动记下会话，不需要另外填写。商品上架前必须有类目 ID。</div></div>
<div class="set-section"><h3>采集接口</h3>
<div class="muted">插件把商品提交到：<code>POST {后端地址}/api/v1/collection/submit</code></div>
<div class="muted">主要字段：source（platform、itemId、link、shopName）、name、description、price、currency、stock、images、variations、models、folderId、categoryId。</div></div>`;

export function buildExtraSections(page) {
  page.insertAdjacentHTML("beforeend", IMAGE_SECTIONS_HTML + LOGISTICS_SECTION_HTML + RELAY_SECTION_HTML + LOAD_SECTION_HTML + HELP_HTML);
  bindImageSections();
  bindLogistics();
  bindRelays();
}

export function enterExtraSections() {
  loadImageSections();
  if (!state.isAdmin) return;
  loadLogistics();
  loadRelays();
  watchLoad();
}
