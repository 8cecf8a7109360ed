#!/usr/bin/env python3
"""Memory of a library whose every record was edited once.

Makes a library of --products realistic products (kelo-make-library), starts
the Release kelo-erp on it and edits every record once (`PUT
/api/v1/products/{id}` with `{"stock": …}`, one at a time, as the member who
owns them), then waits until the data folder is quiet (the rewrites the edits
set off have finished) and edits the same records a second time. VmRSS (and its
anonymous part) is read before the edits, after each round and after each
wait, beside the size of "products.json". Nothing leaves 127.0.0.1; the folder is removed on
every way out.

    bench/edited_memory.py --erp build-rel/kelo-erp [--products 20000] [--tmp DIR]
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_scale as ls  # noqa: E402


def rss(pid):
    """VmRSS and its anonymous part (the heap; the rest is mostly the mapped
    products.json), in MiB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "RssAnon"):
                out[k] = int(v.split()[0]) / 1024
    return out


def edit_all(run, ids, round_no):
    c = ls.Conn(run.port)
    h = dict(run.auth, **{"Content-Type": "application/json"})
    t0 = time.monotonic()
    try:
        for k, pid in enumerate(ids):
            status, _, _, _ = c.request("PUT", "/api/v1/products/" + pid, h, json.dumps({"stock": round_no * 1000 + k % 1000}))
            if status != 200:
                raise RuntimeError("edit answered %d" % status)
    finally:
        c.close()
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description="memory after every record was edited once (loopback only)")
    ap.add_argument("--erp", required=True, help="a Release kelo-erp")
    ap.add_argument("--make-library", help="kelo-make-library (default: beside --erp)")
    ap.add_argument("--products", type=int, default=20000)
    ap.add_argument("--tmp", default=tempfile.gettempdir())
    ap.add_argument("--quiet", type=float, default=3, help="seconds without a file change that end a wait")
    args = ap.parse_args()
    args.erp = os.path.abspath(args.erp)
    args.make_library = os.path.abspath(ls.find_tool(args.make_library, args.erp, "kelo-make-library"))
    # What library_scale.Run reads of its arguments.
    args.queued, args.many, args.start_timeout, args.durable_glob = 0, 1, 900, "products*"
    signal.signal(signal.SIGTERM, ls.on_signal)
    signal.signal(signal.SIGHUP, ls.on_signal)
    tmp = tempfile.mkdtemp(prefix="kelo-edited-memory-", dir=args.tmp)
    run = ls.Run(args, args.products, tmp)
    fig = {"products": args.products, "loadavg_before": os.getloadavg()[0], "erp": args.erp}
    try:
        run.make_fixture()
        run.start_erp()
        run.log_in()
        c = ls.Conn(run.port)
        try:
            _, _, body, _ = c.request("GET", "/api/v1/products", run.auth, keep=True)
        finally:
            c.close()
        ids = [p["id"] for p in json.loads(body)]
        ls.wait_quiet(run.data, "products*", args.quiet, 600)
        fig["products_json_mib"] = os.path.getsize(run.products) / 2**20
        fig["rss_before_mib"] = rss(run.erp.pid)
        for r in (1, 2):
            fig["round%d_s" % r] = edit_all(run, ids, r)
            fig["rss_after_round%d_mib" % r] = rss(run.erp.pid)
            ls.wait_quiet(run.data, "products*", args.quiet, 900)
            fig["rss_after_wait%d_mib" % r] = rss(run.erp.pid)
            run.log("round %d: %.1f s, VmRSS %.0f MiB (anonymous %.0f), after the wait %.0f MiB (anonymous %.0f)"
                    % (r, fig["round%d_s" % r], fig["rss_after_round%d_mib" % r]["VmRSS"],
                       fig["rss_after_round%d_mib" % r]["RssAnon"], fig["rss_after_wait%d_mib" % r]["VmRSS"],
                       fig["rss_after_wait%d_mib" % r]["RssAnon"]))
        fig["hwm_mib"] = ls.proc_status(run.erp.pid).get("VmHWM", 0) / 2**20
    finally:
        if run.erp is not None:
            ls.stop_child(run.erp, 30)
        if getattr(run, "erp_log", None):
            run.erp_log.close()
        ls.stop_all_children()
        shutil.rmtree(tmp, ignore_errors=True)
    print(json.dumps(fig, indent=1))


if __name__ == "__main__":
    main()
