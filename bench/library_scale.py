#!/usr/bin/env python3
"""Scaling run of the product library against the real kelo-erp, on loopback only.

For each size N it writes a library of N realistic products owned by one
member (kelo-make-library; the first --queued of them ready for upload),
starts the given kelo-erp on it in a fresh temporary folder and a reserved
port of 127.0.0.1, and measures, each figure beside a reference taken in the
same run:

  start-up to healthy      exec to the first 200 of GET /api/v1/health;
                           ref: reading products.json (the second of two
                           reads, so from the page cache)
  memory                   VmRSS and VmHWM after start and under 16
                           concurrent lists; ref: the size of products.json,
                           and the bare server under the same lists
  product list             GET /api/v1/products as the owner, plain and
                           gzip, 1 and 16 (--many) keep-alive clients, p50/p99;
                           ref: the same answer bytes from kelo-bare-serve
                           (our HTTP layer, one route, bytes in memory);
                           the gzip body against one gzip (level 6) of the
                           plain answer, and the first plain and gzip lists
                           after the start against the plain p50
  page form                ?view=page whole and its first part of 1,000,
                           plain and gzip, 1 client: the gzip body against
                           one gzip of the plain answer, the first gzip
                           answer and the gzip p50 against the plain p50
  edit until durable       PUT /api/v1/products/{id} until a library file
                           (--durable-glob in the data folder) has changed
                           after the answer; ref: a small append + fsync and
                           an SQLite WAL update of one row of N (one row per
                           product holding its JSON), in the same folder; and
                           the floor: the bare server answering the same
                           record after an append of a line the size of the
                           edit's (record and undo snapshot) + fsync
  claim/report             pairs per second of the extension's upload queue;
                           ref: the health loop's rate on the same server;
                           a pair's p50 against two small appends + fsync;
                           half the ready products as at start, half after
                           the enqueue route (the claim keeps its verdict)
  health                   one keep-alive client in a loop; ref: the same
                           loop on the bare server
  health during a write    the longest health wait from a batch edit until
                           its write is on disk; ref: the longest wait in an
                           idle window of the same length
  shutdown                 SIGTERM to exit; ref: copying products.json's
                           bytes in the same folder with fsync

Ratios are kelo-erp / reference: above 1 is slower (or more memory) for
times and sizes, below 1 is fewer per second for rates. Nothing is timed
against a limit; the figures are printed as a markdown table, and written as
JSON with --json FILE. Every process started is stopped and every temporary
folder removed on every way out (--keep keeps the folders).

Usage:
  bench/library_scale.py --erp build-rel/kelo-erp [--sizes 1000,10000,50000]
                         [--with-100k] [--json FILE] [--keep] [--force]
kelo-make-library and kelo-bare-serve are looked up beside --erp (and in
its bench/ folder) unless --make-library and --bare name them.
Python 3 standard library only; nothing leaves 127.0.0.1.
"""

import argparse
import ctypes
import datetime
import fnmatch
import gzip
import json
import math
import os
import platform
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
OWNER = "seller"
# Before this round's work the server holds about 160 KiB per product at its
# peak (16 GB for 100,000); a size is skipped when this much is not available.
DEFAULT_KIB_PER_PRODUCT = 170
# Left to the other users of the machine in any case.
MEMORY_RESERVE = 2 << 30
# Temporary file suffixes of the store's atomic writes: not yet the library.
TEMP_SUFFIXES = (".tmp", ".bak")

children = []  # every process started, stopped on every way out


# ---------------------------------------------------------------- processes


def die_with_parent():
    """In the child before exec: a SIGKILL to this script takes the servers
    with it too (PR_SET_PDEATHSIG)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def stop_child(proc, timeout=30):
    """SIGTERM, then SIGKILL after timeout; answers the seconds to exit."""
    if proc.poll() is not None:
        return 0.0
    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return time.monotonic() - t0


def stop_all_children():
    for p in children:
        try:
            stop_child(p, 10)
        except OSError:
            pass


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def reserve_port():
    # Bound, never listening: the number stays ours until the server binds it
    # with SO_REUSEADDR too.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, 0))
    return s, s.getsockname()[1]


def proc_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM", "Threads"):
                    out[k] = int(v.split()[0]) * (1024 if k != "Threads" else 1)
    except (OSError, ValueError):
        pass
    return out


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


class RSSSampler:
    """Samples a process's VmRSS every 20 ms on its own thread; max_rss is
    read after stop()."""

    def __init__(self, pid):
        self.pid = pid
        self.max_rss = 0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set():
            self.max_rss = max(self.max_rss, proc_status(self.pid).get("VmRSS", 0))
            self.stop_flag.wait(0.02)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return self.max_rss


# ---------------------------------------------------------------- HTTP client


class HTTPError(Exception):
    pass


class Conn:
    """A keep-alive HTTP/1.1 client over one socket that can count a body
    without keeping it, so the client costs little beside the server.
    Not thread-safe: one per thread."""

    def __init__(self, port, timeout=600.0):
        self.port = port
        self.timeout = timeout
        self.sock = None
        self.buf = bytearray()

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None
        self.buf = bytearray()

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise HTTPError("connection closed")
        self.buf += data

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[: i + 2]
                return line
            self._fill()

    def _take(self, n, out):
        while n > 0:
            if not self.buf:
                self._fill()
            k = min(n, len(self.buf))
            if out is not None:
                out += self.buf[:k]
            del self.buf[:k]
            n -= k

    def request(self, method, path, headers=None, body=None, keep=False):
        """Answers (status, headers, body or None, body length)."""
        if self.sock is None:
            self.sock = socket.create_connection((HOST, self.port), timeout=self.timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(body, str):
            body = body.encode()
        head = ["%s %s HTTP/1.1" % (method, path), "Host: %s:%d" % (HOST, self.port)]
        for k, v in (headers or {}).items():
            head.append("%s: %s" % (k, v))
        if body is not None:
            head.append("Content-Length: %d" % len(body))
        try:
            self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + (body or b""))
            status_line = self._line()
            parts = status_line.split(b" ", 2)
            if len(parts) < 2 or not parts[0].startswith(b"HTTP/"):
                raise HTTPError("bad status line %r" % status_line[:80])
            status = int(parts[1])
            hdrs = {}
            while True:
                line = self._line()
                if not line:
                    break
                k, _, v = line.decode("latin-1").partition(":")
                hdrs[k.strip().lower()] = v.strip()
            out = bytearray() if keep else None
            length = 0
            if method == "HEAD" or status in (204, 304):
                pass
            elif "chunked" in hdrs.get("transfer-encoding", "").lower():
                while True:
                    size = int(self._line().split(b";", 1)[0], 16)
                    if size == 0:
                        while self._line():
                            pass
                        break
                    self._take(size, out)
                    length += size
                    if self._line():
                        raise HTTPError("chunk not ended by CRLF")
            elif "content-length" in hdrs:
                length = int(hdrs["content-length"])
                self._take(length, out)
            else:
                try:
                    while True:
                        self._fill()
                except HTTPError:
                    pass
                length = len(self.buf)
                if out is not None:
                    out += self.buf
                self.close()
        except (OSError, ValueError, HTTPError):
            self.close()
            raise
        if hdrs.get("connection", "").lower() == "close":
            self.close()
        return status, hdrs, (bytes(out) if keep else None), length


def call_json(port, method, path, token=None, body=None, expect=200):
    c = Conn(port)
    try:
        h = {"Content-Type": "application/json"} if body is not None else {}
        if token:
            h["Authorization"] = "Bearer " + token
        status, _, data, _ = c.request(method, path, h, None if body is None else json.dumps(body), keep=True)
    finally:
        c.close()
    if status != expect:
        raise HTTPError("%s %s answered %d: %s" % (method, path, status, data[:300]))
    return json.loads(data)


def health_once(port, timeout=2.0):
    try:
        s = socket.create_connection((HOST, port), timeout=timeout)
    except OSError:
        return False
    c = Conn(port, timeout)
    c.sock = s
    try:
        status, _, body, _ = c.request("GET", "/api/v1/health", keep=True)
        return status == 200
    except (OSError, HTTPError):
        return False
    finally:
        c.close()


# ---------------------------------------------------------------- statistics


def pct(values, p):
    """Nearest rank; None for no values."""
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, max(0, math.ceil(p / 100.0 * len(v)) - 1))]


def summary(latencies, wall=None, errors=0):
    out = {"n": len(latencies), "p50": pct(latencies, 50), "p99": pct(latencies, 99),
           "max": max(latencies) if latencies else None, "errors": errors,
           # The health loops' tens of thousands are left out of the JSON.
           "samples": [round(x, 6) for x in sorted(latencies)] if len(latencies) <= 1000 else None}
    if wall:
        out["per_second"] = len(latencies) / wall
    return out


def timed_loop(port, request, clients, seconds, max_requests, min_per_client=1, sampler_pid=None):
    """Runs `request(conn)` (answers True when the answer was right) from
    `clients` threads with a keep-alive connection each, until `seconds` have
    passed (each client makes at least min_per_client) or max_requests were
    made. Answers the summary, with the highest VmRSS of sampler_pid."""
    lock = threading.Lock()
    latencies, errors = [], [0]
    started = [0]
    end = time.monotonic() + seconds

    def client():
        c = Conn(port)
        mine = 0
        try:
            while True:
                with lock:
                    if started[0] >= max_requests or (mine >= min_per_client and time.monotonic() >= end):
                        return
                    started[0] += 1
                mine += 1
                t0 = time.monotonic()
                try:
                    ok = request(c)
                except (OSError, HTTPError):
                    ok = False
                took = time.monotonic() - t0
                with lock:
                    latencies.append(took)
                    if not ok:
                        errors[0] += 1
        finally:
            c.close()

    sampler = RSSSampler(sampler_pid) if sampler_pid else None
    t0 = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - t0
    out = summary(latencies, wall, errors[0])
    if sampler:
        out["max_rss"] = sampler.stop()
        out["hwm_after"] = proc_status(sampler_pid).get("VmHWM")
    return out


# ---------------------------------------------------------------- references


def proc_cpu_seconds(pid):
    """CPU time the process's threads have run so far, by the scheduler's own
    count (se.sum_exec_runtime, in ms) where the kernel gives it, else by the
    clock tick (/proc/PID/stat)."""
    total, found = 0.0, False
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/sched" % (base, tid)) as f:
                for line in f:
                    if line.startswith("se.sum_exec_runtime"):
                        total += float(line.split(":")[1])
                        found = True
                        break
        except (OSError, ValueError, IndexError):
            pass
    if found:
        return total / 1e3
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_file_seconds(path):
    """Reads the file twice; answers the seconds of the second read."""
    buf = bytearray(8 << 20)
    took = 0.0
    for _ in range(2):
        t0 = time.monotonic()
        with open(path, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass
        took = time.monotonic() - t0
    return took


def copy_fsync_seconds(src, folder):
    """Copies src's bytes to a new file in folder with fsync (file and
    folder), as a whole-file store write does; answers the seconds."""
    dst = os.path.join(folder, "scale-ref-copy.tmp")
    buf = bytearray(8 << 20)
    t0 = time.monotonic()
    with open(src, "rb", buffering=0) as f:
        fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while True:
                n = f.readinto(buf)
                if not n:
                    break
                view = memoryview(buf)[:n]
                while view:
                    view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
    dfd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    took = time.monotonic() - t0
    os.unlink(dst)
    return took


# The reference's small append.
SMALL_LINE = b'{"op":"edit","id":"00000000-0000-4000-8000-000000000000","stock":1}\n'


def fsync_append(folder, count, size=0):
    """Appends a small line (or one of size bytes) count times, each with fsync."""
    path = os.path.join(folder, "scale-ref-append.log")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    line = SMALL_LINE
    if size > len(line):
        line = line[:-2] + b',"pad":"' + b"x" * (size - len(line) - 9) + b'"}\n'
    lat = []
    try:
        for _ in range(count):
            t0 = time.monotonic()
            os.write(fd, line)
            os.fsync(fd)
            lat.append(time.monotonic() - t0)
    finally:
        os.close(fd)
        os.unlink(path)
    return summary(lat)


def first_product_json(products_path):
    with open(products_path, "rb") as f:
        head = f.read(4 << 20).decode("utf-8", "replace")
    obj, _ = json.JSONDecoder().raw_decode(head, 1)
    return obj


def sqlite_wal_updates(folder, n_rows, sample, count):
    """One row per product holding its JSON (the fixture's first product for
    every row, ids distinct); answers the build seconds and the summary of
    `count` single-row updates, each its own durable transaction."""
    path = os.path.join(folder, "scale-ref.sqlite")
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE products (id TEXT PRIMARY KEY, json TEXT NOT NULL)")
        text = json.dumps(sample, ensure_ascii=False, separators=(",", ":"))
        t0 = time.monotonic()
        db.execute("BEGIN")
        db.executemany("INSERT INTO products VALUES (?, ?)", (("p%08d" % i, text) for i in range(n_rows)))
        db.execute("COMMIT")
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        build = time.monotonic() - t0
        lat = []
        for k in range(count):
            sample["stock"] = 1000 + k
            edited = json.dumps(sample, ensure_ascii=False, separators=(",", ":"))
            row = "p%08d" % ((k * 7919) % n_rows)
            t0 = time.monotonic()
            db.execute("UPDATE products SET json = ? WHERE id = ?", (edited, row))
            lat.append(time.monotonic() - t0)
        return build, summary(lat)
    finally:
        db.close()
        for suffix in ("", "-wal", "-shm"):
            try:
                os.unlink(path + suffix)
            except FileNotFoundError:
                pass


# ---------------------------------------------------------------- the library files


def library_state(folder, pattern):
    out = {}
    for name in os.listdir(folder):
        if name.startswith(".") or name.endswith(TEMP_SUFFIXES) or not fnmatch.fnmatch(name, pattern):
            continue
        try:
            st = os.stat(os.path.join(folder, name))
        except FileNotFoundError:
            continue
        out[name] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return out


def wait_changed(folder, pattern, before, timeout):
    """Answers the monotonic time at which the library files first differ
    from `before` (polled every half millisecond), or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if library_state(folder, pattern) != before:
            return time.monotonic()
        time.sleep(0.0005)
    return None


def wait_quiet(folder, pattern, quiet, timeout):
    """Waits until the library files have not changed for `quiet` seconds."""
    end = time.monotonic() + timeout
    state, since = library_state(folder, pattern), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = library_state(folder, pattern)
        if now != state:
            state, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return True
    return False


# ---------------------------------------------------------------- one size


class Run:
    """One size's run: the folder, the servers and the figures. Used by the
    main thread only (the loops' threads get their own connections)."""

    def __init__(self, args, n, tmp):
        self.args = args
        self.n = n
        self.tmp = tmp
        self.data = os.path.join(tmp, "data")
        self.products = os.path.join(self.data, "products.json")
        self.fig = {"products": n, "many": args.many}
        self.erp = None
        self.bare = None

    def log(self, text):
        print("  [%d] %s" % (self.n, text), file=sys.stderr, flush=True)

    def make_fixture(self):
        self.fig["loadavg_before"] = os.getloadavg()[0]
        t0 = time.monotonic()
        subprocess.run([self.args.make_library, "--products", str(self.n), "--out", self.data,
                        "--owner", OWNER, "--queued", str(min(self.n, self.args.queued))], check=True)
        size = os.path.getsize(self.products)
        self.fig["products_json_bytes"] = size
        self.log("fixture %.1f MiB in %.1f s" % (size / 2**20, time.monotonic() - t0))
        # The fixture's pages on the disk now, so that their writeback does
        # not fall into the figures (it held every fsync up to a second at
        # 100,000).
        t0 = time.monotonic()
        os.sync()
        self.log("synced in %.1f s" % (time.monotonic() - t0))

    def start_erp(self):
        fe = os.path.join(self.tmp, "fe")
        ext = os.path.join(self.tmp, "ext")
        os.makedirs(fe, exist_ok=True)
        os.makedirs(ext, exist_ok=True)
        self.fig["startup_ref_read_s"] = read_file_seconds(self.products)
        holder, port = reserve_port()
        self.port = port
        self.erp_log = open(os.path.join(self.tmp, "erp.log"), "wb")
        t0 = time.monotonic()
        self.erp = subprocess.Popen(
            [self.args.erp, "-data", self.data, "-addr", HOST, "-port", str(port), "-frontend", fe,
             "-extension", ext, "-gendir", os.path.join(self.tmp, "generated")],
            stdout=self.erp_log, stderr=subprocess.STDOUT, cwd=self.tmp, preexec_fn=die_with_parent)
        children.append(self.erp)
        try:
            deadline = t0 + self.args.start_timeout
            while not health_once(port, 1.0):
                if self.erp.poll() is not None:
                    raise RuntimeError("kelo-erp ended with %d; log %s" % (self.erp.returncode, self.tail_log()))
                if time.monotonic() > deadline:
                    raise RuntimeError("kelo-erp not healthy after %d s; log %s"
                                       % (self.args.start_timeout, self.tail_log()))
                time.sleep(0.005)
            self.fig["startup_s"] = time.monotonic() - t0
        finally:
            holder.close()
        st = proc_status(self.erp.pid)
        self.fig["rss_after_start"] = st.get("VmRSS")
        self.fig["hwm_after_start"] = st.get("VmHWM")
        self.log("healthy after %.2f s, resident %.0f MiB" % (self.fig["startup_s"], st.get("VmRSS", 0) / 2**20))

    def tail_log(self):
        try:
            with open(os.path.join(self.tmp, "erp.log"), "rb") as f:
                return f.read()[-2000:].decode("utf-8", "replace")
        except OSError:
            return "(no log)"

    def log_in(self):
        admin = call_json(self.port, "POST", "/api/v1/auth/setup", body={"username": "admin", "password": "scale-admin"})
        member = call_json(self.port, "POST", "/api/v1/users", admin["token"],
                           {"username": OWNER, "password": "scale-member"})
        self.token = member["token"]
        self.auth = {"Authorization": "Bearer " + self.token}

    def save_list(self):
        c = Conn(self.port)
        try:
            # The first of each after the start: the plain one decodes what
            # the decoders have not, the gzip one compresses every record.
            t0 = time.monotonic()
            status, _, plain, _ = c.request("GET", "/api/v1/products", self.auth, keep=True)
            t1 = time.monotonic()
            gstatus, ghdrs, gz, _ = c.request("GET", "/api/v1/products", dict(self.auth, **{"Accept-Encoding": "gzip"}),
                                              keep=True)
            t2 = time.monotonic()
        finally:
            c.close()
        self.fig["list_plain_first_s"] = t1 - t0
        self.fig["list_gzip_first_s"] = t2 - t1
        self.fig["list_gzip_one_gzip_bytes"] = len(gzip.compress(plain, 6))
        if status != 200 or gstatus != 200:
            raise RuntimeError("product list answered %d / %d" % (status, gstatus))
        self.list_path = os.path.join(self.tmp, "list.json")
        with open(self.list_path, "wb") as f:
            f.write(plain)
        self.fig["list_bytes"] = len(plain)
        self.fig["list_gzip_bytes"] = len(gz)
        self.fig["list_gzip_matches"] = (ghdrs.get("content-encoding") == "gzip" and gzip.decompress(gz) == plain)
        listed = json.loads(plain)
        self.fig["listed"] = len(listed)
        self.ready_ids = [p["id"] for p in listed if p.get("status") == "ready"]
        self.other_ids = [p["id"] for p in listed if p.get("status") != "ready"] or [p["id"] for p in listed]
        self.log("list %.1f MiB (gzip %.1f MiB), %d listed, %d ready"
                 % (len(plain) / 2**20, len(gz) / 2**20, len(listed), len(self.ready_ids)))

    def page_lists(self):
        """The page form, whole and its first part, plain and gzip: the first
        gzip answer of each, then one client's loop of each."""
        gz_headers = dict(self.auth, **{"Accept-Encoding": "gzip"})
        for name, path in (("page", "/api/v1/products?view=page"), ("page_part", "/api/v1/products?view=page&limit=1000")):
            c = Conn(self.port)
            try:
                t0 = time.monotonic()
                gstatus, ghdrs, gz, _ = c.request("GET", path, gz_headers, keep=True)
                t1 = time.monotonic()
                status, _, plain, _ = c.request("GET", path, self.auth, keep=True)
            finally:
                c.close()
            if status != 200 or gstatus != 200:
                raise RuntimeError("%s answered %d / %d" % (path, status, gstatus))
            f = self.fig[name] = {"bytes": len(plain), "gzip_bytes": len(gz), "one_gzip_bytes": len(gzip.compress(plain, 6)),
                                  "gzip_first_s": t1 - t0,
                                  "gzip_matches": ghdrs.get("content-encoding") == "gzip" and gzip.decompress(gz) == plain}
            for enc, headers in (("plain", self.auth), ("gzip", gz_headers)):
                def one(c, headers=headers, path=path):
                    status, _, _, _ = c.request("GET", path, headers)
                    return status == 200

                f[enc] = timed_loop(self.port, one, 1, self.args.list_seconds, self.args.list_max)
            self.log("%s: %.1f MiB, gzip %.2f MiB (one gzip %.2f MiB), first gzip %.0f ms, p50 plain %.1f / gzip %.1f ms"
                     % (name, f["bytes"] / 2**20, f["gzip_bytes"] / 2**20, f["one_gzip_bytes"] / 2**20,
                        f["gzip_first_s"] * 1e3, f["plain"]["p50"] * 1e3, f["gzip"]["p50"] * 1e3))

    def list_loops(self, port, prefix, pid, expect_bytes):
        """The four list loops against one server."""
        for enc in ("plain", "gzip"):
            headers = dict(self.auth)
            if enc == "gzip":
                headers["Accept-Encoding"] = "gzip"
            want = expect_bytes[enc]

            def one(c, headers=headers, want=want):
                status, _, _, length = c.request("GET", "/api/v1/products", headers)
                return status == 200 and length == want

            many = self.args.many
            for clients in (1, many):
                key = "%s_list_%s_%d" % (prefix, enc, clients)
                self.fig[key] = timed_loop(port, one, clients, self.args.list_seconds, self.args.list_max,
                                           sampler_pid=pid if clients == many else None)
                s = self.fig[key]
                self.log("%s: p50 %.1f ms p99 %.1f ms (n %d, errors %d)"
                         % (key, s["p50"] * 1e3, s["p99"] * 1e3, s["n"], s["errors"]))

    def health_loop(self, port, key):
        def one(c):
            status, _, _, _ = c.request("GET", "/api/v1/health")
            return status == 200

        self.fig[key] = timed_loop(port, one, 1, self.args.health_seconds, 10**9)
        s = self.fig[key]
        self.log("%s: %.0f/s, p99 %.2f ms" % (key, s["per_second"], s["p99"] * 1e3))

    def claim_report(self):
        """Half the ready products as they were at start (no verdict of the
        listing check yet), the other half after "加入上传队列" (the enqueue
        route), whose verdict the claim then keeps."""
        half = len(self.ready_ids) // 2
        self.pair_loop(self.ready_ids[:half], "claim_report")
        later = self.ready_ids[half:]
        if later:
            h = dict(self.auth, **{"Content-Type": "application/json"})
            c = Conn(self.port)
            try:
                status, _, body, _ = c.request("POST", "/api/v1/upload/enqueue", h, json.dumps({"ids": later}), keep=True)
            finally:
                c.close()
            if status != 200:
                raise RuntimeError("enqueue answered %d: %s" % (status, body[:200]))
            self.pair_loop(later, "claim_report_enqueued")

    def pair_loop(self, ids, key):
        lat, not_claimed, errors = [], 0, 0
        c = Conn(self.port)
        h = dict(self.auth, **{"Content-Type": "application/json"})
        t_start = time.monotonic()
        end = t_start + self.args.pair_seconds
        try:
            for i, pid in enumerate(ids):
                if i >= self.args.pairs or (i >= 3 and time.monotonic() >= end):
                    break
                t0 = time.monotonic()
                status, _, body, _ = c.request("POST", "/api/v1/upload/claim", h, json.dumps({"ids": [pid]}), keep=True)
                if status != 200 or json.loads(body).get("claimed") != 1:
                    not_claimed += 1
                    continue
                report = {"results": [{"id": pid, "status": "uploaded", "itemId": "scale-%d" % i}]}
                status, _, _, _ = c.request("POST", "/api/v1/upload/report", h, json.dumps(report))
                lat.append(time.monotonic() - t0)
                if status != 200:
                    errors += 1
        finally:
            c.close()
        wall = time.monotonic() - t_start
        self.fig[key] = summary(lat, wall, errors)
        self.fig[key]["not_claimed"] = not_claimed
        s = self.fig[key]
        if lat:
            self.log("%s: %.2f pairs/s, p50 %.1f ms (n %d, not claimed %d)"
                     % (key, s["per_second"], s["p50"] * 1e3, s["n"], not_claimed))

    def settle(self):
        """Waits for the library files to be quiet and the decoders of the
        start to be done, so the CPU counted is the calls'."""
        if not wait_quiet(self.data, self.args.durable_glob, 1.5, 300):
            self.log("library files never quiet before the edits")
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            cpu0 = proc_cpu_seconds(self.erp.pid)
            time.sleep(0.5)
            if proc_cpu_seconds(self.erp.pid) - cpu0 < 0.05:
                break

    def edits(self):
        """Edits of the last 8 listed products in turn, each followed by the
        same call to the bare servers (the floor: an append of a line of the
        edit's size + fsync, then the record's bytes; and the same with a
        small line), so that the ratios are of calls made side by side."""
        pattern = self.args.durable_glob
        self.settle()
        answered, durable, lost = [], [], 0
        ids = self.other_ids[-8:]
        c = Conn(self.port)
        h = dict(self.auth, **{"Content-Type": "application/json"})
        # The record an edit answers, for the bare servers.
        status, _, body, _ = c.request("GET", "/api/v1/products/" + ids[0], self.auth, keep=True)
        if status != 200:
            raise RuntimeError("product answered %d" % status)
        answer = os.path.join(self.tmp, "bare-edit-answer.json")
        with open(answer, "wb") as f:
            f.write(body)
        bares = []  # (key, process, port, journal, connection, latencies)
        for key, line in (("bare_edit", self.edit_line_bytes()), ("bare_edit_small", len(SMALL_LINE))):
            journal = os.path.join(self.data, "%s-journal.log" % key)
            proc, port = self.spawn_bare("--file", answer, "--edit-answer", answer, "--edit-journal", journal,
                                         "--edit-line-bytes", str(line))
            bares.append((key, proc, port, journal, Conn(port), []))
            self.fig[key + "_line_bytes"] = line
        end = time.monotonic() + self.args.edit_seconds
        cpu = [0.0, 0.0]
        # Each server's CPU over the whole loop: the other's calls in between
        # cost it nothing, and nothing else runs in it meanwhile.
        cpu0 = [proc_cpu_seconds(self.erp.pid), proc_cpu_seconds(bares[0][1].pid)]
        try:
            for k in range(self.args.edits):
                if k >= 3 and time.monotonic() >= end:
                    break
                pid = ids[k % len(ids)]
                before = library_state(self.data, pattern)
                t0 = time.monotonic()
                status, _, _, _ = c.request("PUT", "/api/v1/products/" + pid, h, json.dumps({"stock": 500 + k}))
                t1 = time.monotonic()
                if status != 200:
                    raise RuntimeError("edit answered %d" % status)
                changed = wait_changed(self.data, pattern, before, 300)
                answered.append(t1 - t0)
                if changed is None:
                    lost += 1
                else:
                    durable.append(max(changed, t1) - t0)
                for key, proc, port, journal, bc, lat in bares:
                    t0 = time.monotonic()
                    status, _, _, _ = bc.request("PUT", "/api/v1/products/bare", h, json.dumps({"stock": 500 + k}))
                    lat.append(time.monotonic() - t0)
                    if status != 200:
                        raise RuntimeError("bare edit answered %d" % status)
            cpu = [proc_cpu_seconds(self.erp.pid) - cpu0[0], proc_cpu_seconds(bares[0][1].pid) - cpu0[1]]
        finally:
            c.close()
            for key, proc, port, journal, bc, lat in bares:
                bc.close()
                stop_child(proc)
                if os.path.exists(journal):
                    os.unlink(journal)
        self.fig["edit_answered"] = summary(answered)
        self.fig["edit_durable"] = summary(durable, errors=lost)
        n = max(1, len(answered))
        self.fig["edit_cpu_ms"] = cpu[0] / n * 1e3
        self.fig["bare_edit_cpu_ms"] = cpu[1] / n * 1e3
        for key, proc, port, journal, bc, lat in bares:
            self.fig[key] = summary(lat)
        s = self.fig["edit_durable"]
        self.log("edit until durable: p50 %.2f ms p99 %.2f ms (n %d); floor p50 %.2f ms, small line %.2f ms; "
                 "CPU per edit %.3f ms (floor %.3f ms)"
                 % (s["p50"] * 1e3, s["p99"] * 1e3, s["n"], self.fig["bare_edit"]["p50"] * 1e3,
                    self.fig["bare_edit_small"]["p50"] * 1e3, self.fig["edit_cpu_ms"], self.fig["bare_edit_cpu_ms"]))

    def submit_body(self, k):
        """A collection submit of a new item made from a stored product's
        members, so its record is the library's size."""
        if not hasattr(self, "submit_base"):
            c = Conn(self.port)
            try:
                status, _, body, _ = c.request("GET", "/api/v1/products/" + self.other_ids[0], self.auth, keep=True)
            finally:
                c.close()
            if status != 200:
                raise RuntimeError("product answered %d" % status)
            p = json.loads(body)
            base = {m: p[m] for m in ("name", "description", "price", "currency", "stock", "images",
                                      "variations", "models") if p.get(m) is not None}
            base["source"] = dict(p.get("source") or {})
            self.submit_base = base
        b = dict(self.submit_base)
        b["source"] = dict(b["source"], itemId="rewrite-%d" % k)
        return json.dumps(b)

    def over_rewrite(self):
        """Edits of records not edited before and collection submits of new
        items, one client each, side by side, until the journal has passed its
        bound and both snapshot files were rewritten and the journal restarted,
        and a second after that. The window is from the start of the
        rewrite's temporary file, less a second, to the journal's restart and
        a second more; every call overlapping it counts."""
        events = {}
        stop = threading.Event()
        samples = {"edit": [], "submit": []}  # (start, latency)
        errors = {"edit": 0, "submit": 0}
        journal = os.path.join(self.data, "products.journal")

        def stat(name):
            try:
                st = os.stat(os.path.join(self.data, name))
                return st.st_ino, st.st_size
            except OSError:
                return None, 0

        def watch():
            ino0 = {f: stat(f)[0] for f in ("products.json", "history.json")}
            last = stat("products.journal")[1]
            while not stop.is_set():
                now = time.monotonic()
                if "tmp" not in events and os.path.exists(os.path.join(self.data, "products.json.tmp")):
                    events["tmp"] = now
                for f in ("products.json", "history.json"):
                    if f not in events and stat(f)[0] != ino0[f]:
                        events[f] = now
                size = stat("products.journal")[1]
                if "products.json" in events and "restart" not in events and size < last:
                    events["restart"] = now
                last = size
                time.sleep(0.002)

        def loop(kind, ids):
            c = Conn(self.port)
            h = dict(self.auth, **{"Content-Type": "application/json"})
            k = 0
            try:
                while not stop.is_set():
                    if kind == "edit":
                        path, method, body = "/api/v1/products/" + ids[k % len(ids)], "PUT", json.dumps({"stock": 7 + k})
                    else:
                        path, method, body = "/api/v1/collection/submit", "POST", self.submit_body(k)
                    t0 = time.monotonic()
                    try:
                        status = c.request(method, path, h, body)[0]
                    except (OSError, HTTPError):
                        status = 0
                    samples[kind].append((t0, time.monotonic() - t0))
                    if status != 200:
                        errors[kind] += 1
                    k += 1
            finally:
                c.close()

        def probe():
            # The disk's own waits over the same time: one small append +
            # fsync every 2 ms in the same folder, by this script.
            path = os.path.join(self.data, "rewrite-probe.log")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            try:
                while not stop.is_set():
                    t0 = time.monotonic()
                    os.write(fd, SMALL_LINE)
                    os.fsync(fd)
                    samples["probe"].append((t0, time.monotonic() - t0))
                    time.sleep(0.002)
            finally:
                os.close(fd)
                os.unlink(path)

        samples["probe"] = []
        errors["probe"] = 0
        self.submit_body(0)
        # Records not edited yet, so each edit journals the snapshot's bytes as well.
        ids = self.other_ids[: max(1, len(self.other_ids) - 8)]
        threads = [threading.Thread(target=watch, daemon=True),
                   threading.Thread(target=loop, args=("edit", ids), daemon=True),
                   threading.Thread(target=loop, args=("submit", None), daemon=True),
                   threading.Thread(target=probe, daemon=True)]
        t_start = time.monotonic()
        for t in threads:
            t.start()
        deadline = t_start + self.args.rewrite_timeout
        while time.monotonic() < deadline and not ("restart" in events and time.monotonic() > events["restart"] + 1):
            time.sleep(0.05)
        stop.set()
        for t in threads:
            t.join()
        out = {"events": {k: v - t_start for k, v in events.items()}, "journal_bytes_after": stat("products.journal")[1]}
        if "restart" not in events:
            out["incomplete"] = True
            out["timeout_s"] = self.args.rewrite_timeout
        lo = events.get("tmp", events.get("products.json", t_start)) - 1
        hi = events.get("restart", time.monotonic()) + 1
        for kind in ("edit", "submit", "probe"):
            before = [lat for (st, lat) in samples[kind] if st + lat < lo]
            span = [lat for (st, lat) in samples[kind] if st <= hi and st + lat >= lo]
            s = summary(span, errors=errors[kind])
            s["p999"] = pct(span, 99.9)
            s["before_p50"] = pct(before, 50)
            s["before_n"] = len(before)
            s["samples"] = None
            # Where the slow ones fell, against the events' times.
            s["slow"] = [(round(st - t_start, 3), round(lat, 4)) for (st, lat) in samples[kind] if lat > 0.02]
            out[kind] = s
            self.log("%s over the rewrite: p50 %.2f ms, p99.9 %.1f ms, slowest %.1f ms (n %d; before it p50 %.2f ms)"
                     % (kind, (s["p50"] or 0) * 1e3, (s["p999"] or 0) * 1e3, (s["max"] or 0) * 1e3, s["n"],
                        (s["before_p50"] or 0) * 1e3))
        self.fig["over_rewrite"] = out

    def health_during_write(self):
        pattern = self.args.durable_glob
        wait_quiet(self.data, pattern, 1.5, 300)
        waits = []  # (start, latency)
        stop = threading.Event()

        def poll():
            c = Conn(self.port)
            try:
                while not stop.is_set():
                    t0 = time.monotonic()
                    try:
                        c.request("GET", "/api/v1/health")
                    except (OSError, HTTPError):
                        pass
                    waits.append((t0, time.monotonic() - t0))
            finally:
                c.close()

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        idle_start = time.monotonic()
        time.sleep(self.args.idle_window)
        idle_end = time.monotonic()
        ids = (self.other_ids + self.ready_ids)[: self.args.batch_ids]
        before = library_state(self.data, pattern)
        c = Conn(self.port)
        t0 = time.monotonic()
        try:
            status, _, _, _ = c.request("POST", "/api/v1/products/batch",
                                        dict(self.auth, **{"Content-Type": "application/json"}),
                                        json.dumps({"ids": ids, "stock": {"min": 5, "max": 5}}))
        finally:
            c.close()
        t1 = time.monotonic()
        changed = wait_changed(self.data, pattern, before, 600)
        # A write that began before the last change may still be settling.
        wait_quiet(self.data, pattern, 0.5, 600)
        w_end = time.monotonic()
        stop.set()
        poller.join()
        during = [lat for (start, lat) in waits if t0 <= start + lat and start <= w_end]
        idle = [lat for (start, lat) in waits if idle_start <= start and start + lat <= idle_end]
        self.fig["batch"] = {"ids": len(ids), "status": status, "answered_s": t1 - t0,
                             "durable_s": (max(changed, t1) - t0) if changed else None,
                             "health_max_during_s": max(during) if during else None,
                             "health_max_idle_s": max(idle) if idle else None,
                             "health_calls_during": len(during)}
        b = self.fig["batch"]
        self.log("batch of %d: answered %.2f s, durable %s s, longest health wait %.1f ms (idle %.1f ms)"
                 % (len(ids), b["answered_s"], "%.2f" % b["durable_s"] if b["durable_s"] else "?",
                    (b["health_max_during_s"] or 0) * 1e3, (b["health_max_idle_s"] or 0) * 1e3))

    def shutdown(self):
        self.fig["shutdown_ref_copy_s"] = copy_fsync_seconds(self.products, self.data)
        t0 = time.monotonic()
        self.erp.send_signal(signal.SIGTERM)
        try:
            code = self.erp.wait(300)
        except subprocess.TimeoutExpired:
            self.erp.kill()
            code = self.erp.wait()
        self.fig["shutdown_s"] = time.monotonic() - t0
        self.fig["shutdown_exit_code"] = code
        self.log("shutdown %.2f s (exit %d)" % (self.fig["shutdown_s"], code))

    def spawn_bare(self, *flags):
        """Starts kelo-bare-serve with flags; answers (process, port)."""
        proc = subprocess.Popen([self.args.bare, "--addr", HOST, "--port", "0"] + list(flags),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.tmp,
                                preexec_fn=die_with_parent)
        children.append(proc)
        line = proc.stdout.readline().decode()
        m = re.match(r"listening on [\d.]+:(\d+)", line)
        if not m:
            stop_child(proc)
            raise RuntimeError("kelo-bare-serve did not start: %r" % line)
        return proc, int(m.group(1))

    def start_bare(self):
        self.bare, self.bare_port = self.spawn_bare("--file", self.list_path)

    def edit_line_bytes(self):
        # An edit's journal line holds the record and its undo snapshot.
        return 2 * os.path.getsize(self.products) // max(1, self.n)

    def references(self):
        self.fig["ref_fsync_append"] = fsync_append(self.data, self.args.ref_count)
        # The fsync of the edit's own line is the floor under the edit's figure.
        self.fig["edit_line_bytes"] = self.edit_line_bytes()
        self.fig["ref_fsync_append_edit_line"] = fsync_append(self.data, self.args.ref_count, self.fig["edit_line_bytes"])
        build, upd = sqlite_wal_updates(self.data, self.n, first_product_json(self.products), self.args.ref_count)
        self.fig["ref_sqlite_build_s"] = build
        self.fig["ref_sqlite_update"] = upd
        self.log("fsync append p50 %.2f ms; sqlite WAL update p50 %.2f ms (table built in %.1f s)"
                 % (self.fig["ref_fsync_append"]["p50"] * 1e3, upd["p50"] * 1e3, build))

    def run(self):
        self.make_fixture()
        self.start_erp()
        self.log_in()
        self.save_list()
        if self.args.rewrite_only:
            self.settle()
            self.over_rewrite()
            return self.fig
        sizes = {"plain": self.fig["list_bytes"], "gzip": self.fig["list_gzip_bytes"]}
        self.list_loops(self.port, "erp", self.erp.pid, sizes)
        self.page_lists()
        self.health_loop(self.port, "erp_health")
        self.claim_report()
        self.edits()
        self.over_rewrite()
        self.health_during_write()
        self.shutdown()
        self.start_bare()
        bare_sizes = {"plain": self.fig["list_bytes"], "gzip": None}
        # The bare server's gzip is its own; its length is learnt from one call.
        c = Conn(self.bare_port)
        try:
            bare_sizes["gzip"] = c.request("GET", "/api/v1/products", {"Accept-Encoding": "gzip"})[3]
        finally:
            c.close()
        self.fig["bare_list_gzip_bytes"] = bare_sizes["gzip"]
        self.list_loops(self.bare_port, "bare", self.bare.pid, bare_sizes)
        self.health_loop(self.bare_port, "bare_health")
        stop_child(self.bare)
        self.references()
        return self.fig


# ---------------------------------------------------------------- the table


def ms(x):
    if x is None:
        return "–"
    if x < 0.01:
        return "%.2f ms" % (x * 1e3)
    return "%.1f ms" % (x * 1e3) if x < 1 else "%.2f s" % x


def mib(x):
    if x is None:
        return "–"
    if x < 2**20:
        return "%.0f KiB" % (x / 2**10)
    return "%.1f MiB" % (x / 2**20) if x < 10 * 2**20 else "%.0f MiB" % (x / 2**20)


def ratio(a, b):
    if a is None or not b:
        return "–"
    r = a / b
    if r < 0.1:
        return "×%.2g" % r
    return "×%.0f" % r if r >= 100 else ("×%.1f" % r if r >= 10 else "×%.2f" % r)


def pair(s):
    return "%s / %s" % (ms(s["p50"]), ms(s["p99"]))


def rewrite_rows(f, row):
    """The rows of the calls over a rewrite; answers their figures."""
    ov = f.get("over_rewrite")
    if ov:
        for kind, what in (("edit", "edit"), ("submit", "collection submit")):
            o = ov[kind]
            if o["n"]:
                row("%s over a rewrite of products.json: p50 / p99.9 / slowest (n)" % what,
                    "%s / %s / %s (%d)" % (ms(o["p50"]), ms(o["p999"]), ms(o["max"]), o["n"]),
                    "its p50 over the rewrite", ms(o["p50"]), "%s / %s" % (ratio(o["p999"], o["p50"]), ratio(o["max"], o["p50"])))
        pr = ov.get("probe")
        if pr and pr["n"]:
            row("small append + fsync by the script over the same time: p50 / p99.9 / slowest (n)",
                "%s / %s / %s (%d)" % (ms(pr["p50"]), ms(pr["p999"]), ms(pr["max"]), pr["n"]),
                "its p50 before the rewrite", ms(pr["before_p50"]), ratio(pr["max"], pr["before_p50"]))
        ev = ov["events"]
        if "tmp" in ev and "products.json" in ev:
            row("the rewrite: temporary file to products.json's rename / to the journal's restart",
                "%s / %s" % (ms(ev["products.json"] - ev["tmp"]), ms(ev["restart"] - ev["tmp"]) if "restart" in ev else "-"),
                "", "", "")
    return ov


def rewrite_table(f):
    rows = []
    ov = rewrite_rows(f, lambda *cells: rows.append("| %s |" % " | ".join(cells)))
    head = ("### %d products, calls over a rewrite only (products.json %s; load average %.1f before)\n\n"
            % (f["products"], mib(f["products_json_bytes"]), f["loadavg_before"]))
    head += "| measure | kelo-erp | reference | reference value | ratio |\n|---|---|---|---|---|\n"
    note = ("\nno rewrite seen within %d s of edits and submits\n" % ov["timeout_s"]) if ov and ov.get("incomplete") else ""
    return head + "\n".join(rows) + "\n" + note


def table(f):
    rows = []

    def row(what, value, ref, ref_value, r):
        rows.append("| %s | %s | %s | %s | %s |" % (what, value, ref, ref_value, r))

    row("start-up to healthy", ms(f["startup_s"]), "read products.json (2nd read, page cache)",
        ms(f["startup_ref_read_s"]), ratio(f["startup_s"], f["startup_ref_read_s"]))
    size = f["products_json_bytes"]
    row("resident after start (VmRSS)", mib(f["rss_after_start"]), "size of products.json", mib(size),
        ratio(f["rss_after_start"], size))
    row("peak after start (VmHWM)", mib(f["hwm_after_start"]), "size of products.json", mib(size),
        ratio(f["hwm_after_start"], size))
    for enc in ("plain", "gzip"):
        many = f.get("many", 16)
        e, b = f["erp_list_%s_%d" % (enc, many)], f["bare_list_%s_%d" % (enc, many)]
        row("resident under %d lists, %s (max sampled / VmHWM)" % (many, enc), "%s / %s" % (mib(e["max_rss"]), mib(e["hwm_after"])),
            "bare server, same lists", "%s / %s" % (mib(b["max_rss"]), mib(b["hwm_after"])), ratio(e["max_rss"], b["max_rss"]))
    for enc in ("plain", "gzip"):
        for clients in (1, f.get("many", 16)):
            e, b = f["erp_list_%s_%d" % (enc, clients)], f["bare_list_%s_%d" % (enc, clients)]
            row("product list, %s, %d client%s: p50 / p99 (n)" % (enc, clients, "s" if clients > 1 else ""),
                "%s (%d)" % (pair(e), e["n"]), "bare server, same bytes", "%s (%d)" % (pair(b), b["n"]),
                "%s / %s" % (ratio(e["p50"], b["p50"]), ratio(e["p99"], b["p99"])))
    one = f.get("list_gzip_one_gzip_bytes")
    if one:
        row("product list, gzip: body", mib(f["list_gzip_bytes"]), "one gzip (level 6) of the plain list", mib(one),
            ratio(f["list_gzip_bytes"], one))
        p1 = f["erp_list_plain_1"]["p50"]
        row("first plain list after start", ms(f["list_plain_first_s"]), "plain list, 1 client, p50", ms(p1),
            ratio(f["list_plain_first_s"], p1))
        row("first gzip list after start (after the first plain one)", ms(f["list_gzip_first_s"]),
            "plain list, 1 client, p50", ms(p1), ratio(f["list_gzip_first_s"], p1))
    for name, what in (("page", "page form (`?view=page`)"), ("page_part", "page form, first part of 1,000")):
        pg = f.get(name)
        if not pg:
            continue
        row("%s, gzip: body" % what, mib(pg["gzip_bytes"]), "one gzip (level 6) of its plain answer (%s)" % mib(pg["bytes"]),
            mib(pg["one_gzip_bytes"]), ratio(pg["gzip_bytes"], pg["one_gzip_bytes"]))
        row("%s, first gzip answer after start" % what, ms(pg["gzip_first_s"]), "plain, 1 client, p50",
            ms(pg["plain"]["p50"]), ratio(pg["gzip_first_s"], pg["plain"]["p50"]))
        row("%s, gzip, 1 client: p50 / p99 (n)" % what, "%s (%d)" % (pair(pg["gzip"]), pg["gzip"]["n"]),
            "plain, 1 client", "%s (%d)" % (pair(pg["plain"]), pg["plain"]["n"]),
            "%s / %s" % (ratio(pg["gzip"]["p50"], pg["plain"]["p50"]), ratio(pg["gzip"]["p99"], pg["plain"]["p99"])))
    e, a, s = f["edit_durable"], f["ref_fsync_append"], f["ref_sqlite_update"]
    row("edit until durable: p50 / p99 (n)", "%s (%d)" % (pair(e), e["n"]), "append + fsync", pair(a),
        "%s / %s" % (ratio(e["p50"], a["p50"]), ratio(e["p99"], a["p99"])))
    big = f.get("ref_fsync_append_edit_line")
    if big:
        row("edit until durable: p50 / p99", pair(e), "append of the edit's line (%.0f KB) + fsync" % (f["edit_line_bytes"] / 1e3),
            pair(big), "%s / %s" % (ratio(e["p50"], big["p50"]), ratio(e["p99"], big["p99"])))
    floor = f.get("bare_edit")
    if floor:
        row("edit until durable: p50 / p99", pair(e), "bare server: the same answer after an append of the edit's line + fsync",
            pair(floor), "%s / %s" % (ratio(e["p50"], floor["p50"]), ratio(e["p99"], floor["p99"])))
        row("that bare edit (the floor): p50 / p99", pair(floor), "append + fsync", pair(a),
            "%s / %s" % (ratio(floor["p50"], a["p50"]), ratio(floor["p99"], a["p99"])))
    if f.get("edit_cpu_ms") is not None:
        row("server CPU per edit", "%.3f ms" % f["edit_cpu_ms"], "the floor's per edit", "%.3f ms" % f["bare_edit_cpu_ms"],
            ratio(f["edit_cpu_ms"], f["bare_edit_cpu_ms"]))
    small = f.get("bare_edit_small")
    if small:
        row("bare edit, small line: p50 / p99", pair(small), "append + fsync", pair(a),
            "%s / %s" % (ratio(small["p50"], a["p50"]), ratio(small["p99"], a["p99"])))
    row("edit until durable: p50 / p99", pair(e), "SQLite WAL update of 1 row of %d" % f["products"], pair(s),
        "%s / %s" % (ratio(e["p50"], s["p50"]), ratio(e["p99"], s["p99"])))
    row("edit answered: p50 / p99", pair(f["edit_answered"]), "", "", "")
    ov = rewrite_rows(f, row)
    cr, h = f["claim_report"], f["erp_health"]
    row("claim/report pairs per second (n)", "%.3g/s (%d)" % (cr.get("per_second", 0), cr["n"]),
        "health loop, same server", "%.0f/s" % h["per_second"], ratio(cr.get("per_second"), h["per_second"]))
    if cr.get("p50") is not None:
        row("claim/report pair, one client: p50", ms(cr["p50"]), "two appends + fsync, p50", ms(2 * a["p50"]),
            ratio(cr["p50"], 2 * a["p50"]))
    ce = f.get("claim_report_enqueued", {})
    if ce.get("p50") is not None:
        row("claim/report pair after the enqueue, one client: p50 (n)", "%s (%d)" % (ms(ce["p50"]), ce["n"]),
            "two appends + fsync, p50", ms(2 * a["p50"]), ratio(ce["p50"], 2 * a["p50"]))
    bh = f["bare_health"]
    row("health loop: per second", "%.0f/s" % h["per_second"], "bare server", "%.0f/s" % bh["per_second"],
        ratio(h["per_second"], bh["per_second"]))
    row("health loop: p99", ms(h["p99"]), "bare server", ms(bh["p99"]), ratio(h["p99"], bh["p99"]))
    b = f["batch"]
    row("longest health wait, batch edit of %d until on disk" % b["ids"], ms(b["health_max_during_s"]),
        "same loop, idle window", ms(b["health_max_idle_s"]), ratio(b["health_max_during_s"], b["health_max_idle_s"]))
    row("batch edit answered / on disk", "%s / %s" % (ms(b["answered_s"]), ms(b["durable_s"])), "", "", "")
    row("shutdown (SIGTERM to exit %d)" % f["shutdown_exit_code"], ms(f["shutdown_s"]),
        "copy products.json + fsync", ms(f["shutdown_ref_copy_s"]), ratio(f["shutdown_s"], f["shutdown_ref_copy_s"]))
    notes = []
    if not f["list_gzip_matches"]:
        notes.append("the gzip list did not decompress to the plain list")
    for name in ("page", "page_part"):
        if name in f and not f[name]["gzip_matches"]:
            notes.append("the gzip %s did not decompress to the plain one" % name)
    if f["listed"] != f["products"]:
        notes.append("%d listed of %d" % (f["listed"], f["products"]))
    errs = sum(f[k]["errors"] for k in f if isinstance(f[k], dict) and "errors" in f[k])
    if errs:
        notes.append("%d wrong answers or failed calls" % errs)
    if ov and ov.get("incomplete"):
        notes.append("no rewrite seen within %d s of edits and submits" % ov["timeout_s"])
    if f["claim_report"]["not_claimed"]:
        notes.append("%d claims found nothing" % f["claim_report"]["not_claimed"])
    head = ("### %d products (products.json %s, list %s, gzip %s; load average %.1f before)\n\n"
            % (f["products"], mib(size), mib(f["list_bytes"]), mib(f["list_gzip_bytes"]), f["loadavg_before"]))
    head += "| measure | kelo-erp | reference | reference value | ratio |\n|---|---|---|---|---|\n"
    return head + "\n".join(rows) + ("\n\n" + "; ".join(notes) + "\n" if notes else "\n")


# ---------------------------------------------------------------- main


def find_tool(explicit, erp, name):
    if explicit:
        return explicit
    base = os.path.dirname(os.path.abspath(erp))
    for cand in (os.path.join(base, name), os.path.join(base, "bench", name), os.path.join(base, "..", "bench", name)):
        if os.access(cand, os.X_OK):
            return cand
    sys.exit("%s not found beside %s; give its path" % (name, erp))


def machine():
    total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                total = int(line.split()[1]) * 1024
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        commit = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
    except OSError:
        commit, dirty = "?", ""
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "nproc": os.cpu_count(), "mem_total_gib": round(total / 2**30, 1), "kernel": platform.release(),
            "commit": commit + ("+dirty" if dirty else "")}


def main():
    ap = argparse.ArgumentParser(description="scaling run of the product library (loopback only)")
    ap.add_argument("--erp", required=True, help="a Release kelo-erp")
    ap.add_argument("--make-library", help="kelo-make-library (default: beside --erp)")
    ap.add_argument("--bare", help="kelo-bare-serve (default: beside --erp)")
    ap.add_argument("--sizes", default="1000,10000,50000", help="comma-separated product counts")
    ap.add_argument("--with-100k", action="store_true", help="add 100000 to the sizes")
    ap.add_argument("--json", help="also write the figures here")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folders")
    ap.add_argument("--force", action="store_true", help="run a size even when memory looks short")
    ap.add_argument("--tmp", default=tempfile.gettempdir(), help="where the temporary folders go")
    ap.add_argument("--queued", type=int, default=200, help="products ready for upload")
    ap.add_argument("--many", type=int, default=16, help="concurrent clients of the many-client list loops")
    ap.add_argument("--list-seconds", type=float, default=5)
    ap.add_argument("--list-max", type=int, default=400, help="most list calls per loop")
    ap.add_argument("--health-seconds", type=float, default=3)
    ap.add_argument("--pairs", type=int, default=200, help="most claim/report pairs")
    ap.add_argument("--pair-seconds", type=float, default=20)
    ap.add_argument("--edits", type=int, default=40, help="most edits")
    ap.add_argument("--edit-seconds", type=float, default=30)
    ap.add_argument("--rewrite-timeout", type=float, default=300,
                    help="most seconds of edits and submits waiting for the rewrite to pass")
    ap.add_argument("--rewrite-only", action="store_true",
                    help="after the start and the list, only the edits and submits over a rewrite")
    ap.add_argument("--batch-ids", type=int, default=1000, help="products in the batch edit")
    ap.add_argument("--idle-window", type=float, default=2, help="seconds of the idle health window")
    ap.add_argument("--ref-count", type=int, default=300, help="appends and SQLite updates of the references")
    ap.add_argument("--start-timeout", type=float, default=900)
    ap.add_argument("--durable-glob", default="products*",
                    help="data-folder files whose change makes an edit durable")
    args = ap.parse_args()
    # The servers run in their temporary folder: every path is made absolute.
    args.erp = os.path.abspath(args.erp)
    args.make_library = os.path.abspath(find_tool(args.make_library, args.erp, "kelo-make-library"))
    args.bare = os.path.abspath(find_tool(args.bare, args.erp, "kelo-bare-serve"))
    sizes = [int(s) for s in args.sizes.split(",") if s.strip()]
    if args.with_100k and 100000 not in sizes:
        sizes.append(100000)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    info = machine()
    info["erp"] = os.path.abspath(args.erp)
    out = {"machine": info, "sizes": {}, "skipped": {}}
    tables = []
    kib_per_product = DEFAULT_KIB_PER_PRODUCT
    try:
        for n in sizes:
            need = n * kib_per_product * 1024 + MEMORY_RESERVE
            avail = mem_available()
            disk = shutil.disk_usage(args.tmp).free
            # The library, its rewrite, history, the SQLite copy and the list.
            disk_need = n * 22 * 1024 * 5
            if (need > avail or disk_need > disk) and not args.force:
                why = ("needs about %.1f GiB of memory, %.1f GiB available; %.1f GiB of disk, %.1f GiB free"
                       % (need / 2**30, avail / 2**30, disk_need / 2**30, disk / 2**30))
                print("skipping %d products: %s" % (n, why), file=sys.stderr)
                out["skipped"][str(n)] = why
                continue
            tmp = tempfile.mkdtemp(prefix="kelo-scale-%d-" % n, dir=args.tmp)
            run = Run(args, n, tmp)
            try:
                fig = run.run()
            except (RuntimeError, HTTPError, OSError, subprocess.CalledProcessError) as e:
                sys.exit("%d products: %s" % (n, e))
            finally:
                for p in (run.erp, run.bare):
                    if p is not None:
                        stop_child(p, 30)
                        if p in children:
                            children.remove(p)
                if getattr(run, "erp_log", None):
                    run.erp_log.close()
                if args.keep:
                    print("kept %s" % tmp, file=sys.stderr)
                else:
                    shutil.rmtree(tmp, ignore_errors=True)
            out["sizes"][str(n)] = fig
            peaks = [fig.get("hwm_after_start") or 0] + [
                fig.get("erp_list_%s_%d" % (enc, args.many), {}).get("hwm_after") or 0 for enc in ("plain", "gzip")]
            kib_per_product = max(kib_per_product, max(peaks) / 1024 / n * 1.1)
            tables.append(rewrite_table(fig) if args.rewrite_only else table(fig))
            print(tables[-1], file=sys.stderr, flush=True)
    finally:
        stop_all_children()
    head = ("Library scale run, %s, %d CPUs, %.1f GiB, kernel %s, commit %s. Ratios are kelo-erp / reference.\n"
            % (info["date"], info["nproc"], info["mem_total_gib"], info["kernel"], info["commit"]))
    print(head)
    for t in tables:
        print(t)
    for n, why in out["skipped"].items():
        print("Skipped %s products: %s\n" % (n, why))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
