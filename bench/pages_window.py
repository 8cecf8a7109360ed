#!/usr/bin/env python3
"""Figures of the title and watermark pages in the real window over a large
library (bench/web/README.md), against a Release build with tests on:

  bench/pages_window.py BUILD_DIR [--products N] [--titles K] [--wm-products M] [--wm-rounds W] [--runs R] [--fresh-batch]
  bench/pages_window.py BUILD_DIR [--products N] --wm-only M1,M2,...

The embedded backend's data folder gets N realistic products (default 50,000)
in one folder ("大库") from bench/kelo-make-library before the window starts;
the first administrator is made through the setup form. Then:

- title page: the folder of N picked in the folder tree, from the click to the
  next frame; the 48-px list scrolled 2,000 px a frame for 120 frames (gaps
  between frames); a batch of K titles (default 1,000, moved into a folder of
  their own at the backend) against a chat service that answers at once, from
  "🚀 批量优化标题（勾选）" to "完成", each write-back a PUT through the bridge;
- watermark page: the grid of N drawn (click to next frame) and scrolled in
  its box 120 and 2,000 px a frame;
  a batch of M products (default 30) of 9 images of 1500x1500 each, served by
  the desktop's image server, with a text watermark: its time, and the
  WebKitWebProcess memory (VmHWM reset before, VmRSS sampled every 50 ms);
  with --wm-rounds W (default 0: one batch), W batches each on fresh
  products, taking turns with W more whose stamps run back to back (the page told it is
  hidden, so no stamp waits for a painted frame): the price of the turns on
  this machine at this load, as a ratio;
- with --fresh-batch, one more batch of M on the watermark page before
  anything was scrolled, so the batch after the title list's and the grid's
  long scrolls (240,000 px and more each) has a fresh page's figure beside it;
- with --wm-only M1,M2,..., nothing but watermark batches, one of each size
  in turn on fresh products, on a page that scrolled nothing: how the web
  process's peak follows the batch's size.

Before each watermark batch the CPU time WebKitNetworkProcess spent in the
2 s before it is printed: a queue of thumbnail loads left by the scrolls
shows there.

Everything runs in a network namespace of its own with only loopback (the
realistic products' image addresses point outside; there they fail at once),
re-entered by this script through `unshare -rn`. Take the fixed-ports lock
around it all the same. Nothing is asserted; figures are printed.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import zlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "desk", "tests", "window"))
import desktop_window  # noqa: E402

desktop_window.in_own_netns(__file__)
import harness  # noqa: E402
from desktop_window import FRAMES, backend_call, first_admin_with_list, port_free, product_id, run_in_page, web_processes, web_rss  # noqa: E402
from fake_chat import FakeChat  # noqa: E402

BENCH_FOLDER = "f0000000-0000-4000-8000-000000000001"  # kelo-make-library --folder


def arg(args, name, default):
    if name in args:
        at = args.index(name)
        value = args[at + 1]
        del args[at:at + 2]
        return int(value)
    return default


def batch_titles(body):
    """The chat answer to a batch request: one title per numbered line."""
    text = FakeChat.user_text(body)
    m = re.search(r"共 (\d+) 條", text)
    n = int(m.group(1)) if m else 1
    return json.dumps([{"序號": i, "優化標題": "旅行包 手提行李袋 新 %d" % i} for i in range(1, n + 1)],
                      ensure_ascii=False)


def gradient_png(size, seed):
    """An RGB PNG of size x size: a diagonal gradient, cheap to make and small."""
    base = bytes(range(256)) * ((size * 3) // 256 + 3)
    rows = b"".join(b"\x00" + base[(y + seed) % 256:(y + seed) % 256 + size * 3] for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")


# Picks a folder in a tree; window.__res = {sync, frame}: the click's own
# work, and the click to the next animation frame.
PICK = r"""
var tree = arguments[0], id = arguments[1];
window.__res = null;
var t0 = performance.now();
document.querySelector(tree + ' [data-pick="' + id + '"]').click();
var t1 = performance.now();
requestAnimationFrame(function () {
  window.__res = {sync: t1 - t0, frame: performance.now() - t0};
});
return null;
"""

# Scrolls (a scroller's selector, or the window when empty) by dy each
# frame for n frames; window.__res = the gaps between frames.
SCROLL = r"""
var sel = arguments[0], dy = arguments[1], n = arguments[2];
var el = sel ? document.querySelector(sel) : null;
window.__res = null;
var gaps = [], last = 0, i = 0;
function step(t) {
  if (last) gaps.push(t - last);
  last = t;
  if (i++ >= n) { window.__res = gaps; return; }
  if (el) el.scrollTop += dy; else window.scrollBy(0, dy);
  requestAnimationFrame(step);
}
if (el) el.scrollTop = 0; else window.scrollTo(0, 0);
requestAnimationFrame(step);
return null;
"""

# The window's own cost of a scrolled frame: a plain scroller over the box
# of the given element (the whole view when empty), 2,000 rows of 48 px with
# a line of text each, scrolled as SCROLL does; window.__res = the gaps.
FLOOR = r"""
var sel = arguments[0], dy = arguments[1], n = arguments[2];
var r = sel ? document.querySelector(sel).getBoundingClientRect() : {left: 0, top: 0, width: innerWidth, height: innerHeight};
var box = document.createElement('div');
box.style.cssText = 'position:fixed;overflow:auto;background:#fff;z-index:99999;left:' + r.left + 'px;top:' + r.top +
  'px;width:' + r.width + 'px;height:' + r.height + 'px';
var rows = [];
for (var k = 0; k < 2000; k++) rows.push('<div style="height:48px;border-bottom:1px solid #eee">商品 ' + k + ' 旅行包 手提行李袋</div>');
box.innerHTML = rows.join('');
document.body.appendChild(box);
window.__res = null;
var gaps = [], last = 0, i = 0;
function step(t) {
  if (last) gaps.push(t - last);
  last = t;
  if (i++ >= n) { box.remove(); window.__res = gaps; return; }
  box.scrollTop += dy;
  requestAnimationFrame(step);
}
requestAnimationFrame(function () { requestAnimationFrame(step); });
return null;
"""

# Clicks a button; window.__res = {sync, frame} as PICK.
START = r"""
window.__res = null;
var t0 = performance.now();
document.getElementById(arguments[0]).click();
var t1 = performance.now();
requestAnimationFrame(function () {
  window.__res = {sync: t1 - t0, frame: performance.now() - t0};
});
return null;
"""

# Clicks a button and waits for a status line to start with "完成";
# window.__res = {ms, frame, status}.
RUN = r"""
var button = arguments[0], status = arguments[1];
window.__res = null;
window.__frames.max = 0;
var t0 = performance.now();
document.getElementById(button).click();
function check() {
  var s = document.getElementById(status).textContent;
  if (s.indexOf("完成") === 0) { window.__res = {ms: performance.now() - t0, frame: window.__frames.max, status: s}; return; }
  setTimeout(check, 20);
}
setTimeout(check, 20);
return null;
"""


def summary(values):
    s = sorted(values)
    return "median %.0f ms, p90 %.0f, max %.0f (n %d)" % (statistics.median(s), s[int(0.9 * (len(s) - 1))], s[-1],
                                                          len(s))


def picks(d, tree, big, small, runs):
    out = []
    for _ in range(runs):
        run_in_page(d, PICK, tree, small)
        out.append(run_in_page(d, PICK, tree, big))
    return out


class RssSampler:
    """VmRSS of one process every 50 ms while it runs; max in KiB."""

    def __init__(self, pid):
        self.pid, self.max, self._stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.max = max(self.max, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.thread.join()


def web_pid(desktop_pid):
    return next((p for p, _ in web_processes(desktop_pid)), 0)


def flag(args, name):
    if name in args:
        args.remove(name)
        return True
    return False


def network_cpu(desktop_pid):
    """CPU seconds (user + system) of the WebKitNetworkProcess under the desktop."""
    total = 0.0
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if name.startswith("WebKitNetwork") and int(fields[1]) == desktop_pid:
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def load():
    return " ".join("%.1f" % x for x in os.getloadavg())


def main():
    args = sys.argv[1:]
    fresh = flag(args, "--fresh-batch")
    n = arg(args, "--products", 50000)
    titles = arg(args, "--titles", 1000)
    wm_products = arg(args, "--wm-products", 30)
    wm_rounds = arg(args, "--wm-rounds", 0)
    wm_only = []
    if "--wm-only" in args:
        at = args.index("--wm-only")
        wm_only = [int(x) for x in args[at + 1].split(",")]
        del args[at:at + 2]
    runs = arg(args, "--runs", 5)
    build = args[0]
    binary = os.path.abspath(os.path.join(build, "desk", "kelo-desktop"))
    maker = os.path.abspath(os.path.join(build, "bench", "kelo-make-library"))
    harness.wait_until("port 8099 free", port_free, timeout=120)
    workdir = harness.make_workdir("kelo-bench-pages-")
    try:
        data_home = os.path.join(workdir, "data")
        server_data = os.path.join(data_home, "kelo-desktop", "server-data")
        gen_dir = os.path.join(data_home, "kelo-desktop", "generated")
        os.makedirs(server_data)
        os.makedirs(gen_dir)
        t = time.monotonic()
        subprocess.run([maker, "--products", str(n), "--out", server_data, "--owner", "boss", "--folder", "大库"],
                       check=True, stdout=subprocess.DEVNULL)
        print("library of %d written in %.0f s (products.json %.0f MB)" % (
            n, time.monotonic() - t, os.path.getsize(os.path.join(server_data, "products.json")) / 1e6), flush=True)
        with FakeChat() as chat, harness.Desktop(binary, workdir, data_home=data_home) as d:
            chat.answer(batch_titles, when=lambda b: "待優化標題列表" in FakeChat.user_text(b))
            first_admin_with_list(d, n)
            count = lambda: d.script("var c = document.getElementById('prod-count'); return c ? c.textContent : null;")
            print("signed in, list of %d held" % n, flush=True)
            d.call("SaveTitleConfig", chat.base_url, "bench-model", "sk-bench")
            token = backend_call("", "POST", "/api/v1/auth/login", {"username": "boss", "password": "secret-123"})["token"]
            batch = backend_call(token, "POST", "/api/v1/folders", {"name": "千件", "parentId": ""})
            for k in range(titles):
                backend_call(token, "PUT", "/api/v1/products/" + product_id(k), {"folderId": batch["id"]})
            batches = 1 if wm_rounds <= 0 else 2 * wm_rounds
            sizes = wm_only or [wm_products] * (batches + fresh)
            wm_folders = [backend_call(token, "POST", "/api/v1/folders", {"name": "水印 %d" % b, "parentId": ""})
                          for b in range(len(sizes))]
            harness.wait_until("the image server", lambda: "本地图床已启动" in harness.read_text(
                os.path.join(data_home, "kelo-desktop", "debug.log")))
            pngs = [gradient_png(1500, s * 37) for s in range(3)]
            homes = [folder["id"] for folder, m in zip(wm_folders, sizes) for _ in range(m)]
            for k, home in enumerate(homes):
                made = backend_call(token, "POST", "/api/v1/products", {"name": "水印商品 %d" % k, "folderId": home})
                pid = made["id"]
                images = []
                for slot in range(9):
                    name = "%s_%s.png" % (pid, "cover" if slot == 0 else slot)
                    with open(os.path.join(gen_dir, name), "wb") as f:
                        f.write(pngs[(k + slot) % 3])
                    images.append("/generated/" + name)
                backend_call(token, "PUT", "/api/v1/products/" + pid, {"images": images})
            total = n + len(homes)
            d.script("document.getElementById('prod-refresh').click(); return null;")
            harness.wait_until("the refreshed list", lambda: count() == "共 %d 个商品" % total and d.script(
                "return !document.getElementById('prod-refresh').disabled;"), timeout=900)
            d.script(FRAMES)
            if wm_only:
                enter_watermark(d)
                for folder, m in zip(wm_folders, sizes):
                    watermark_batch(d, folder["id"], m, False, gen_dir, "")
                return
            if fresh:
                enter_watermark(d)
                watermark_batch(d, wm_folders[0]["id"], wm_products, False, gen_dir, ", on a fresh page")

            # ---- title page
            d.script("document.querySelector('.tab[data-page=\"title\"]').click(); return null;")
            harness.wait_until("the title modes", lambda: d.script(
                "return document.querySelectorAll('#tt-mode option').length;"), timeout=300)
            got = picks(d, "#tt-folder-tree", BENCH_FOLDER, batch["id"], runs)
            rows = d.script("return document.querySelectorAll('#tt-list .tt-row').length;")
            print("title page, folder of %d picked: click's work %s; click to next frame %s; %d rows in the page" % (
                n - titles, summary([g["sync"] for g in got]), summary([g["frame"] for g in got]), rows), flush=True)
            gaps = run_in_page(d, SCROLL, "#tt-list .vscroll", 2000, 120)
            print("title list scrolled 2,000 px a frame: frame gaps %s; load %s" % (summary(gaps), load()), flush=True)
            gaps = run_in_page(d, FLOOR, "#tt-list .vscroll", 2000, 120)
            print("  a plain scroller of the same box: frame gaps %s" % summary(gaps), flush=True)
            # A batch over the whole big folder: the click's own work until the
            # first frame (the ticked products looked up), then stopped.
            d.script("document.getElementById('tt-all').click(); return null;")
            v = run_in_page(d, START, "tt-batch")
            d.script("document.getElementById('tt-stop').click(); return null;")
            harness.wait_until("the stopped batch", lambda: d.script(
                "return document.getElementById('tt-status').textContent;").startswith("完成"), timeout=900)
            print("title batch over all %d ticked: click's work %.0f ms, click to next frame %.0f ms; stopped: %s" % (
                n - titles, v["sync"], v["frame"], d.script("return document.getElementById('tt-status').textContent;")),
                flush=True)
            run_in_page(d, PICK, "#tt-folder-tree", batch["id"])
            harness.wait_until("the batch folder", lambda: d.script(
                "return document.getElementById('tt-count').textContent;") == "已勾选 0 件")
            d.script("document.getElementById('tt-all').click(); return null;")
            wpid = web_pid(d.call("TestPid")["ok"])
            rss0 = web_rss(d.call("TestPid")["ok"])[0]
            with RssSampler(wpid) as rs:
                v = run_in_page(d, RUN, "tt-batch", "tt-status")
            print("title batch of %d: %.1f s, %.1f titles/s; longest frame %.0f ms; %s; WebKitWebProcess %.0f MiB"
                  " before, max %.0f MiB during" % (titles, v["ms"] / 1000, titles / (v["ms"] / 1000), v["frame"],
                                                    v["status"], rss0 / 1024, rs.max / 1024), flush=True)
            sample = backend_call(token, "GET", "/api/v1/products/" + product_id(titles - 1), None)
            print("  stored name of the last: %s; chat requests %d" % (sample.get("name"), len(chat.bodies())))

            # ---- watermark page
            enter_watermark(d)
            got = picks(d, "#wmFolderTree", BENCH_FOLDER, wm_folders[0]["id"], runs)
            cards = d.script("return document.querySelectorAll('#wmProductGrid [data-vid]').length;")
            print("watermark grid, folder of %d picked: click's work %s; click to next frame %s; %d cards in the page"
                  % (n - titles, summary([g["sync"] for g in got]), summary([g["frame"] for g in got]), cards),
                  flush=True)
            # The grid scrolls in its own box.
            for dy in (120, 2000):
                gaps = run_in_page(d, SCROLL, "#wmProductGrid", dy, 120)
                print("watermark grid scrolled %s px a frame: frame gaps %s; load %s" % (
                    format(dy, ","), summary(gaps), load()), flush=True)
            gaps = run_in_page(d, FLOOR, "#wmProductGrid", 2000, 120)
            print("  a plain scroller over the grid's box: frame gaps %s" % summary(gaps), flush=True)
            d.script("window.scrollTo(0, 0); return null;")
            times = {False: [], True: []}
            for b, folder in enumerate(wm_folders[1:] if fresh else wm_folders):
                back_to_back = batches > 1 and b % 2 == 1
                secs = watermark_batch(d, folder["id"], wm_products, back_to_back, gen_dir,
                                       ", stamps back to back" if back_to_back else "")
                times[back_to_back].append(secs)
            if times[True]:
                print("watermark batches with turns %s s, back to back %s s: ratio of the medians %.2f" % (
                    times[False], times[True], statistics.median(times[False]) / statistics.median(times[True])),
                    flush=True)
    finally:
        harness.remove_workdir(workdir)


def enter_watermark(d):
    d.script("document.querySelector('.tab[data-page=\"watermark\"]').click(); return null;")
    d.script("var t = document.getElementById('optWmText'); t.value = '好店 官方';"
             "t.dispatchEvent(new Event('input', {bubbles: true}));"
             "var e = document.getElementById('optWmEnabled'); e.checked = true;"
             "e.dispatchEvent(new Event('change', {bubbles: true})); return null;")


def watermark_batch(d, folder, wm_products, back_to_back, gen_dir, what):
    """One batch over the folder's products, all ticked; prints its figures and answers its seconds."""
    wpid = web_pid(d.call("TestPid")["ok"])
    run_in_page(d, PICK, "#wmFolderTree", folder)
    # The grid draws only the cards in view: the tick count tells the folder.
    d.script("document.getElementById('wmSelectAll').click(); return null;")
    harness.wait_until("the watermark folder", lambda: d.script(
        "return document.getElementById('wmSelCount').textContent;") == "已勾选 %d 件" % wm_products)
    if back_to_back:
        d.script("Object.defineProperty(document, 'visibilityState',"
                 " {configurable: true, get: function () { return 'hidden'; }}); return null;")
    net = network_idle(d)
    rss0 = web_rss(d.call("TestPid")["ok"])[0]
    with open("/proc/%d/clear_refs" % wpid, "w") as f:
        f.write("5")  # VmHWM back to the current VmRSS
    before = len([x for x in os.listdir(gen_dir) if x.endswith(".wm.jpg")])
    with RssSampler(wpid) as rs:
        v = run_in_page(d, RUN, "wmBatchBtn", "wmStatus")
    if back_to_back:
        d.script("delete document.visibilityState; return null;")
    with open("/proc/%d/status" % wpid) as f:
        hwm = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")][0]
    stamped = len([x for x in os.listdir(gen_dir) if x.endswith(".wm.jpg")]) - before
    print("watermark batch of %d x 9 images 1500x1500%s: %.1f s; longest frame %.0f ms; %s; %d stamped"
          " files; WebKitWebProcess %.0f MiB before, peak %.0f MiB (VmHWM), sampled max %.0f MiB;"
          " WebKitNetworkProcess %.2f s of CPU in the 2 s before; load %s" % (
              wm_products, what, v["ms"] / 1000, v["frame"], v["status"], stamped, rss0 / 1024, hwm / 1024,
              rs.max / 1024, net, load()), flush=True)
    return v["ms"] / 1000


def network_idle(d):
    """The network process's CPU seconds over the next 2 s, the page untouched."""
    pid = d.call("TestPid")["ok"]
    c0 = network_cpu(pid)
    time.sleep(2)
    return network_cpu(pid) - c0


if __name__ == "__main__":
    main()
