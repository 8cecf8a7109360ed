// The settings page's image sections: where generated images are kept on
// this computer (the desktop's image folder and its image server's state),
// and the disk they take with the clean-up of images no product uses.

import { api, cleanOrphans } from "../frame/api.js";
import { byId } from "../frame/dom.js";
import { deskCall } from "../frame/desk.js";
import { errorText } from "../frame/hooks.js";
import { toast } from "../frame/toast.js";
import { fmtSize } from "../library/trash.js";

export var IMAGE_SECTIONS_HTML = `<div class="set-section" id="gen-box"><h3>生图存放位置</h3>
<div class="set-row"><input id="gen-dir" type="text" class="tt-wide" autocomplete="off">
<button type="button" class="btn btn-small" id="gen-choose">选择文件夹…</button>
<button type="button" class="btn btn-small btn-primary" id="gen-save">保存</button>
<button type="button" class="btn btn-small" id="gen-open">打开文件夹</button></div>
<div id="gen-server-box" class="gen-server" hidden><span id="gen-server" class="err"></span>
<button type="button" class="btn btn-small" id="gen-fix">一键排查修正</button></div>
<div class="set-row"><span id="disk-line" class="muted"></span>
<button type="button" class="btn btn-small" id="disk-clean">🧹 清理孤立图片</button></div></div>
<div class="set-section" id="import-box"><h3>导入生成图（按账户）</h3>
<div class="muted">把另一台电脑上的生成图文件夹导入本机，已存在的同名图片会跳过。</div>
<div class="set-row"><button type="button" class="btn btn-small btn-primary" id="img-import">📥 导入图片文件夹…</button>
<button type="button" class="btn btn-small" id="img-import-open">打开导入目录</button></div>
<div id="img-import-hint" class="muted"></div></div>`;

function parsed(v) {
  return typeof v === "string" ? (v.trim() ? JSON.parse(v) : {}) : v || {};
}

async function loadGenDir() {
  try {
    var r = parsed(await deskCall("GetGenDir"));
    var field = byId("gen-dir");
    field.value = r.dir || "";
    field.placeholder = "留空 = 默认 " + (r.defaultDir || "");
  } catch (e) {
    // The field keeps what it shows.
  }
}

async function loadServerState() {
  var box = byId("gen-server-box");
  var line = byId("gen-server");
  try {
    var r = parsed(await deskCall("GetImgServerStatus"));
    box.hidden = r.ok !== false;
    line.textContent = r.ok === false ? "⚠ 本地图床未启动：" + (r.err || "端口被占用") : "";
  } catch (e) {
    box.hidden = true;
  }
}

// Ends whatever holds the image server's port, then shows the state anew.
async function fixServer() {
  var b = byId("gen-fix");
  b.disabled = true;
  b.textContent = "排查修正中…";
  try {
    var r = parsed(await deskCall("FixImgServer"));
    toast(r.msg || (r.ok ? "图床已恢复" : "修正失败"), r.ok ? "ok" : "err");
  } catch (e) {
    toast("修正失败：" + errorText(e), "err");
  } finally {
    b.disabled = false;
    b.textContent = "一键排查修正";
  }
  loadServerState();
}

async function chooseDir() {
  var dir;
  try {
    dir = await deskCall("ChooseGenDir");
  } catch (e) {
    return toast("选择失败：" + errorText(e), "err");
  }
  if (!dir) return;
  byId("gen-dir").value = dir;
  toast("已设置生图存放位置：" + dir, "ok");
}

async function saveDir() {
  var dir = byId("gen-dir").value.trim();
  try {
    await deskCall("SetGenDir", [dir]);
  } catch (e) {
    return toast("设置失败：" + errorText(e), "err");
  }
  toast(dir ? "已设置生图存放位置" : "已恢复默认存放位置", "ok");
  loadGenDir();
}

async function openDir() {
  try {
    await deskCall("OpenGenDir");
  } catch (e) {
    toast("打开失败：" + errorText(e), "err");
  }
}

export function diskLine(u) {
  return (
    "磁盘占用：生成图 " +
    fmtSize(u.generatedBytes) +
    " · 原图缓存 " +
    fmtSize(u.cacheBytes) +
    " · 商品数据 " +
    fmtSize(u.dataBytes) +
    " · 合计 " +
    fmtSize(u.totalBytes)
  );
}

// An image import's answer {imported, skipped, bytes, dir} as one line.
export function importHint(r) {
  var bytes = Number(r.bytes) || 0;
  var skipped = Number(r.skipped) || 0;
  return (
    "导入完成：新增 " +
    (Number(r.imported) || 0) +
    " 张" +
    (skipped ? "，跳过已存在 " + skipped + " 张" : "") +
    "，共 " +
    (bytes > 0 ? (bytes / (1024 * 1024)).toFixed(1) + " MB" : "0 MB") +
    "。目录：" +
    (r.dir || "")
  );
}

async function importImages() {
  var b = byId("img-import");
  b.disabled = true;
  b.textContent = "导入中…";
  try {
    var r = await deskCall("ImportImages");
    // A cancelled dialog answers nothing.
    if (r) {
      byId("img-import-hint").textContent = importHint(r);
      toast("已导入 " + (Number(r.imported) || 0) + " 张图片", "ok");
    }
  } catch (e) {
    toast("导入失败：" + errorText(e), "err");
  } finally {
    b.disabled = false;
    b.textContent = "📥 导入图片文件夹…";
  }
}

async function openImportDir() {
  try {
    await deskCall("OpenImportDir");
  } catch (e) {
    toast("打开失败：" + errorText(e), "err");
  }
}

async function loadDisk() {
  var line = byId("disk-line");
  try {
    line.textContent = diskLine((await api("/api/v1/disk/usage")) || {});
  } catch (e) {
    line.textContent = "";
  }
}

async function cleanDisk() {
  if (!window.confirm("将删除已不存在的商品留下的图片文件；在用商品和回收站里商品的图片会保留。确定清理？")) return;
  var b = byId("disk-clean");
  b.disabled = true;
  b.textContent = "清理中…";
  try {
    var r = (await cleanOrphans()) || {};
    toast("已清理 " + (Number(r.removed) || 0) + " 个孤立图片，释放 " + fmtSize(r.freedBytes), "ok");
  } catch (e) {
    toast("清理失败：" + errorText(e), "err");
  } finally {
    b.disabled = false;
    b.textContent = "🧹 清理孤立图片";
  }
  loadDisk();
}

export function bindImageSections() {
  byId("gen-choose").addEventListener("click", chooseDir);
  byId("gen-save").addEventListener("click", saveDir);
  byId("gen-open").addEventListener("click", openDir);
  byId("disk-clean").addEventListener("click", cleanDisk);
  byId("gen-fix").addEventListener("click", fixServer);
  byId("img-import").addEventListener("click", importImages);
  byId("img-import-open").addEventListener("click", openImportDir);
}

export function loadImageSections() {
  loadGenDir();
  loadServerState();
  loadDisk();
}
