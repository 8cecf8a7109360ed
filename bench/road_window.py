#!/usr/bin/env python3
"""Figures of the pre-check, upload and settings pages in the real window over
a large library (bench/README-desktop.md), against a Release build with tests
on and bench/kelo-make-library:

  bench/road_window.py BUILD_DIR [--products N] [--folder M] [--queued Q] [--pairings P] [--watch S]
                       [--only queue,run,precheck,whole,upload,settings]

The embedded backend's data gets N realistic products (default 50,000): the
first Q (default 1,000) ready in the upload queue, the last M (default 5,000)
in one folder ("五千"). The first administrator is made through the setup
form; a pairing claimed and kept online as the extension does; the risk
check's chat is the harness's loopback fake. Then, in this order:

- the queue as the upload page reads it with Q queued: the whole form and the
  page form, bytes and time, at the backend and through the bridge;
- a run started on the upload page ("开始上传") and polled every 1.5 s for S
  seconds untouched, then S seconds with one item reported a poll: the
  longest frame of each stretch, and the queue's redraws;
- the pre-check page: the left list of N scrolled, the folder of M picked,
  "检测全部" over the folder and over the whole library (the list's fresh
  read, the gaps between chunks, the whole run, the report outbox until its
  last part is acknowledged), a tab switch and a page turn over the results;
- the upload page: "加入上传队列" of 1,000 and of M ticked products;
- the settings page with P pairings (default 20) beating every 5 s: redraws
  of the pairing lists and the polls over a minute.

Everything runs in a network namespace with loopback only (pages_window.py
does the same). Nothing is asserted; figures are printed.
"""
import json
import math
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "desk", "tests", "window"))
import desktop_window  # noqa: E402

desktop_window.in_own_netns(__file__)
import harness  # noqa: E402
from desktop_window import BACKEND, FRAMES, PRECHECK, backend_call, first_admin_with_list, port_free, product_id, web_rss  # noqa: E402
from fake_chat import FakeChat  # noqa: E402
from pages_window import BENCH_FOLDER, SCROLL, arg, summary  # noqa: E402
from window_cases_pages import clean_risk_answer  # noqa: E402

class Requests:
    """Backend requests the desktop made from now on, counted from its log's
    "发起请求" lines by path."""

    def __init__(self, log):
        self.log = log
        self.start = len(harness.read_text(log))

    def count(self, part):
        lines = harness.read_text(self.log)[self.start:].splitlines()
        return sum(1 for x in lines if "发起请求" in x and part in x)


# The queue through the bridge: window.__res = {ms, bytes, n}.
QUEUE = r"""
var path = arguments[0];
window.__res = null;
var t0 = performance.now();
goApp().ApiRequest("GET", path, {}).then(function (a) {
  var ms = performance.now() - t0;
  var q = a && a.data && a.data.queue;
  window.__res = {ms: ms, bytes: JSON.stringify(a.data).length, n: q ? q.length : -1};
}, function (e) { window.__res = {err: String(e)}; });
return null;
"""

# Mutations under each selector, counted from now: window.__mut.
WATCH = r"""
var sels = arguments[0];
(window.__obs || []).forEach(function (o) { o.disconnect(); });
window.__obs = [];
window.__mut = {};
sels.forEach(function (s) {
  window.__mut[s] = 0;
  var el = document.querySelector(s);
  if (!el) return;
  var o = new MutationObserver(function (ms) { window.__mut[s] += ms.length; });
  o.observe(el, {childList: true, subtree: true, characterData: true});
  window.__obs.push(o);
});
window.__frames.max = 0;
window.__frames.over = 0;
return null;
"""

# "加入上传队列" clicked: window.__res when the button is back and a toast
# or the check window is up; the button's texts with their times.
ENQUEUE = r"""
window.__res = null;
var b = document.getElementById("up-enqueue");
var phases = [];
var o = new MutationObserver(function () { phases.push([performance.now() - t0, b.textContent]); });
o.observe(b, {childList: true, characterData: true, subtree: true});
window.__frames.max = 0;
var t0 = performance.now();
b.click();
function check() {
  var modal = document.getElementById("upcheck-modal");
  var open = modal && !modal.hidden;
  var said = Array.prototype.map.call(document.querySelectorAll(".toast"), function (t) { return t.textContent; })
    .filter(function (t) { return /已加入上传队列|检测失败|加入队列失败/.test(t); });
  if (!b.disabled && (open || said.length)) {
    o.disconnect();
    var res = {ms: performance.now() - t0, phases: phases, toast: said.pop() || "",
               check: open ? document.getElementById("upcheck-summary").textContent.slice(0, 200) : ""};
    // Read in the frame after: a task that held the page until now counts.
    requestAnimationFrame(function () { res.frame = window.__frames.max; window.__res = res; });
    return;
  }
  setTimeout(check, 20);
}
setTimeout(check, 20);
return null;
"""


def run_in_page(d, body, *args):
    """Starts body (which sets window.__res) and answers window.__res; a page
    busy past WebDriver's time-out is waited for, not given up on."""
    d.script(body, *args)
    got = {}

    def over():
        try:
            got["v"] = d.script("return window.__res;")
        except harness.Failure as e:
            print("    (the page held WebDriver's call: %s)" % e, flush=True)
            return False
        return got["v"] is not None
    harness.wait_until("the page's answer", over, timeout=1800, step=0.05)
    return got["v"]


def erp(method, path, body=None, token=None):
    req = urllib.request.Request(BACKEND + path, data=None if body is None else json.dumps(body).encode(),
                                 method=method, headers={"Content-Type": "application/json",
                                                         **({"Authorization": "Bearer " + token} if token else {})})
    with urllib.request.urlopen(req, timeout=120) as resp:
        return json.loads(resp.read() or b"null")


class Beats:
    """Pairings kept online every 5 s, only their lastSeen changing."""

    def __init__(self, claims):
        self.claims, self.stop = claims, threading.Event()
        self.beat()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def beat(self):
        for k, c in enumerate(self.claims):
            erp("POST", "/api/v1/pairing/heartbeat", {"pairingId": c["pairingId"], "shopName": "店%02d" % k,
                                                      "account": "shop_%02d" % k, "version": "1.0.0",
                                                      "loggedIn": True}, c["token"])

    def run(self):
        while not self.stop.wait(5):
            try:
                self.beat()
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.thread.join()


def claim_shop(token):
    code = erp("POST", "/api/v1/extension/pair", {"backendUrl": BACKEND}, token)["code"]
    return erp("POST", "/api/v1/extension/claim", {"code": code})


def timed_http(path, token):
    t = time.monotonic()
    req = urllib.request.Request(BACKEND + path, headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=120) as resp:
        body = resp.read()
    return (time.monotonic() - t) * 1000, len(body)


def text(d, sel):
    return d.script("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", sel)


def pick(d, select, value):
    """A folder picked in a select; answers {sync, frame} as pages_window's PICK."""
    return run_in_page(d, r"""
var el = document.getElementById(arguments[0]);
window.__res = null;
var t0 = performance.now();
el.value = arguments[1];
el.dispatchEvent(new Event("change", {bubbles: true}));
var t1 = performance.now();
requestAnimationFrame(function () { window.__res = {sync: t1 - t0, frame: performance.now() - t0}; });
return null;""", select, value)


def click_frame(d, selector):
    """A click's own work and the click to the next frame."""
    return run_in_page(d, r"""
window.__res = null;
var el = document.querySelector(arguments[0]);
var t0 = performance.now();
el.click();
var t1 = performance.now();
requestAnimationFrame(function () { window.__res = {sync: t1 - t0, frame: performance.now() - t0}; });
return null;""", selector)


def queue_figures(d, token, runs):
    plain, page = "/api/v1/upload/queue?username=boss", "/api/v1/upload/queue?username=boss&view=page"
    got = {"http plain": [], "http page": [], "bridge plain": [], "bridge page": []}
    sizes = {}
    for _ in range(runs):
        for name, path in (("plain", plain), ("page", page)):
            ms, size = timed_http(path, token)
            got["http " + name].append(ms)
            sizes["http " + name] = size
            v = run_in_page(d, QUEUE, path)
            got["bridge " + name].append(v["ms"])
            sizes["bridge " + name] = (v["bytes"], v["n"])
    for k, v in got.items():
        print("  queue %s: %s; size %s" % (k, summary(v), sizes[k]), flush=True)


def run_figures(d, log, claim, watch):
    d.script(FRAMES)
    # The same stretch before the run: what the window's frames are with
    # nothing of the run's on the page.
    d.script(WATCH, ["#up-queue", "#up-progress"])
    time.sleep(watch)
    print("  page idle before the run, %d s: longest frame %.0f ms, frames over 50 ms %d" % (
        watch, d.script("return window.__frames.max;"), d.script("return window.__frames.over;")), flush=True)
    d.script("document.getElementById('up-start').click(); return null;")
    harness.wait_until("the run's progress", lambda: (text(d, "#up-progress-text") or "").startswith("已下单"),
                       timeout=300)
    cmd = erp("GET", "/api/v1/upload/run-cmd?pairingId=" + claim["pairingId"], None, claim["token"])
    ids = cmd.get("ids") or []
    print("  run started: %s; run-cmd start %s with %d ids" % (text(d, "#up-progress-text"), cmd.get("start"),
                                                              len(ids)), flush=True)
    calls = Requests(log)
    d.script(WATCH, ["#up-queue", "#up-progress"])
    time.sleep(watch)
    print("  run polled %d s untouched: longest frame %.0f ms, frames over 50 ms %d; progress reads %d, queue reads %d;"
          " queue mutations %d" % (watch, d.script("return window.__frames.max;"), d.script("return window.__frames.over;"),
             calls.count("/upload/progress"),
             calls.count("/upload/queue"), d.script("return window.__mut['#up-queue'];")), flush=True)
    calls = Requests(log)
    d.script(WATCH, ["#up-queue", "#up-progress"])
    t_end, k = time.monotonic() + watch, 0
    while time.monotonic() < t_end and k < len(ids):
        erp("POST", "/api/v1/upload/claim", {"ids": [ids[k]]}, claim["token"])
        erp("POST", "/api/v1/upload/report", {"results": [{"id": ids[k], "status": "uploaded", "itemId": str(7000 + k),
                                                           "error": ""}]}, claim["token"])
        k += 1
        time.sleep(1.5)
    print("  run polled %d s, one item uploaded every 1.5 s (%d): longest frame %.0f ms, frames over 50 ms %d; progress"
          " reads %d, queue reads %d; queue mutations %d" % (watch, k, d.script("return window.__frames.max;"),
                                             d.script("return window.__frames.over;"),
                                             calls.count("/upload/progress"), calls.count("/upload/queue"),
                                             d.script("return window.__mut['#up-queue'];")), flush=True)
    d.script("window.confirm = function () { return true; };"
             "document.getElementById('up-stop').click(); return null;")
    harness.wait_until("the run stopped", lambda: d.script("return document.getElementById('up-stop').hidden;"),
                       timeout=300)


def precheck_run(d, want, label, desk_pid):
    rss0 = web_rss(desk_pid)[0]
    d.script(FRAMES)
    v = run_in_page(d, PRECHECK, want)
    t_drawn = time.monotonic()
    gaps = sorted(v["chunks"])
    tabs = d.script("return Array.prototype.map.call(document.querySelectorAll('#pc-results .pc-tab'),"
                    " function (e) { return e.textContent; });")
    problems = sum(int(m) for t in tabs if not t.startswith("已通过") for m in re.findall(r"（(\d+)）", t))
    status = lambda: text(d, "#precheck-report-status") or ""
    harness.wait_until("the report sent", lambda: status().startswith("问题记录已上传") or "失败" in status(),
                       timeout=900, step=0.2)
    sent = time.monotonic() - t_drawn
    print("  %s 检测全部: list read afresh %.0f ms; %d chunks, per chunk %s; whole run %.1f s; longest frame %.0f ms;"
          " %s; %s" % (label, v["fetch"] or -1, len(gaps) + 1, summary(gaps) if gaps else "-", v["total"] / 1000,
                       v["frame"], v["head"].strip(), " ".join(tabs)), flush=True)
    print("    report: %d problem rows in %d parts, the last acknowledged %.1f s after the results were drawn (%s);"
          " WebKitWebProcess %.0f -> %.0f MiB" % (problems, max(1, math.ceil(problems / 20)), sent, status(),
                                                  rss0 / 1024, web_rss(desk_pid)[0] / 1024), flush=True)


def precheck_figures(d, n, m, runs, desk_pid, whole):
    d.script("document.querySelector('.tab[data-page=\"precheck\"]').click(); return null;")
    harness.wait_until("the pre-check list", lambda: text(d, "#pc-count") == "共 %d 件" % n, timeout=900)
    d.script(FRAMES)
    gaps = run_in_page(d, SCROLL, "#pc-list .vscroll", 2000, 120)
    print("  pre-check left list of %d scrolled 2,000 px a frame: frame gaps %s" % (n, summary(gaps)), flush=True)
    got = []
    for _ in range(runs):
        got.append(pick(d, "pc-folder", BENCH_FOLDER))
        harness.wait_until("the folder", lambda: text(d, "#pc-count") == "共 %d 件" % m, timeout=300)
        got.append(pick(d, "pc-folder", ""))
        harness.wait_until("all folders", lambda: text(d, "#pc-count") == "共 %d 件" % n, timeout=300)
    print("  folder picked (%d <-> %d rows): click's work %s; to next frame %s" % (
        m, n, summary([g["sync"] for g in got]), summary([g["frame"] for g in got])), flush=True)
    pick(d, "pc-folder", BENCH_FOLDER)
    harness.wait_until("the folder", lambda: text(d, "#pc-count") == "共 %d 件" % m, timeout=300)
    precheck_run(d, "共 %d 件" % m, "folder of %d:" % m, desk_pid)
    if whole:
        pick(d, "pc-folder", "")
        harness.wait_until("all folders", lambda: text(d, "#pc-count") == "共 %d 件" % n, timeout=300)
        precheck_run(d, "共 %d 件" % n, "whole library of %d:" % n, desk_pid)
    tabs, pages = [], []
    names = d.script("return Array.prototype.map.call(document.querySelectorAll('#pc-results .pc-tab'),"
                     " function (e) { return e.getAttribute('data-tab'); });")
    for _ in range(runs):
        for t in names:
            tabs.append(click_frame(d, '#pc-results .pc-tab[data-tab="%s"]' % t))
    big = max(names, key=lambda t: int(re.findall(r"（(\d+)）", text(d, '#pc-results .pc-tab[data-tab="%s"]' % t))[0]))
    click_frame(d, '#pc-results .pc-tab[data-tab="%s"]' % big)
    for _ in range(runs * 2):
        pages.append(click_frame(d, '#pc-results .pc-pager [data-page="1"]'))
    print("  over %d results: tab switch click's work %s, to next frame %s; page turn (tab %s, now %s) click's work"
          " %s, to next frame %s" % (n if whole else m, summary([g["sync"] for g in tabs]), summary([g["frame"] for g in tabs]), big,
                                     text(d, "#pc-results .pc-pageno"), summary([g["sync"] for g in pages]),
                                     summary([g["frame"] for g in pages])), flush=True)


def enqueue_figures(d, folder_id, size):
    d.script("document.querySelector('.tab[data-page=\"upload\"]').click(); return null;")
    pick(d, "up-folder", folder_id)
    harness.wait_until("the upload folder", lambda: text(d, "#up-count") == "共 %d 件" % size, timeout=600)
    d.script("document.getElementById('up-all').click(); return null;")
    d.script(FRAMES)
    v = run_in_page(d, ENQUEUE)
    phases = []
    for at, t in v["phases"]:
        if not phases or phases[-1][1] != t:
            phases.append((at, t))
    print("  加入上传队列 of %d: %.1f s; longest frame %.0f ms; %s%s; phases %s" % (
        size, v["ms"] / 1000, v["frame"], v["toast"], (" check window: " + v["check"]) if v["check"] else "",
        ", ".join("%s at %.1f s" % (t, at / 1000) for at, t in phases)), flush=True)
    d.script("var m = document.getElementById('upcheck-modal'); if (m) m.hidden = true; return null;")


def settings_figures(d, log, token, claims, beats, count, watch):
    beats.close()
    for k in range(count - len(claims)):
        claims.append(claim_shop(token))
    beats = Beats(claims)
    d.script("document.querySelector('.tab[data-page=\"settings\"]').click(); return null;")
    harness.wait_until("the pairings", lambda: d.script(
        "return document.querySelectorAll('#pair-own .pair-row').length;") == count, timeout=120)
    time.sleep(4)
    calls = Requests(log)
    d.script(WATCH, ["#pair-own", "#pair-all", "#up-shop"])
    time.sleep(watch)
    muts = d.script("return window.__mut;")
    print("  settings with %d pairings beating every 5 s, %d s: pairing reads %d; mutations of the own list %d, the"
          " overview %d, the upload shop picker %d; longest frame %.0f ms" % (
              count, watch, calls.count("/api/v1/pairings"), muts["#pair-own"],
              muts["#pair-all"], muts["#up-shop"], d.script("return window.__frames.max;")), flush=True)
    return beats


def main():
    args = sys.argv[1:]
    n = arg(args, "--products", 50000)
    m = arg(args, "--folder", 5000)
    queued = arg(args, "--queued", 1000)
    shops = arg(args, "--pairings", 20)
    watch = arg(args, "--watch", 60)
    runs = arg(args, "--runs", 3)
    only = "queue,run,precheck,whole,upload,settings"
    if "--only" in args:
        at = args.index("--only")
        only = args[at + 1]
        del args[at:at + 2]
    only = only.split(",")
    build = args[0]
    binary = os.path.abspath(os.path.join(build, "desk", "kelo-desktop"))
    maker = os.path.abspath(os.path.join(build, "bench", "kelo-make-library"))
    harness.wait_until("port 8099 free", port_free, timeout=120)
    workdir = harness.make_workdir("kelo-bench-road-")
    try:
        data_home = os.path.join(workdir, "data")
        server_data = os.path.join(data_home, "kelo-desktop", "server-data")
        os.makedirs(server_data)
        t = time.monotonic()
        subprocess.run([maker, "--products", str(n), "--out", server_data, "--owner", "boss", "--queued", str(queued),
                        "--folder", "五千", "--folder-size", str(m)], check=True, stdout=subprocess.DEVNULL)
        print("library of %d written in %.0f s (products.json %.0f MB); %d queued, %d in the folder" % (
            n, time.monotonic() - t, os.path.getsize(os.path.join(server_data, "products.json")) / 1e6, queued, m),
            flush=True)
        with FakeChat() as chat, harness.Desktop(binary, workdir, data_home=data_home) as d:
            chat.answer(clean_risk_answer)
            first_admin_with_list(d, n)
            print("signed in, list of %d held" % n, flush=True)
            d.call("SaveTitleConfig", chat.base_url, "bench-model", "sk-bench")
            d.script("window.confirm = function () { return true; }; return null;")
            token = backend_call("", "POST", "/api/v1/auth/login", {"username": "boss", "password": "secret-123"})["token"]
            claims = [claim_shop(token)]
            beats = Beats(claims)
            erp("POST", "/api/v1/shopee/session", {"base": "https://seller.shopee.tw", "spc": "spc-cookie",
                                                   "scFeSession": "fe-session", "scFeVer": "9.9.9", "shopId": ""},
                claims[0]["token"])
            desk_pid = d.call("TestPid")["ok"]
            log = os.path.join(data_home, "kelo-desktop", "debug.log")
            d.script(FRAMES)

            if "queue" in only:
                print("upload queue with %d queued:" % queued, flush=True)
                queue_figures(d, token, runs)
            d.script("document.querySelector('.tab[data-page=\"upload\"]').click(); return null;")
            harness.wait_until("the shop online", lambda: (text(d, "#up-shop-state") or "").startswith("✓ 在线"),
                               timeout=300)
            harness.wait_until("the session", lambda: (text(d, "#up-session") or "").startswith("会话就绪"), timeout=300)
            harness.wait_until("start enabled", lambda: d.script(
                "return !document.getElementById('up-start').disabled;"), timeout=300)
            if "run" in only:
                run_figures(d, log, claims[0], watch // 2)
            if "precheck" in only:
                print("pre-check page:", flush=True)
                precheck_figures(d, n, m, runs, desk_pid, "whole" in only)
            if "upload" in only:
                print("upload page:", flush=True)
                enqueue_both(d, token, queued, m)
            if "settings" in only:
                print("settings page:", flush=True)
                beats = settings_figures(d, log, token, claims, beats, shops, watch)
            beats.close()
    finally:
        harness.remove_workdir(workdir)


def enqueue_both(d, token, queued, m):
    thousand = backend_call(token, "POST", "/api/v1/folders", {"name": "千件", "parentId": ""})
    for k in range(queued, queued + 1000):
        backend_call(token, "PUT", "/api/v1/products/" + product_id(k), {"folderId": thousand["id"]})
    d.script("document.getElementById('prod-refresh').click(); return null;")
    harness.wait_until("the refreshed list", lambda: d.script(
        "return !document.getElementById('prod-refresh').disabled;"), timeout=900)
    enqueue_figures(d, thousand["id"], 1000)
    enqueue_figures(d, BENCH_FOLDER, m)


if __name__ == "__main__":
    main()
