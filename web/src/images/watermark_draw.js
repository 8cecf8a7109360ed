// The watermark compositor: a text, a logo or both drawn over an image on a
// canvas, answered as a JPEG data URL. The image loader and the canvas are
// the page's unless a caller hands others (the tests' recording canvas).

import { opacityOf } from "./watermark_logic.js";

var FONT_FAMILIES = '"Microsoft YaHei", "PingFang SC", sans-serif';
var TILE_ANGLE = (-30 * Math.PI) / 180;

// Outside addresses load in anonymous cross-origin mode, so the canvas
// stays readable (the image server and the proxy send the allow headers).
export function loadImage(src) {
  return new Promise(function (resolve, reject) {
    var img = new Image();
    if (/^https?:\/\//i.test(String(src))) img.crossOrigin = "anonymous";
    img.onload = function () {
      resolve(img);
    };
    img.onerror = function () {
      reject(new Error("图片加载失败"));
    };
    img.src = src;
  });
}

// The image to stamp, decoded outside the page's image cache: an image
// element's decoded pixels stay in that cache after it is let go, a
// bitmap's go when it is closed. Fetched as an anonymous image would be.
async function loadBitmap(src) {
  if (typeof createImageBitmap !== "function") return loadImage(src);
  try {
    var res = await fetch(src);
    if (!res.ok) throw new Error("HTTP " + res.status);
    return await createImageBitmap(await res.blob());
  } catch (e) {
    throw new Error("图片加载失败");
  }
}

// One canvas for every stamp: from its sizing to the encoded image nothing
// waits, so no two stamps hold it at once. A canvas each left its pixels to
// the collector, hundreds of megabytes in a batch, and freeing each at once
// (width 0) made every encode after it a third slower. Each stamp covers it
// in white first and restores whatever state it changed, failing or not.
var shared = null;

function domCanvas(w, h) {
  if (!shared) shared = document.createElement("canvas");
  if (shared.width !== w) shared.width = w;
  if (shared.height !== h) shared.height = h;
  return shared;
}

// Stamps take their turns, one after each painted frame: drawing and encoding
// a large image holds the page's thread, and a batch of many images run back
// to back left the window without a frame (48 s in a batch of 270 images of
// 1500x1500), its stop button and progress line unanswered. A hidden page
// paints no frames, so there a turn waits for no frame, and a window that
// paints none for other reasons holds a turn for FRAME_WAIT_MAX_MS at most.
var FRAME_WAIT_MAX_MS = 2000;
var stampTurn = Promise.resolve();

function afterNextFrame() {
  return new Promise(function (resolve) {
    if (document.visibilityState === "hidden") return setTimeout(resolve, 0);
    var done = false;
    var late = 0;
    function go() {
      if (done) return;
      done = true;
      clearTimeout(late);
      document.removeEventListener("visibilitychange", go);
      // After the frame's own work, so the stamp runs after it is painted.
      setTimeout(resolve, 0);
    }
    requestAnimationFrame(go);
    document.addEventListener("visibilitychange", go);
    late = setTimeout(go, FRAME_WAIT_MAX_MS);
  });
}

function frameTurn() {
  var mine = stampTurn.then(afterNextFrame);
  stampTurn = mine;
  return mine;
}

// The decoded image goes at once, not at some later collection: a batch
// decodes them faster than the collector frees them.
function releaseImage(img) {
  if (typeof img.close === "function") return img.close();
  img.onload = null;
  img.onerror = null;
  img.removeAttribute("src");
}

var PAGE_ENV = { loadImage: loadImage, loadBase: loadBitmap, canvas: domCanvas, turn: frameTurn, release: releaseImage };

// The logo is decoded once per source: concurrent first uses share the one
// load, and a failed load is forgotten so the next use tries again.
var logo = { src: null, load: null };

export function getLogoImage(src, load) {
  if (logo.src === src && logo.load) return logo.load;
  var p = (load || loadImage)(src);
  logo = { src: src, load: p };
  p.catch(function () {
    if (logo.load === p) logo = { src: null, load: null };
  });
  return p;
}

function sizeOf(img) {
  return [img.naturalWidth || img.width || 0, img.naturalHeight || img.height || 0];
}

function messageOf(e) {
  return e && typeof e === "object" && "message" in e ? String(e.message) : String(e);
}

// The logo's box {x, y, w, h} on a W×H image.
export function logoBox(pos, W, H, lw, lh) {
  if (pos === "fill") {
    var s = Math.max(W / lw, H / lh);
    var fw = Math.round(lw * s);
    var fh = Math.round(lh * s);
    return { x: Math.round((W - fw) / 2), y: Math.round((H - fh) / 2), w: fw, h: fh };
  }
  var margin = Math.round(W * 0.03);
  var scale = Math.min(1, Math.max(24, Math.round(W * 0.16)) / lw);
  var w = Math.max(1, Math.round(lw * scale));
  var h = Math.max(1, Math.round(lh * scale));
  if (pos === "bottom-left") return { x: margin, y: H - margin - h, w: w, h: h };
  if (pos === "top-center") return { x: Math.round((W - w) / 2), y: margin, w: w, h: h };
  return { x: W - margin - w, y: H - margin - h, w: w, h: h };
}

function drawText(ctx, text, pos, W, H, shift) {
  var size = Math.max(16, Math.round(W * 0.045));
  ctx.font = "bold " + size + "px " + FONT_FAMILIES;
  ctx.textBaseline = "alphabetic";
  var tw = ctx.measureText(text).width;
  ctx.fillStyle = "#ffffff";
  ctx.strokeStyle = "rgba(0,0,0,0.45)";
  ctx.lineWidth = Math.max(1, Math.round(size / 12));
  ctx.lineJoin = "round";
  var margin = Math.round(W * 0.03);
  if (pos === "tiled" || pos === "fill") {
    ctx.translate(W / 2, H / 2);
    ctx.rotate(TILE_ANGLE);
    var stepX = Math.max(tw + 40, Math.round(W * 0.18));
    var stepY = size + Math.round(H * 0.06);
    var span = Math.ceil(Math.sqrt(W * W + H * H));
    for (var y = -span; y <= span; y += stepY) {
      for (var x = -span; x <= span; x += stepX) {
        ctx.strokeText(text, x, y);
        ctx.fillText(text, x, y);
      }
    }
    return;
  }
  var at;
  if (pos === "top-center") at = [Math.round((W - tw) / 2), margin + size + shift];
  else if (pos === "bottom-left") at = [margin, H - margin - shift];
  else at = [W - margin - tw, H - margin - shift];
  ctx.strokeText(text, at[0], at[1]);
  ctx.fillText(text, at[0], at[1]);
}

// src: a data URL or an address; w: the compositing settings; log(line).
export async function applyWatermark(src, w, log, env) {
  var e = env || PAGE_ENV;
  var text = String(w.watermarkText || "").trim();
  var logoSrc = w.watermarkImage || "";
  if (!text && !logoSrc) return src;
  var img = await (e.loadBase || e.loadImage)(src);
  var lg = null;
  if (logoSrc) {
    try {
      lg = await getLogoImage(logoSrc, e.loadImage);
    } catch (err) {
      lg = err instanceof Error ? err : new Error(messageOf(err));
    }
  }
  // From here to the encoded image nothing waits: one turn of the page.
  if (e.turn) await e.turn();
  var canvas = null;
  try {
    var size = sizeOf(img);
    var W = size[0];
    var H = size[1];
    canvas = e.canvas(W, H);
    var ctx = canvas.getContext("2d");
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, W, H);
    ctx.drawImage(img, 0, 0);
    var pos = w.watermarkPos || "fill";
    var drawn = null;
    if (logoSrc) {
      try {
        if (lg instanceof Error) throw lg;
        var ls = sizeOf(lg);
        log("  图片水印载入成功：" + ls[0] + "x" + ls[1]);
        drawn = logoBox(pos, W, H, ls[0], ls[1]);
        ctx.save();
        try {
          ctx.globalAlpha = opacityOf(w.watermarkImageOpacity, 100) / 100;
          ctx.drawImage(lg, drawn.x, drawn.y, drawn.w, drawn.h);
        } finally {
          ctx.restore();
        }
        log("  图片水印已绘制" + drawn.w + "x" + drawn.h + " 于(" + drawn.x + "," + drawn.y + ")");
      } catch (err) {
        log("  图片水印加载失败，已跳过（仅保留文字水印）：" + messageOf(err));
      }
    }
    if (text) {
      ctx.save();
      try {
        ctx.globalAlpha = opacityOf(w.watermarkTextOpacity, 10) / 100;
        drawText(ctx, text, pos, W, H, drawn ? drawn.h + Math.round(H * 0.012) : 0);
      } finally {
        ctx.restore();
      }
    }
    return canvas.toDataURL("image/jpeg", 0.9);
  } finally {
    if (e.release) e.release(img);
  }
}
