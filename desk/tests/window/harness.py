"""Runs kelo-desktop under its own Xvfb, driven through WebKitWebDriver.

Each Desktop gets a fresh display, HOME and XDG_DATA_HOME (or the data folder
it is given), and a WebDriver on a free 127.0.0.1 port. Every WebDriver call
has a time-out: without a display the driver hangs instead of failing.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import local_http  # noqa: E402
from fake_chat import FakeChat  # noqa: F401  (the window cases' chat service)

# Generous bounds for one step under AddressSanitizer on a shared machine;
# they only stop a hung run, nothing is measured against them.
CALL_TIMEOUT = 60
UBSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")
START_TIMEOUT = 120


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=START_TIMEOUT, step=0.1):
    """Polls check() until it answers something true, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what)
        time.sleep(step)


class Xvfb:
    def __init__(self, log_path):
        self.read_end = None
        read_end, write_end = os.pipe()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            # -noreset: a server reset (its last client leaving) would write
            # the display number again, and fail once nobody reads it.
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", "1600x1200x24"],
            pass_fds=(write_end,), stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        ready, _, _ = select.select([read_end], [], [], START_TIMEOUT)
        text = os.read(read_end, 64).decode() if ready else ""
        self.read_end = read_end  # kept open while the server runs
        if not text.strip():
            self.stop()
            raise Failure("Xvfb did not report a display")
        self.display = ":" + text.strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        if self.read_end is not None:
            os.close(self.read_end)
            self.read_end = None


FIXED_EXE_NAME = "KELOVentu助手.exe"


def place_fixed(binary, data_home):
    """The program at its fixed place in the data folder, so it runs there in
    place instead of moving itself and ending the first process. A hard link
    when the folders share a file system, else a copy."""
    app_dir = os.path.join(data_home, "kelo-desktop", "app")
    os.makedirs(app_dir, mode=0o700, exist_ok=True)
    target = os.path.join(app_dir, FIXED_EXE_NAME)
    if not os.path.exists(target):
        try:
            os.link(binary, target)
        except OSError:
            shutil.copy2(binary, target)
    return target


class Desktop:
    """One run of the program in a WebDriver session, from its fixed place."""

    def __init__(self, binary, workdir, data_home=None, suppressions=None, extra_env=None, capabilities=None):
        self.binary = binary
        self.workdir = workdir
        self.data_home = data_home or os.path.join(workdir, "data")
        self.suppressions = suppressions
        self.extra_env = extra_env or {}
        self.capabilities = capabilities or {}
        self.session = None
        self.xvfb = None
        self.driver = None

    # ---- lifecycle
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        home = os.path.join(self.workdir, "home")
        os.makedirs(home, exist_ok=True)
        os.makedirs(self.data_home, exist_ok=True)
        self.asan_dir = tempfile.mkdtemp(prefix="asan-", dir=self.workdir)
        self.xvfb = Xvfb(os.path.join(self.workdir, "xvfb.log"))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND", "DBUS_SESSION"))}
        env.update({
            "DISPLAY": self.xvfb.display,
            "HOME": home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": self._runtime_dir(),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "KELO_WEBDRIVER": "1",
            "KELO_TEST_METHODS": "1",
        })
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = ":".join(
            [o for o in [asan, "detect_leaks=1", "log_path=" + os.path.join(self.asan_dir, "report")] if o])
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:suppressions=%s:log_path=%s" % (
            UBSAN_SUPPRESSIONS, os.path.join(self.asan_dir, "ubsan"))
        if self.suppressions:
            env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % self.suppressions
        env.update(self.extra_env)
        self.env = env
        self.port = free_port()
        self.driver_log_path = os.path.join(self.workdir, "driver-%d.log" % self.port)
        self.driver_log = open(self.driver_log_path, "wb")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % self.port],
            env=env, stdout=self.driver_log, stderr=subprocess.STDOUT)
        wait_until("WebKitWebDriver", self._driver_ready)
        program = place_fixed(self.binary, self.data_home)
        caps = {"capabilities": {"alwaysMatch": dict(self.capabilities, **{
            "webkitgtk:browserOptions": {"binary": program, "args": []}})}}
        answer = self._http("POST", "/session", caps, timeout=START_TIMEOUT)
        self.session = answer["sessionId"]
        # The page is ours once the bridge object exists.
        wait_until("the page", lambda: self.script("return typeof goApp === 'function' && goApp() !== null;"))

    def _runtime_dir(self):
        path = os.path.join(self.workdir, "runtime")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def _driver_ready(self):
        try:
            return self._http("GET", "/status").get("ready")
        except (OSError, Failure):
            return False

    def stop(self):
        if self.session:
            try:
                self._http("DELETE", "/session/" + self.session)
            except (OSError, Failure):
                pass
            self.session = None
        if self.driver and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(20)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        if self.driver:
            self.driver_log.close()
            self.driver = None
        if self.xvfb:
            self.xvfb.stop()
            self.xvfb = None
        stop_programs_under(self.data_home)

    # ---- WebDriver
    def _http(self, method, path, body=None, timeout=CALL_TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                answer = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise Failure("WebDriver %s %s: %s %s" % (method, path, e.code, e.read()[:500]))
        except (OSError, urllib.error.URLError) as e:
            raise Failure("WebDriver %s %s: %s" % (method, path, e))
        return answer.get("value", answer)

    def get(self, what):
        return self._http("GET", "/session/%s/%s" % (self.session, what))

    def script(self, body, *args):
        return self._http("POST", "/session/%s/execute/sync" % self.session, {"script": body, "args": list(args)})

    def async_script(self, body, *args):
        """body calls done(value) once (the last argument)."""
        wrapped = "var done = arguments[arguments.length - 1];\n" + body
        return self._http("POST", "/session/%s/execute/async" % self.session,
                          {"script": wrapped, "args": list(args)})

    def call(self, method, *args):
        """goApp()[method](...args): {"ok": value} or {"err": text}."""
        return self.async_script(
            "goApp()[arguments[0]].apply(null, arguments[1])"
            ".then(function (v) { done({ok: v}); }, function (e) { done({err: String(e)}); });",
            method, list(args))

    # ---- X
    def window_id(self, title):
        def find():
            out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True,
                                 timeout=CALL_TIMEOUT).stdout.decode("utf-8", "replace")
            for line in out.splitlines():
                parts = line.split()
                if parts and parts[0].startswith("0x") and ('"%s"' % title) in line:
                    return parts[0]
            return None
        return wait_until("the window " + title, find)

    def xprop(self, window, *props):
        return subprocess.run(["xprop", "-id", window] + list(props), env=self.env, capture_output=True,
                              timeout=CALL_TIMEOUT).stdout.decode("utf-8", "replace")

    # ---- sanitizer reports
    def sanitizer_reports(self):
        out = []
        for name in sorted(os.listdir(self.asan_dir)):
            with open(os.path.join(self.asan_dir, name), errors="replace") as f:
                out.append(f.read())
        return out


def stop_programs_under(folder):
    """Ends what still runs from this test's data folder (a backend the
    desktop started and could not stop when a case failed), so it never holds
    the fixed ports for the cases after it."""
    for pid in pids_running_under(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def pids_running_under(folder):
    prefix = os.path.realpath(folder) + os.sep
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name).startswith(prefix):
                out.append(int(name))
        except OSError:
            continue
    return out


def where_threads_wait(folder):
    """For a case that gave up: each thread of what runs from folder, with the
    kernel's wait and stack and gdb's backtrace, and the machine's dirty and
    writeback memory (a writer the kernel throttles waits in the kernel)."""
    lines = []
    with open("/proc/meminfo") as f:
        lines += [l.strip() for l in f if l.startswith(("Dirty:", "Writeback:"))]
    for pid in pids_running_under(folder):
        lines.append("process %d" % pid)
        for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            base = "/proc/%d/task/%s/" % (pid, tid)
            head = [read_text(base + n).strip() for n in ("comm", "wchan")]
            lines.append("  thread %s %s waits in %s" % (tid, head[0], head[1] or "-"))
            lines += ["    " + l for l in read_text(base + "stack").splitlines()]
        try:
            gdb = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                                 capture_output=True, timeout=90)
            lines.append(gdb.stdout.decode(errors="replace"))
        except (OSError, subprocess.TimeoutExpired) as e:
            lines.append("gdb: %s" % e)
    return "\n".join(lines)


def read_text(path):
    """The file's text, "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except (FileNotFoundError, ProcessLookupError):  # gone before or while reading
        return True


def zombie_children(pid):
    """Children of pid that ended and were not waited for."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(") ", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            out.append(int(name))
    return out


class LocalServer:
    """A tiny HTTP server on 127.0.0.1: JSON at /api/v1/health, a 1x1 PNG
    at /pixel.png, each with an open CORS header. routes adds answers:
    {"GET /path": fn(query, body) -> (status, content_type, bytes)}; every
    request is kept in requests as (method, path, query, headers, body)."""

    def __init__(self, routes=None):
        self.routes = routes or {}
        self.requests = []

    @staticmethod
    def pixel_png():
        import struct
        import zlib

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
        header = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)  # 1x1, 8-bit RGBA
        pixels = zlib.compress(b"\x00\xff\x00\x00\xff")
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")

    def __enter__(self):
        import http.server
        import threading
        import urllib.parse
        pixel = self.pixel_png()
        local = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def routed(self, method):
                path, _, query = self.path.partition("?")
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0)) if method == "POST" else b""
                local.requests.append((method, path, urllib.parse.parse_qs(query), dict(self.headers), body))
                route = local.routes.get(method + " " + path)
                if route is None:
                    return False
                status, kind, answer = route(urllib.parse.parse_qs(query), body)
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)
                return True

            def do_POST(self):
                if not self.routed("POST"):
                    self.send_error(404)

            def do_GET(self):
                if self.routed("GET"):
                    return
                if self.path == "/api/v1/health":
                    body, kind = b'{"ok": true}', "application/json"
                elif self.path == "/pixel.png":
                    body, kind = pixel, "image/png"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = local_http.serve(Handler)
        self.port = self.server.server_address[1]
        return self

    def __exit__(self, *exc):
        local_http.stop(self.server)


def make_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)
