#!/usr/bin/env python3
"""Figures of the desktop window (bench/README-desktop.md), against a build
with tests on (its test methods), best a Release one:

  bench/desktop_window.py BUILD_DIR [RUNS]

- start to window shown and to page loaded: the program started directly
  under its own Xvfb, timed by when its log lines arrive;
- a small bridge call (TestEcho) measured in the page, alone and with 200
  slow calls (TestSlow) in flight;
- start to first paint: the program started by WebKitWebDriver with a fresh
  data folder (so the embedded backend is written and started too), from the
  process's start to the first contentful paint of its page;
- page load to first paint: the embedded page reloaded in the window, its
  navigation start to the first (contentful) paint WebKit records, and to
  the load event;
- resident memory of kelo-desktop and its WebKit processes;
- with --library N[,N...] (needs bench/kelo-make-library in BUILD_DIR): the
  product page over N realistic products placed in the embedded backend's
  data folder before start: page load to rows drawn (the first list) and to
  the whole list held, with the longest task the page's thread ran, "刷新"
  of an unchanged library, "刷新" after 100 edits, the plain list's
  ApiRequest timed in the page, the longest frame while each list arrives,
  and the WebKitWebProcess memory (now and peak) after the list; with
  --precheck also the pre-check page's "检测全部" over the whole library: the
  list's fresh read, the rule scan's chunks and the whole run; with --batch
  (the library in one folder) also "套用" of the batch window over all of it
  ticked: the click to the batch answer's toast and to the list refreshed,
  with the longest frame and task.
Nothing is asserted; figures are printed.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desk", "tests", "window"))
import harness  # noqa: E402

SHOWN = "【窗口】已显示"
BACKEND = "http://127.0.0.1:8099"  # the embedded backend's fixed address
LOADED = "【窗口】页面已加载"


def startup_times(binary, runs):
    shown, loaded = [], []
    workdir = harness.make_workdir("kelo-bench-")
    xvfb = harness.Xvfb(os.path.join(workdir, "xvfb.log"))
    try:
        for i in range(runs):
            home = os.path.join(workdir, "run%d" % i)
            os.makedirs(home)
            env = dict(os.environ, DISPLAY=xvfb.display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       NO_AT_BRIDGE="1", GDK_BACKEND="x11")
            data_home = os.path.join(home, "data")
            program = harness.place_fixed(binary, data_home)
            log_path = os.path.join(data_home, "kelo-desktop", "debug.log")
            t0 = time.monotonic()
            proc = subprocess.Popen([program], env=env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            # The program's log goes to its debug.log once it starts.
            got = {}
            deadline = t0 + 60
            while len(got) < 2 and time.monotonic() < deadline and proc.poll() is None:
                try:
                    with open(log_path, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                except FileNotFoundError:
                    text = ""
                now = time.monotonic()
                for key in (SHOWN, LOADED):
                    if key in text and key not in got:
                        got[key] = now - t0
                time.sleep(0.005)
            proc.terminate()
            proc.wait()
            shown.append(got.get(SHOWN, float("nan")) * 1000)
            loaded.append(got.get(LOADED, float("nan")) * 1000)
    finally:
        xvfb.stop()
        harness.remove_workdir(workdir)
    return shown, loaded


CALLS = r"""
var n = arguments[0], slow = arguments[1], slowMs = arguments[2];
var app = goApp();
var inflight = [];
for (var i = 0; i < slow; i++) inflight.push(app.TestSlow(slowMs));
var times = [];
var start;
function one(i) {
  if (i === 0) start = performance.now();
  if (i === n) { times.push(performance.now() - start); done(times); return; }
  var t = performance.now();
  app.TestEcho({i: i, s: "小调用"}).then(function () { times.push(performance.now() - t); one(i + 1); },
                                       function (e) { done(String(e)); });
}
// Measured once the slow calls are all on their workers.
// With short slow calls, measured after they all answered (their workers idle).
if (slow && slowMs < 1000) Promise.all(inflight).then(function () { one(0); });
else setTimeout(function () { one(0); }, slow ? 1000 : 0);
"""


PAINT = r"""
var nav = performance.getEntriesByType("navigation")[0];
var paint = {};
performance.getEntriesByType("paint").forEach(function (e) { paint[e.name] = e.startTime; });
return {fp: paint["first-paint"] || null, fcp: paint["first-contentful-paint"] || null,
        load: nav && nav.loadEventEnd ? nav.loadEventEnd : null, marked: window.__benchReload === 1};
"""


def paint_times(d, runs):
    """Reloads the page runs times (after one reload to warm up); answers
    lists of first paint, first contentful paint and load end, in ms after
    the navigation started (nan where WebKit records none)."""
    fp, fcp, load = [], [], []
    for i in range(runs + 1):
        d.script("window.__benchReload = 1; location.reload(); return null;")
        got = {}

        def read():
            try:
                v = d.script(PAINT)
            except harness.Failure:
                return None
            return v if v and not v["marked"] and v["load"] else None

        def painted():
            v = read()
            got.update(v or {})
            return v is not None and v["fcp"] is not None
        harness.wait_until("the reloaded page", lambda: read() is not None)
        try:
            # The paint may be recorded after the load event.
            harness.wait_until("the first paint", painted, timeout=5)
        except harness.Failure:
            pass
        if i == 0:
            continue
        fp.append(got["fp"] if got.get("fp") is not None else float("nan"))
        fcp.append(got["fcp"] if got.get("fcp") is not None else float("nan"))
        load.append(got["load"])
    return fp, fcp, load


FIRST_PAINT = r"""
var p = performance.getEntriesByType("paint").filter(function (e) { return e.name === "first-contentful-paint"; });
return p.length ? performance.timeOrigin + p[0].startTime : null;
"""


def process_start_epoch(pid):
    """When pid started, in seconds since the epoch (10 ms ticks)."""
    with open("/proc/%d/stat" % pid) as f:
        start_ticks = int(f.read().rsplit(") ", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    now = time.time()
    return now - (uptime - start_ticks / os.sysconf("SC_CLK_TCK"))


def start_to_paint(binary, runs):
    """Milliseconds from the program's start to its page's first contentful
    paint, one fresh data folder a run."""
    out = []
    for _ in range(runs):
        workdir = harness.make_workdir("kelo-bench-")
        try:
            with harness.Desktop(binary, workdir) as d:
                pid = d.call("TestPid")["ok"]
                started = process_start_epoch(pid)
                painted = harness.wait_until("the first paint", lambda: d.script(FIRST_PAINT), timeout=30)
                out.append(painted - started * 1000)
        finally:
            harness.remove_workdir(workdir)
    return out


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def tree_rss_kib(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out = []
    todo = [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open("/proc/%d/status" % pid) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            out.append((fields["Name"].strip(), int(fields["VmRSS"].split()[0])))
        except (OSError, KeyError):
            pass
    return out


# Frames: the longest gap between two animation frames since the last reset;
# stall: the longest the page's thread kept a 10 ms timer waiting (a long
# task), which tells the page's own work from a compositor that is slow.
FRAMES = r"""
if (!window.__frames) {
  window.__frames = {last: 0, max: 0, maxAt: 0, stall: 0, over: 0, long: []};
  var tick = function (t) {
    var f = window.__frames;
    if (f.last && t - f.last > f.max) {
      f.max = t - f.last;
      f.maxAt = t;
    }
    if (f.last && t - f.last > 100 && f.long.length < 50) f.long.push([t, t - f.last]);
    if (f.last && t - f.last > 50) f.over++;
    f.last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  var due = performance.now() + 10;
  var tock = function () {
    var now = performance.now();
    window.__frames.stall = Math.max(window.__frames.stall, now - due);
    due = now + 10;
    setTimeout(tock, 10);
  };
  setTimeout(tock, 10);
}
window.__frames.max = 0;
window.__frames.long = [];
window.__frames.last = 0;
window.__frames.stall = 0;
window.__frames.over = 0;
return null;
"""

# "刷新" clicked; window.__res becomes {ms, frame} when the refresh is over
# and the count reads the library's size.
REFRESH = r"""
var want = arguments[0];
window.__res = null;
var done = function (v) { window.__res = v; };
var t0 = performance.now();
var b = document.getElementById("prod-refresh");
b.click();
function check() {
  var c = document.getElementById("prod-count");
  if (!b.disabled && c && c.textContent === want && document.querySelector("#prod-list .prow:not(.phead)")) {
    done({ms: performance.now() - t0, frame: window.__frames.max});
    return;
  }
  setTimeout(check, 2);
}
setTimeout(check, 0);
return null;
"""

# A reloaded page watched from inside: window.__load gets {first} when the
# first list's rows are drawn with the library's count and {whole} when
# "刷新" is enabled again (the rest of a list in parts has arrived), each
# {ms, frame}. Timed in the page, as WebDriver calls every few ms would load
# the window they measure.
WATCH_LOAD = r"""
var want = arguments[0];
window.__load = {};
function check() {
  var L = window.__load;
  var c = document.getElementById("prod-count");
  if (!L.first && c && c.textContent === want && document.querySelector("#prod-list .prow:not(.phead)"))
    L.first = {ms: performance.now(), frame: window.__frames.max, stall: window.__frames.stall};
  var b = document.getElementById("prod-refresh");
  if (L.first && b && !b.disabled) {
    L.whole = {ms: performance.now(), frame: window.__frames.max, stall: window.__frames.stall};
    return;
  }
  setTimeout(check, 2);
}
check();
return null;
"""

PLAIN = r"""
window.__res = null;
var done = function (v) { window.__res = v; };
var t0 = performance.now();
goApp().ApiRequest("GET", "/api/v1/products", {}).then(function (a) {
  done({ms: performance.now() - t0, n: a && a.data ? a.data.length : -1, frame: window.__frames.max});
}, function (e) { done({err: String(e)}); });
return null;
"""

# "检测全部" on the pre-check page, with its folder showing the whole library:
# window.__res becomes {fetch, total, chunks, frame, head} when the results are
# drawn. fetch: the click to the end of the list's fresh read (the panel
# leaves its reading line); chunks: the gaps between progress lines.
PRECHECK = r"""
var want = arguments[0];
window.__res = null;
var done = function (v) { window.__res = v; };
var reading = "正在读取当前文件夹的完整商品清单…";
var panel = document.getElementById("pc-panel");
var marks = [];
var seen = new MutationObserver(function () { marks.push([performance.now(), panel.textContent]); });
seen.observe(panel, {subtree: true, childList: true, characterData: true});
window.__frames.max = 0;
var t0 = performance.now();
document.getElementById("pc-run-all").click();
function check() {
  var head = document.querySelector("#pc-results .pc-head");
  if (head && !document.getElementById("pc-run-all").disabled) {
    seen.disconnect();
    var total = performance.now() - t0;
    var fetch = null, last = null, gaps = [];
    marks.forEach(function (m) {
      if (fetch === null && m[1] !== reading) fetch = m[0] - t0;
      if (m[1].indexOf("规则检测中") === 0) {
        if (last !== null) gaps.push(m[0] - last);
        last = m[0];
      }
    });
    // Read in the frame after: a task that held the page until now counts.
    requestAnimationFrame(function () {
      done({fetch: fetch, total: total, chunks: gaps, frame: window.__frames.max, head: head.textContent,
            count: document.getElementById("pc-count").textContent, want: want});
    });
    return;
  }
  setTimeout(check, 20);
}
setTimeout(check, 0);
return null;
"""


def precheck_case(d, n):
    """检测全部 over the whole library, once; prints its figures."""
    want = "共 %d 件" % n
    d.script("document.querySelector('.tab[data-page=\"precheck\"]').click(); return null;")
    harness.wait_until("the pre-check list", lambda: d.script(
        "var c = document.getElementById('pc-count'); return !!c && c.textContent === arguments[0];", want),
        timeout=600)
    d.script(FRAMES)
    v = run_in_page(d, PRECHECK, want)
    gaps = sorted(v["chunks"])
    print("  检测全部: list read afresh %.0f ms; whole run %.1f s; %d chunks, per chunk median %.0f ms"
          " (p90 %.0f, max %.0f); longest frame %.0f ms; %s" % (
              v["fetch"] or -1, v["total"] / 1000, len(gaps), statistics.median(gaps) if gaps else -1,
              percentile(gaps, 90) if gaps else -1, gaps[-1] if gaps else -1, v["frame"], v["head"].strip()))


# "套用" in the batch window over the whole selection, a 10% discount:
# window.__res becomes {answered, refreshed, frame, stall, toast} once the
# toast has come and the list is refreshed.
BATCH = r"""
window.__res = null;
var done = function (v) { window.__res = v; };
document.querySelector('#be-tabs [data-tab="價格"]').click();
var disc = document.getElementById("be-discount");
disc.value = "0.9";
disc.dispatchEvent(new Event("input", {bubbles: true}));
window.__frames.max = 0;
window.__frames.stall = 0;
var t0 = performance.now();
var answered = null;
document.getElementById("be-apply").click();
var toast = null;
function check() {
  toast = document.getElementById("toast");
  var said = !!toast && toast.textContent.indexOf("批量编辑") === 0;
  if (said && answered === null) answered = performance.now() - t0;
  if (said && !document.getElementById("be-apply").disabled && !document.getElementById("prod-refresh").disabled) {
    var refreshed = performance.now() - t0;
    requestAnimationFrame(function () {
      done({answered: answered, refreshed: refreshed, frame: window.__frames.max, stall: window.__frames.stall,
            frameEnd: window.__frames.maxAt - t0, toast: toast.textContent,
            long: window.__frames.long.filter(function (x) { return x[0] > t0; })
                .map(function (x) { return [Math.round(x[0] - t0), Math.round(x[1])]; })});
    });
    return;
  }
  setTimeout(check, 20);
}
setTimeout(check, 0);
return null;
"""

FOLDER_ID = "f0000000-0000-4000-8000-000000000001"  # kelo-make-library's --folder


def batch_case(d, n):
    """套用 over the whole library ticked in its folder, once; prints its figures."""
    d.script("document.querySelector('.ftree-node[data-folder=\"%s\"]').click(); return null;" % FOLDER_ID)
    harness.wait_until("the folder's list", lambda: d.script(
        "var b = document.getElementById('select-all'); return !!b && !b.disabled &&"
        " document.getElementById('prod-count').textContent === arguments[0];", "共 %d 个商品" % n), timeout=120)
    d.script("document.getElementById('select-all').click(); return null;")
    harness.wait_until("the selection", lambda: d.script(
        "return document.getElementById('sel-line').textContent === arguments[0];", "已選 %d 件" % n), timeout=120)
    d.script("document.getElementById('batch-edit').click(); return null;")
    harness.wait_until("the batch window", lambda: d.script("return !!document.getElementById('be-apply');"))
    d.script(FRAMES)
    v = run_in_page(d, BATCH)
    print("  套用 over %d: batch answer's toast %.1f s, list refreshed %.1f s; longest frame %.0f ms (ending %.1f s"
          " after the click), longest task %.0f ms; %s" % (n, v["answered"] / 1000, v["refreshed"] / 1000, v["frame"],
                                                           v["frameEnd"] / 1000, v["stall"], v["toast"].strip()))
    print("  frames over 100 ms (ms after the click, length): %s" % " ".join("%d:%d" % (a, b) for a, b in v["long"]))


def run_in_page(d, body, *args):
    """Starts body (which sets window.__res) and answers window.__res."""
    d.script(body, *args)
    got = {}

    def over():
        v = d.script("return window.__res;")
        got["v"] = v
        return v is not None
    harness.wait_until("the page's answer", over, timeout=600, step=0.02)
    return got["v"]


def backend_call(token, method, path, body):
    """One call to the embedded backend; answers the decoded answer."""
    req = urllib.request.Request(BACKEND + path, data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return json.loads(resp.read() or b"null")


def product_id(n):
    return "%08x-0000-4000-8000-%012x" % (n >> 32, n & 0xFFFFFFFFFFFF)


def web_processes(pid):
    """(pid, /proc status fields) of each WebKitWebProcess under pid."""
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/status" % p) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if fields.get("Name", "").strip() != "WebKitWebProces":
            continue
        if int(fields.get("PPid", "0").split()[0]) != pid:
            continue
        yield int(p), fields


def web_rss(pid):
    """VmRSS and VmHWM (KiB) of the WebKitWebProcess under pid."""
    best = (0, 0)
    for _, fields in web_processes(pid):
        best = max(best, (int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])))
    return best


IN_NETNS = "KELO_BENCH_IN_NETNS"


def in_own_netns(script):
    """Runs script again in a network namespace of its own with only
    loopback (unless it already is): its fixed ports are its own, and
    addresses outside fail at once."""
    if os.environ.get(IN_NETNS) == "1":
        return
    env = dict(os.environ, **{IN_NETNS: "1"})
    os.execvpe("unshare", ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                           os.path.abspath(script)] + sys.argv[1:], env)


def port_free():
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 8099)) != 0


def first_admin_with_list(d, n, timeout=900):
    """Makes the first administrator through the setup form and waits until
    the page holds the whole list of n products: the count line shows the
    total as soon as the first part is drawn, and "刷新" is disabled (a click
    on it ignored) until the rest has arrived."""
    harness.wait_until("the setup form", lambda: d.script(
        "var f = document.getElementById('setup-form'); return !!f && f.offsetParent !== null;"),
        timeout=timeout)
    d.script("var v = {'setup-username': 'boss', 'setup-password': 'secret-123',"
             " 'setup-password2': 'secret-123'};"
             "for (var k in v) document.getElementById(k).value = v[k];"
             "document.getElementById('setup-btn').click(); return null;")
    harness.wait_until("the list after sign-in", lambda: d.script(
        "var c = document.getElementById('prod-count'); return c ? c.textContent : null;") == "共 %d 个商品" % n,
        timeout=timeout)
    harness.wait_until("the whole list", lambda: d.script(
        "return !document.getElementById('prod-refresh').disabled;"), timeout=timeout)


def library_case(build, binary, n, runs, precheck=False, batch=False):
    # The last case's backend may still be writing its last changes: a new
    # window would take it for its own.
    harness.wait_until("port 8099 free", port_free, timeout=120)
    maker = os.path.abspath(os.path.join(build, "bench", "kelo-make-library"))
    workdir = harness.make_workdir("kelo-bench-lib-")
    try:
        data_home = os.path.join(workdir, "data")
        server_data = os.path.join(data_home, "kelo-desktop", "server-data")
        os.makedirs(server_data)
        subprocess.run([maker, "--products", str(n), "--out", server_data, "--owner", "boss"] +
                       (["--folder", "全部商品"] if batch else []), check=True, stdout=subprocess.DEVNULL)
        size = os.path.getsize(os.path.join(server_data, "products.json"))
        want = "共 %d 个商品" % n
        with harness.Desktop(binary, workdir, data_home=data_home) as d:
            first_admin_with_list(d, n, timeout=600)
            firsts, wholes = [], []
            for _ in range(runs):
                # A fresh page: signs in with the stored login and loads the whole list.
                d.script("window.__benchReload = 1; location.reload(); return null;")
                harness.wait_until("the reloaded page", lambda: d.script(
                    "return window.__benchReload !== 1 && document.readyState === 'complete';"))
                d.script(FRAMES)
                d.script(WATCH_LOAD, want)
                got = {}

                def watched():
                    v = d.script("return window.__load;")
                    got.update(v or {})
                    return bool(v) and "whole" in v
                harness.wait_until("the whole list", watched, timeout=600, step=0.1)
                firsts.append((got["first"]["ms"], got["first"]["frame"], got["first"]["stall"]))
                wholes.append((got["whole"]["ms"], got["whole"]["frame"], got["whole"]["stall"]))
            rss, hwm = web_rss(d.call("TestPid")["ok"])
            token = backend_call("", "POST", "/api/v1/auth/login", {"username": "boss", "password": "secret-123"})["token"]
            unchanged, edited, plain = [], [], []
            for r in range(runs):
                d.script(FRAMES)
                unchanged.append(run_in_page(d, REFRESH, want))
                # Edited straight at the backend, so the page does no work for them.
                for k in range(100):
                    pid = product_id((r * 100 + k) * 7 % n)
                    backend_call(token, "PUT", "/api/v1/products/" + pid, {"name": "改过 %d-%d" % (r, k)})
                d.script(FRAMES)
                edited.append(run_in_page(d, REFRESH, want))
            for _ in range(runs):
                d.script(FRAMES)
                try:
                    plain.append(run_in_page(d, PLAIN))
                except harness.Failure as e:
                    # The plain list can hold the page past WebDriver's wait.
                    print("  the plain list: %s" % e)
                    break
            try:
                rss2, hwm2 = web_rss(d.call("TestPid")["ok"])
            except harness.Failure:
                rss2, hwm2 = 0, 0
            if batch:
                batch_case(d, n)
                rss3, hwm3 = web_rss(d.call("TestPid")["ok"])
                print("  WebKitWebProcess after 套用: %.0f MiB (peak %.0f MiB)" % (rss3 / 1024, hwm3 / 1024))
            if precheck:
                precheck_case(d, n)
                rss3, hwm3 = web_rss(d.call("TestPid")["ok"])
                print("  WebKitWebProcess after 检测全部: %.0f MiB (peak %.0f MiB)" % (rss3 / 1024, hwm3 / 1024))
    finally:
        harness.remove_workdir(workdir)

    def show(label, pairs):
        ms = [p[0] for p in pairs]
        frames = [p[1] for p in pairs]
        stalls = [p[2] for p in pairs if len(p) > 2]
        print("  %-34s median %7.0f ms (runs %s); longest frame %.0f ms%s" % (
            label, statistics.median(ms), ", ".join("%.0f" % v for v in ms), max(frames),
            "; longest task %.0f ms" % max(stalls) if stalls else ""))
    print("library of %d realistic products (products.json %.1f MB):" % (n, size / 1e6))
    show("page load to rows drawn", firsts)
    show("page load to the whole list held", wholes)
    show("刷新, unchanged, to rows drawn", [(v["ms"], v["frame"]) for v in unchanged])
    show("刷新 after 100 edits, to rows drawn", [(v["ms"], v["frame"]) for v in edited])
    if plain and all("ms" in v for v in plain):
        show("ApiRequest of the plain list", [(v["ms"], v["frame"]) for v in plain])
    print("  WebKitWebProcess after the first lists: %.0f MiB (peak %.0f MiB); after the plain lists: %.0f MiB"
          " (peak %.0f MiB)" % (rss / 1024, hwm / 1024, rss2 / 1024, hwm2 / 1024))


def main():
    args = sys.argv[1:]
    sizes = []
    precheck = "--precheck" in args
    if precheck:
        args.remove("--precheck")
    batch = "--batch" in args
    if batch:
        args.remove("--batch")
    if "--library" in args:
        at = args.index("--library")
        sizes = [int(v) for v in args[at + 1].split(",")]
        del args[at:at + 2]
    build = args[0]
    runs = int(args[1]) if len(args) > 1 else 5
    binary = os.path.abspath(os.path.join(build, "desk", "kelo-desktop"))
    if sizes:
        for n in sizes:
            library_case(build, binary, n, min(runs, 3), precheck, batch)
        return
    shown, loaded = startup_times(binary, runs)
    print("start to window shown: median %.0f ms (runs %s)" % (statistics.median(shown),
                                                                ", ".join("%.0f" % v for v in shown)))
    print("start to page loaded:  median %.0f ms (runs %s)" % (statistics.median(loaded),
                                                                ", ".join("%.0f" % v for v in loaded)))
    first = start_to_paint(binary, runs)
    print("start to first contentful paint: median %.0f ms (runs %s)" % (
        statistics.median(first), ", ".join("%.0f" % v for v in first)))
    workdir = harness.make_workdir("kelo-bench-")
    try:
        with harness.Desktop(binary, workdir) as d:
            d.call("TestEcho", 1)  # warm
            fp, fcp, load = paint_times(d, 3 * runs)
            # WebKit records no "first-paint" entry, only the contentful one.
            for label, values in (("first paint", fp), ("first contentful paint", fcp), ("load event end", load)):
                if all(v != v for v in values):
                    continue
                print("page load to %-22s: median %.0f ms (runs %s)" % (
                    label, statistics.median(values), ", ".join("%.0f" % v for v in values)))
            for slow, slow_ms, label in ((0, 0, "alone"), (200, 8000, "200 slow in flight"),
                                         (200, 10, "200 slow just done")):
                times = d.async_script(CALLS, 1000, slow, slow_ms)
                if not isinstance(times, list):
                    print("calls failed:", times)
                    continue
                total = times.pop()
                # performance.now() ticks in whole milliseconds here: the mean
                # comes from the total, the percentiles are whole ticks.
                print("bridge call, %-18s: mean %.3f ms, p50 %.0f ms, p99 %.0f ms (%d calls)" % (
                    label, total / len(times), percentile(times, 50), percentile(times, 99), len(times)))
            pid = d.call("TestPid")["ok"]
            rss = tree_rss_kib(pid)
            for name, kib in rss:
                print("  RSS %-22s %7.1f MiB" % (name, kib / 1024))
            print("RSS total: %.1f MiB in %d processes" % (sum(k for _, k in rss) / 1024, len(rss)))
    finally:
        harness.remove_workdir(workdir)


if __name__ == "__main__":
    main()
