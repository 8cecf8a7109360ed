#!/usr/bin/env python3
"""What the watermark page's grid pays to paint, style by style, in the real
window (bench/README-desktop.md, "The watermark grid's paint"), against a
Release build with tests on (as bench/pages_window.py):

  bench/grid_window.py BUILD_DIR [--products N] [--rounds R] [--frames F] [--only a,b,...] [--shots DIR]

N realistic products (default 50,000) in one folder; the watermark page's
grid of that folder is picked (a folder of 2, then the big one: click to next
frame, 3 times) and scrolled 2,000 px a frame for F frames (default 120)
under each variant of VARIANTS, each right after a turn as built, R rounds
(default 3). A variant is a style sheet added to the page for its turn. Each
turn prints the median frame gap (p90), the pick, and the CPU time of the
main threads of WebKitWebProcess, the window and the X server per frame (their
schedstat): in software painting the web process's is where the paint shows.
On a shared machine only the pairs count, not the figures. --only takes the
variants' places in VARIANTS; --shots saves a screenshot of the grid at rest
under each variant in DIR, to compare their looks. Runs in a network
namespace of its own with loopback only, as pages_window.py (its image
addresses fail at once there). Nothing is asserted.
"""
import base64
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "desk", "tests", "window"))
import desktop_window  # noqa: E402

desktop_window.in_own_netns(__file__)
import harness  # noqa: E402
from desktop_window import backend_call, first_admin_with_list, port_free, run_in_page, web_processes  # noqa: E402
from pages_window import BENCH_FOLDER, FLOOR, PICK, SCROLL, arg, load  # noqa: E402

# name, style sheet added for the turn (None: the plain scroller of
# pages_window.py over the grid's box instead of the grid). The first two
# after the floor bring back what the page drew before it was made cheaper.
VARIANTS = [
    ("as built", ""),
    ("plain scroller (floor)", None),
    ("the bar's old blurred shadow", ".topbar { box-shadow: 0 1px 3px rgba(15, 23, 42, 0.08),"
     " 0 1px 2px rgba(15, 23, 42, 0.04); } .topbar::after { content: none; }"),
    ("the thumbnail's old rounded clip", ".opt-thumb { overflow: hidden; } .opt-thumb img { border-radius: 0; }"),
    ("no bar shadow at all", ".topbar::after { content: none; }"),
    ("bar not sticky", ".topbar { position: static; }"),
    ("card corners square", ".opt-card { border-radius: 0; }"),
    ("card corners 4 px", ".opt-card { border-radius: 4px; }"),
    ("card rounded, no border", ".opt-card { border-width: 0; padding: 5px; }"),
    ("card rounded, no background", ".opt-card { background: none; }"),
    ("card background inside its border", ".opt-card { background-clip: padding-box; }"),
    ("thumb corners square", ".opt-thumb, .opt-thumb img { border-radius: 0; }"),
    ("tick square", ".opt-tick { border-radius: 0; }"),
    ("tick hidden", ".opt-tick { visibility: hidden; }"),
    ("view button hidden", ".opt-view { visibility: hidden; }"),
    ("view and tick hidden", ".opt-view, .opt-tick { visibility: hidden; }"),
    ("no ellipsis", ".opt-name { text-overflow: clip; }"),
    ("names hidden", ".opt-name { visibility: hidden; }"),
    ("imgs without src hidden", ".opt-thumb img:not([src]) { visibility: hidden; }"),
    ("no layers on tick and view", ".opt-view, .opt-tick { position: static; float: left; z-index: auto; }"),
    ("card not positioned", ".opt-card { position: static; }"),
    ("cards hidden", ".opt-card { visibility: hidden; }"),
    ("grid hidden", "#wmProductGrid .vg-window { visibility: hidden; }"),
]

GRID_SIZE = r"""
var g = document.getElementById('wmProductGrid');
var card = g.querySelector('.opt-card');
var row = g.querySelector('.vg-row');
return {w: innerWidth, h: innerHeight, cards: g.querySelectorAll('[data-vid]').length,
        cols: row ? row.children.length : 0, cardH: card ? card.offsetHeight : 0,
        imgs: g.querySelectorAll('img').length};
"""

STYLE = r"""
var s = document.getElementById('bench-variant');
if (!s) { s = document.createElement('style'); s.id = 'bench-variant'; document.head.appendChild(s); }
s.textContent = arguments[0];
window.scrollTo(0, 0);
return null;
"""


def median(values):
    return statistics.median(values)


def text_arg(args, name):
    """The value after name, taken out of args; None without it."""
    if name not in args:
        return None
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def cpu_ns(pid):
    """Time on a CPU of the process's main thread, in ns (its schedstat)."""
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[0])


def main():
    args = sys.argv[1:]
    n = arg(args, "--products", 50000)
    rounds = arg(args, "--rounds", 3)
    frames = arg(args, "--frames", 120)
    shots = text_arg(args, "--shots")
    if shots:
        os.makedirs(shots, exist_ok=True)
    only = text_arg(args, "--only")
    only = set(only.split(",")) if only else None
    variants = [v for k, v in enumerate(VARIANTS) if only is None or str(k) in only or k == 0]
    build = args[0]
    binary = os.path.abspath(os.path.join(build, "desk", "kelo-desktop"))
    maker = os.path.abspath(os.path.join(build, "bench", "kelo-make-library"))
    harness.wait_until("port 8099 free", port_free, timeout=120)
    workdir = harness.make_workdir("kelo-bench-grid-")
    try:
        data_home = os.path.join(workdir, "data")
        server_data = os.path.join(data_home, "kelo-desktop", "server-data")
        os.makedirs(server_data)
        t = time.monotonic()
        subprocess.run([maker, "--products", str(n), "--out", server_data, "--owner", "boss", "--folder", "大库"],
                       check=True, stdout=subprocess.DEVNULL)
        print("library of %d written in %.0f s" % (n, time.monotonic() - t), flush=True)
        with harness.Desktop(binary, workdir, data_home=data_home) as d:
            first_admin_with_list(d, n)
            token = backend_call("", "POST", "/api/v1/auth/login", {"username": "boss", "password": "secret-123"})["token"]
            small = backend_call(token, "POST", "/api/v1/folders", {"name": "两件", "parentId": ""})
            for k in range(2):
                backend_call(token, "POST", "/api/v1/products", {"name": "小 %d" % k, "folderId": small["id"]})
            d.script("document.getElementById('prod-refresh').click(); return null;")
            harness.wait_until("the refreshed list", lambda: d.script(
                "var c = document.getElementById('prod-count'); return c && c.textContent === '共 %d 个商品'"
                " && !document.getElementById('prod-refresh').disabled;" % (n + 2)), timeout=900)
            d.script("document.querySelector('.tab[data-page=\"watermark\"]').click(); return null;")
            harness.wait_until("the watermark tree", lambda: d.script(
                "return !!document.querySelector('#wmFolderTree [data-pick=\"%s\"]');" % BENCH_FOLDER))
            run_in_page(d, PICK, "#wmFolderTree", BENCH_FOLDER)
            time.sleep(1)
            print("grid: %s" % d.script(GRID_SIZE), flush=True)
            desk = d.call("TestPid")["ok"]
            threads = {"web": next(p for p, _ in web_processes(desk)), "window": desk, "X": d.xvfb.proc.pid}
            def turn(css, shot=None):
                d.script(STYLE, css or "")
                time.sleep(0.5)
                if shot:
                    with open(shot, "wb") as f:
                        f.write(base64.b64decode(d.get("screenshot")))
                picks = []
                for _ in range(3):
                    run_in_page(d, PICK, "#wmFolderTree", small["id"])
                    picks.append(run_in_page(d, PICK, "#wmFolderTree", BENCH_FOLDER)["frame"])
                time.sleep(0.3)
                cpu0 = {k: cpu_ns(p) for k, p in threads.items()}
                gaps = run_in_page(d, SCROLL if css is not None else FLOOR, "#wmProductGrid", 2000, frames)
                cpu = {k: (cpu_ns(p) - cpu0[k]) / 1e6 / len(gaps) for k, p in threads.items()}
                d.script(STYLE, "")
                return {"scroll": median(gaps), "p90": sorted(gaps)[int(0.9 * (len(gaps) - 1))],
                        "pick": median(picks), "cpu": cpu}

            # Each variant right after a turn as built, so a drift of the
            # machine or the page over the session falls on both.
            results = {name: [] for name, _ in variants[1:]}
            for r in range(rounds):
                for k, (name, css) in enumerate(variants[1:]):
                    shot = shots and r == 0 and os.path.join(shots, "%02d.png" % (k + 1))
                    base, got = turn("", shots and r == 0 and os.path.join(shots, "00.png")), turn(css, shot)
                    results[name].append((base, got))
                    print("round %d, %-32s scroll %5.1f / %5.1f ms (p90 %5.1f / %5.1f), pick %5.1f / %5.1f ms;"
                          " CPU a frame: web %4.1f / %4.1f ms, window %4.1f / %4.1f, X %4.1f / %4.1f; load %s" % (
                              r + 1, name, base["scroll"], got["scroll"], base["p90"], got["p90"], base["pick"],
                              got["pick"], base["cpu"]["web"], got["cpu"]["web"], base["cpu"]["window"],
                              got["cpu"]["window"], base["cpu"]["X"], got["cpu"]["X"], load()), flush=True)
            print("\nas built / variant, medians over the rounds (and of the differences):")
            for name, _ in variants[1:]:
                pairs = results[name]

                def m(key, side):
                    return median([pair[side][key] if key != "web" else pair[side]["cpu"]["web"] for pair in pairs])

                def dm(key):
                    return median([(b[key] - g[key]) if key != "web" else (b["cpu"]["web"] - g["cpu"]["web"])
                                   for b, g in pairs])
                print("  %-32s scroll %5.1f / %5.1f ms (saves %4.1f), pick %5.1f / %5.1f ms (saves %4.1f),"
                      " web thread %4.1f / %4.1f ms a frame (saves %4.1f)" % (
                          name, m("scroll", 0), m("scroll", 1), dm("scroll"), m("pick", 0), m("pick", 1), dm("pick"),
                          m("web", 0), m("web", 1), dm("web")))
    finally:
        harness.remove_workdir(workdir)


if __name__ == "__main__":
    main()
