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
- resident memory of kelo-desktop and its WebKit processes.
Nothing is asserted; figures are printed.
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desk", "tests", "window"))
import harness  # noqa: E402

SHOWN = "【窗口】已显示"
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


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    binary = os.path.abspath(os.path.join(build, "desk", "kelo-desktop"))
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
