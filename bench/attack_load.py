#!/usr/bin/env python3
"""Connection attack on the real kelo-erp, on loopback only.

Starts the given kelo-erp on a fresh temporary data folder and a reserved port
of 127.0.0.1, with an extension folder of a few MiB of incompressible files so
that its download outlasts the socket buffers. Then, for --seconds:

  * --idle connections (default 2000) that connect and never send a byte; one
    that the server closes is opened again at once, so the pressure stays;
  * --slow readers (default 200) of GET /api/v1/extension/download that read
    a few bytes a second through a small receive buffer; one that the server
    ends is opened again;
  * one client that asks GET /api/v1/health on a fresh connection every 50 ms.

Prints the health latency (p50, p99, max), the health failures, how many idle
connections and slow readers the server ended, and the server's threads and
resident memory at the end. The descriptor limit is raised as far as the hard
limit allows, for this script and so for the server it starts.

Usage: bench/attack_load.py PATH/TO/kelo-erp [--idle N] [--slow N] [--seconds S]
Python 3 standard library only; nothing leaves 127.0.0.1.
"""

import argparse
import http.client
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def reserve_port():
    # Bound, never listening: the number stays ours until the server binds it
    # with SO_REUSEADDR too.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, 0))
    return s, s.getsockname()[1]


def make_extension(folder, mib):
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        f.write('{"manifest_version":3,"name":"attack","version":"1.0.0"}')
    for i in range(mib):
        with open(os.path.join(folder, "blob%d.bin" % i), "wb") as f:
            f.write(os.urandom(1 << 20))


def health(port, timeout):
    t0 = time.monotonic()
    c = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        c.request("GET", "/api/v1/health")
        r = c.getresponse()
        body = r.read()
        ok = r.status == 200 and body == b'{"ok":true}\n'
        return ok, time.monotonic() - t0, "" if ok else "status %d" % r.status
    except OSError as e:
        return False, time.monotonic() - t0, type(e).__name__
    finally:
        c.close()


class Pressure:
    """Idle sockets and slow readers on one selector thread. Only run() and
    the constructor touch the sockets; the counters are read after stop()."""

    def __init__(self, port, idle, slow):
        self.port = port
        self.want_idle = idle
        self.want_slow = slow
        self.sel = selectors.DefaultSelector()
        self.stop_flag = threading.Event()
        self.idle_closed = 0
        self.slow_closed = 0
        self.slow_bytes = 0
        self.connect_failures = 0
        self.slow = []
        for _ in range(idle):
            self.open_idle()
        for _ in range(slow):
            self.open_slow()

    def connect(self, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        try:
            s.connect((HOST, self.port))
        except OSError:
            self.connect_failures += 1
            s.close()
            return None
        s.setblocking(False)
        return s

    def open_idle(self):
        s = self.connect()
        if s:
            self.sel.register(s, selectors.EVENT_READ)

    def open_slow(self):
        s = self.connect(rcvbuf=4096)
        if not s:
            return
        try:
            s.send(b"GET /api/v1/extension/download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        except OSError:
            s.close()
            return
        self.slow.append(s)

    def read_slow(self):
        # A few bytes a second from each reader.
        keep = []
        for s in self.slow:
            try:
                data = s.recv(4)
            except BlockingIOError:
                keep.append(s)
                continue
            except OSError:
                data = b""
            if data:
                self.slow_bytes += len(data)
                keep.append(s)
            else:
                s.close()
                self.slow_closed += 1
        self.slow = keep
        while len(self.slow) < self.want_slow and not self.stop_flag.is_set():
            before = len(self.slow)
            self.open_slow()
            if len(self.slow) == before:
                break

    def run(self):
        last_read = 0.0
        while not self.stop_flag.is_set():
            if time.monotonic() - last_read >= 1.0:
                last_read = time.monotonic()
                self.read_slow()
            for key, _ in self.sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    if s.recv(1):
                        continue  # idle ones are never answered; ignore
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                # The server closed it: open another.
                self.sel.unregister(s)
                s.close()
                self.idle_closed += 1
                self.open_idle()

    def close(self):
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        for s in self.slow:
            s.close()


def proc_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Threads", "VmRSS", "VmHWM"):
                    out[k] = v.strip()
    except OSError:
        pass
    return out


def main():
    ap = argparse.ArgumentParser(description="connection attack on kelo-erp (loopback)")
    ap.add_argument("erp", help="path to a Release kelo-erp")
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--slow", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--ext-mib", type=int, default=4, help="size of the extension folder")
    args = ap.parse_args()

    limit = raise_file_limit()
    tmp = tempfile.mkdtemp(prefix="kelo-attack-")
    ext = os.path.join(tmp, "ext")
    make_extension(ext, args.ext_mib)
    os.makedirs(os.path.join(tmp, "fe"))
    holder, port = reserve_port()
    log = open(os.path.join(tmp, "server.log"), "wb")
    proc = subprocess.Popen(
        [args.erp, "-data", os.path.join(tmp, "data"), "-addr", HOST, "-port", str(port),
         "-frontend", os.path.join(tmp, "fe"), "-extension", ext],
        stdout=log, stderr=subprocess.STDOUT)
    try:
        for _ in range(200):
            if health(port, 1)[0]:
                break
            time.sleep(0.05)
        else:
            sys.exit("kelo-erp did not answer; log in " + log.name)
        holder.close()
        print("descriptor limit %d; %d idle connections, %d slow readers, %.0f s"
              % (limit, args.idle, args.slow, args.seconds))

        t0 = time.monotonic()
        pressure = Pressure(port, args.idle, args.slow)
        print("pressure open after %.1f s (connect failures %d)"
              % (time.monotonic() - t0, pressure.connect_failures))
        worker = threading.Thread(target=pressure.run, daemon=True)
        worker.start()

        latencies, failures, reasons = [], 0, {}
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            ok, took, why = health(port, 10)
            latencies.append(took)
            if not ok:
                failures += 1
                reasons[why] = reasons.get(why, 0) + 1
            time.sleep(0.05)
        status = proc_status(proc.pid)
        pressure.stop_flag.set()
        worker.join()
        pressure.close()

        latencies.sort()
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        print("health: %d calls, %d failed %s" % (len(latencies), failures, reasons or ""))
        print("health latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
              % (statistics.median(latencies) * 1e3, p99 * 1e3, latencies[-1] * 1e3))
        print("server ended %d idle connections and %d slow readers (slow readers got %d bytes); "
              "connect failures %d"
              % (pressure.idle_closed, pressure.slow_closed, pressure.slow_bytes, pressure.connect_failures))
        print("server at the end: threads %s, resident %s, peak %s"
              % (status.get("Threads", "?"), status.get("VmRSS", "?"), status.get("VmHWM", "?")))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
