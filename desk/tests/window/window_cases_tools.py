"""Window cases of updates, the dedicated Chrome, the AI image page, imports,
the cloud library and the collection panels; window_test.py runs them."""
import json
import os
import signal
import stat
import subprocess
import sys
import urllib.error
import urllib.request
import zipfile
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import local_http  # noqa: E402
from harness import Desktop, Failure, FakeChat, wait_until  # noqa: E402
from window_cases_pages import *  # noqa: E402,F401,F403


class FakeUpdateCloud:
    """The cloud's update files on 127.0.0.1: the desktop's manifest and
    package (single byte ranges with the exact Content-Range), the
    extension's digest manifest and package, and the report route."""

    def __init__(self, package_path, version, ext_zip=None, note=""):
        import hashlib
        self.package_path = package_path
        self.ext_zip = ext_zip or b""
        h = hashlib.sha256()
        with open(package_path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        self.digest = h.hexdigest()
        self.manifest = {"version": version, "sha256": self.digest, "note": note}
        self.ext_manifest = {"version": "x", "sha256": hashlib.sha256(self.ext_zip).hexdigest()}
        self.ranges = []

    def __enter__(self):
        import http.server
        import threading
        cloud = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self, status, body, kind="application/json", headers=()):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/desktop-version.json":
                    return self.answer(200, json.dumps(cloud.manifest).encode())
                if path == "/extension-version.json":
                    return self.answer(200, json.dumps(cloud.ext_manifest).encode())
                if path == "/api/v1/extension/download":
                    return self.answer(200, cloud.ext_zip, "application/zip")
                if path != "/kelo-desktop.exe":
                    return self.answer(404, b"{}")
                size = os.path.getsize(cloud.package_path)
                first, last, status = 0, size - 1, 200
                rng = self.headers.get("Range")
                cloud.ranges.append(rng)
                if rng and rng.startswith("bytes="):
                    a, b = rng[6:].split("-")
                    first, last, status = int(a), (int(b) if b else size - 1), 206
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(last - first + 1))
                if status == 206:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
                self.end_headers()
                with open(cloud.package_path, "rb") as f:
                    f.seek(first)
                    left = last - first + 1
                    while left > 0:
                        block = f.read(min(left, 1 << 20))
                        if not block:
                            break
                        try:
                            self.wfile.write(block)
                        except OSError:
                            return
                        left -= len(block)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.answer(200, b'{"ok":true}')

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # the desktop drops its range probe after the headers

        self.server = local_http.serve(Handler, Server)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        return self

    def __exit__(self, *exc):
        local_http.stop(self.server)


def extension_zip(version):
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("kelo-erp-extension/manifest.json",
                   json.dumps({"manifest_version": 3, "name": "kelo-erp-extension", "version": version}))
        z.writestr("kelo-erp-extension/background.js", "// updated\n")
    return buf.getvalue()


def file_sha256(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def programs_with_arg(arg):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if arg.encode() in argv:
            out.append(int(name))
    return out


def case_version_panels(ctx):
    package = os.path.join(ctx["workdir"], "package.bin")
    with open(package, "wb") as f:
        f.write(b"\x7fELF" + b"\0" * 4096)
    with FakeUpdateCloud(package, "471", extension_zip("1.8.104"), note="修复若干问题\n第二行") as cloud:
        # The automatic round finds the same update and asks; "No" keeps it.
        env = {"KELO_TEST_CLOUD_BASE_URL": cloud.url, "KELO_TEST_DIALOG_REPLY": "cancel"}
        with Desktop(**ctx, extra_env=env) as d:
            set_up_boss(d)
            open_tab(d, "settings")
            wait_text(d, "#ver-status", "发现新版本 v471，可点击「立即更新」下载安装。 更新内容：修复若干问题")
            expect("当前版本 v470，每 10 分钟自动检测一次更新；也可手动检查 / 立即更新。" in text_at(d, "#ver-box"),
                   "the version line: %r" % text_at(d, "#ver-box"))
            wait_text(d, "#plug-status", "发现新插件 v1.8.104，可点击「更新最新插件」更新。")
            expect("当前 v1.8.103，最新 v1.8.104。" in text_at(d, "#plug-box"), "the extension line")

            click(d, "#ver-update")
            seen = []

            def finished():
                t = text_at(d, "#ver-percent")
                seen.append(t)
                return t == "下载完成，点击「立即安装更新」重启到新版本。"
            wait_until("the download", finished)
            percents = [int(t[:-1]) for t in seen if t and t.endswith("%")]
            expect(all(p <= 99 for p in percents), "percents shown: %r" % percents)
            expect(shown(d, "ver-install") and not shown(d, "ver-update"), "the install button")
            path = os.path.join(d.data_home, "kelo-desktop", "update", "KELOVentu助手-v471.exe")
            expect_eq(file_sha256(path), cloud.digest, "the package")
            expect_eq(stat.S_IMODE(os.stat(path).st_mode), 0o700, "the package's mode")

            click(d, "#plug-update")
            wait_text(d, "#plug-hint",
                      "✅ 插件已更新到 v1.8.104。请在 chrome://extensions 里点插件「重新加载」（或重启浏览器）后生效。")
            ext = os.path.join(d.data_home, "kelo-desktop", "extension")
            with open(os.path.join(ext, "manifest.json")) as f:
                expect_eq(json.load(f)["version"], "1.8.104", "the unpacked extension")
            expect_eq(harness.read_text(os.path.join(ext, "background.js")), "// updated\n", "an updated file")
            quit_and_wait(d)
            expect_clean(d)


def case_self_update_round(ctx):
    package = os.path.join(ctx["workdir"], "package.bin")
    with open(ctx["binary"], "rb") as src, open(package, "wb") as dst:
        for block in iter(lambda: src.read(1 << 20), b""):
            dst.write(block)
        dst.write(b"\0" * (64 << 10))
    with FakeUpdateCloud(package, "471") as cloud:
        env = {"KELO_TEST_CLOUD_BASE_URL": cloud.url, "KELO_TEST_DIALOG_REPLY": "ok"}
        with Desktop(**ctx, extra_env=env) as d:
            log_path = os.path.join(d.data_home, "kelo-desktop", "debug.log")
            fixed = os.path.join(d.data_home, "kelo-desktop", "app", TITLE + ".exe")
            first_pid = d.call("TestPid")["ok"]
            box = wait_until("the question box", lambda: next(
                (line for line in harness.read_text(log_path).splitlines() if "【测试对话框】" in line and
                 '"question"' in line), None), timeout=400)
            seen = json.loads(box.split("【测试对话框】", 1)[1])
            expect_eq(seen["title"], "KELOVentu助手更新", "the box's title")
            expect_eq(seen["text"], "新版本已下载完成，是否立即重启更新？\n更新过程软件会自动关闭并重新打开。", "the box's text")
            expect_eq(seen["buttons"], "否,是", "the box's buttons")
            expect(cloud.ranges[0] == "bytes=0-0" and len(cloud.ranges) == 7, "six parts: %r" % cloud.ranges)
            wait_until("the old window to close", lambda: harness.process_gone(first_pid), timeout=60)
            wait_until("the copy", lambda: "【更新助手】复制成功，启动新版本 " + fixed in harness.read_text(log_path),
                       timeout=60)
            log = harness.read_text(log_path)
            apply_copy = os.path.join(d.data_home, "kelo-desktop", "update", "KELOVentu助手-v471-apply.exe")
            expect("【更新助手】开始 new=%s target=%s" % (apply_copy, fixed) in log, "the helper's start:\n" + log[-3000:])
            expect_eq(file_sha256(fixed), cloud.digest, "the replaced program")
            expect_eq(stat.S_IMODE(os.stat(fixed).st_mode), 0o700, "the program's mode")
            restarted = wait_until("the new instance", lambda: programs_with_arg("--update-restart"), timeout=60)
            d.window_id(TITLE)  # waits for the new instance's window
            # Outside the WebDriver session its page may not load; the lock and the window are what count.
            wait_until("the new instance's window", lambda: harness.read_text(log_path).count("【窗口】已显示") >= 2,
                       timeout=120)
            for pid in restarted:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            wait_until("the new instance to end", lambda: all(harness.process_gone(p) for p in restarted), timeout=60)


# The dedicated Chrome: Debian's chromium headless behind a "chromium" first on
# PATH that records its arguments, with host rules that resolve nothing but
# loopback.
CHROMIUM_WRAPPER = """#!/bin/sh
for a in "$@"; do printf '%%s\\n' "$a"; done > '%s'
exec /usr/bin/chromium "$@" --headless=new --no-sandbox --disable-gpu --disable-background-networking \\
  --disable-component-update '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost'
"""
DEVTOOLS = "http://127.0.0.1:9222"


def devtools_json(path):
    with urllib.request.urlopen(DEVTOOLS + path, timeout=5) as r:
        return json.loads(r.read())


def programs_naming(text):
    """Pids whose command line holds text."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if text.encode() in f.read():
                    out.append(int(name))
        except OSError:
            continue
    return out


def case_dedicated_chrome(ctx):
    workdir = ctx["workdir"]
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    argv_file = os.path.join(workdir, "chromium-argv.txt")
    wrapper = os.path.join(bin_dir, "chromium")
    with open(wrapper, "w") as f:
        f.write(CHROMIUM_WRAPPER % argv_file)
    os.chmod(wrapper, 0o755)
    env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "LOCALAPPDATA": ""}
    profile = os.path.join(workdir, "home", ".cache", "kelo-desktop", "pdd-chrome")
    with Desktop(extra_env=env, **ctx) as d:
        got = d.call("StartPddChrome")
        expect("ok" in got, "StartPddChrome: %r" % got)
        out = json.loads(got["ok"]) if isinstance(got["ok"], str) else got["ok"]
        expect_eq(out, {"ok": True, "chromeFound": True, "chromePath": wrapper, "running": True,
                        "userDataDir": profile, "endpoint": DEVTOOLS, "err": ""}, "StartPddChrome")
        ext = os.path.join(d.data_home, "kelo-desktop", "extension")
        expect_eq(harness.read_text(argv_file).splitlines(), [
            "--remote-debugging-port=9222", "--remote-debugging-address=127.0.0.1", "--user-data-dir=" + profile,
            "--no-first-run",
            "--no-default-browser-check", "--start-maximized", "--disable-features=Translate",
            "--disable-extensions-except=" + ext, "--load-extension=" + ext, "about:blank"], "the browser's arguments")
        workers = [t["url"] for t in devtools_json("/json/list") if t.get("type") == "service_worker"]
        expect(any(u.startswith("chrome-extension://") for u in workers), "the extension's worker: %r" % workers)
        stamp = os.path.join(profile, "extension-version.txt")
        expect_eq(harness.read_text(stamp), "1.8.103", "the stamp")
        expect_eq(stat.S_IMODE(os.stat(stamp).st_mode), 0o600, "the stamp's mode")
        log = debug_log(d)
        expect("【PDD】已启动专用 Chrome pid=" in log and "userDataDir=" + profile in log, "debug.log:\n" + log[-4000:])
        expect("【PDD】专用 Chrome 调试端口 9222 已就绪" in log, "debug.log:\n" + log[-4000:])
        status = d.call("PddChromeStatus")["ok"]
        status = json.loads(status) if isinstance(status, str) else status
        expect_eq(status["running"], True, "PddChromeStatus")
        quit_and_wait(d)
        log = debug_log(d)
        expect("【PDD】已停掉专用 Chrome pid=" in log, "debug.log:\n" + log[-4000:])
        wait_until("the dedicated Chrome to end", lambda: not programs_naming("--user-data-dir=" + profile), 30)
        try:
            devtools_json("/json/version")
            raise Failure("the DevTools port still answers")
        except OSError:
            pass
        expect_clean(d)


def opt_cards(d):
    """The AI page's cards: product id -> {badges, src, width} of its thumbnail."""
    return d.script(
        "var out = {}; document.querySelectorAll('#optProductGrid .opt-card[data-vid]').forEach(function (c) {"
        "  var img = c.querySelector('.opt-thumb img');"
        "  out[c.dataset.vid] = {badges: Array.prototype.map.call(c.querySelectorAll('.opt-badge'),"
        "      function (b) { return b.textContent; }),"
        "    src: img ? img.getAttribute('src') : '', width: img && img.complete ? img.naturalWidth : 0};"
        "}); return out;")


def img_version(src):
    import urllib.parse
    return int(urllib.parse.parse_qs(urllib.parse.urlsplit(src).query).get("v", ["0"])[0])


def choose_mode(d, label):
    d.script("var s = document.getElementById('modeSelect'), label = arguments[0];"
             "var o = Array.prototype.filter.call(s.options, function (o) { return o.textContent === label; })[0];"
             "s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true})); return null;", label)


def case_ai_image_cover_through_the_local_worker(ctx):
    with FakeRelay(noise_png(640, 480)) as relay, Desktop(**ctx) as d:
        set_up_boss(d)
        d.script("window.confirm = function () { return true; }; return null;")
        api(d, "PUT", "/api/v1/config", {"relays": [{"name": "本机", "baseUrl": relay.url, "apiKey": "sk-window"}]})
        gen_dir = os.path.join(d.data_home, "kelo-desktop", "generated")
        os.makedirs(gen_dir, exist_ok=True)
        folder = api(d, "POST", "/api/v1/folders", {"name": "生图"})["data"]["id"]
        ids = []
        for i, name in enumerate(["杯子", "碗"]):
            refs = []
            for k in range(2):
                ref = "wref%d-%d.png" % (i, k)
                with open(os.path.join(gen_dir, ref), "wb") as f:
                    f.write(noise_png(48, 48))
                refs.append("/generated/" + ref)
            pid = api(d, "POST", "/api/v1/collection/submit", {
                "source": {"platform": "shopee", "itemId": str(70 + i), "link": "https://shopee.tw/p-i.1.%d" % (70 + i)},
                "name": name, "price": 199, "currency": "TWD", "stock": 3})["data"]["id"]
            api(d, "PUT", "/api/v1/products/" + pid, {"images": refs, "folderId": folder})
            ids.append(pid)

        click(d, "#prod-refresh")
        open_tab(d, "optimize")
        wait_until("the folder in the picker", lambda: d.script(
            "return !!document.querySelector('#optFolder option[value=\"' + arguments[0] + '\"]');", folder))
        d.script("var s = document.getElementById('optFolder'); s.value = arguments[0];"
                 "s.dispatchEvent(new Event('change', {bubbles: true})); return null;", folder)
        wait_until("the folder's two cards", lambda: sorted(opt_cards(d)) == sorted(ids))
        click(d, "#optSelectAll")
        wait_text(d, "#optSelCount", "已勾选 2 件")

        # A cover: one image of two a product, through Generate and the worker.
        click(d, "#genCoverBtn")
        wait_until("both covers", lambda: all(
            c["badges"][:1] == ["部分缺图"] and "✓" in c["badges"] for c in opt_cards(d).values()))
        for pid in ids:
            cover = "/generated/%s_cover.jpg" % pid
            expect_eq(api(d, "GET", "/api/v1/products/" + pid)["data"]["optimized"]["cover"], cover, "the cover")
            expect(os.path.isfile(os.path.join(gen_dir, pid + "_cover.jpg")), "the saved cover")
        cards = wait_until("the new covers drawn", lambda: (lambda c: c if all(
            v["width"] > 0 for v in c.values()) else None)(opt_cards(d)))
        for pid in ids:
            src = cards[pid]["src"]
            expect(src.startswith(IMAGE_BASE + "/generated/%s_cover.jpg?w=320" % pid), "the card's image: " + src)
            expect(img_version(src) >= 1, "a raised v= in " + src)
        expect_eq(relay.calls, 2, "relay calls for the covers")
        after_cover = max(img_version(c["src"]) for c in cards.values())

        # A suite style: every image position of each product.
        choose_mode(d, "[套图]通用差异化优化")
        click(d, "#genSuiteBtn")

        def suites():
            out = {}
            for pid in ids:
                suite = (api(d, "GET", "/api/v1/products/" + pid)["data"].get("optimized") or {}).get("suite") or []
                if len([u for u in suite if u]) < 2:
                    return None
                out[pid] = suite
            return out
        written = wait_until("the suites saved", suites)
        for pid, suite in written.items():
            for u in suite[:2]:
                expect(u.startswith("/generated/%s_" % pid), "a suite image: %r" % suite)
                expect(os.path.isfile(os.path.join(gen_dir, u[len("/generated/"):])), "the file of " + u)
        expect_eq(relay.calls, 6, "relay calls after the suites")
        wait_until("the suite's redraw", lambda: all(
            c["badges"][:1] == ["已优化"] and "2/2" in c["badges"] and img_version(c["src"]) > after_cover
            for c in opt_cards(d).values()))

        # A cover style's suite: position 0 alone, marked as a cover-only run.
        choose_mode(d, "[首图]大标题+三卖点+白底图")
        click(d, "#genSuiteBtn")
        wait_until("the cover-only runs", lambda: all(
            c["badges"][:1] == ["首图已优化"] and "✓" in c["badges"] for c in opt_cards(d).values()))
        for pid in ids:
            expect_eq(api(d, "GET", "/api/v1/products/" + pid)["data"]["optimized"].get("coverOnly"), True,
                      "the cover-only mark")
        expect_eq(relay.calls, 8, "relay calls after the cover-only runs")
        quit_and_wait(d)
        expect_clean(d)


# ---- imports: a library export, the cloud PDD library, an image folder

IMAGE_FIXTURE_HOST = "img.fixture.test"


def guard_map(server):
    """The start-up setting that lets the program reach server as the fixture host."""
    return {"KELO_TEST_GUARD_MAP": "%s=127.0.0.1:%d" % (IMAGE_FIXTURE_HOST, server.port)}


def fixture_image_url(server, path):
    return "http://%s:%d%s" % (IMAGE_FIXTURE_HOST, server.port, path)


def fetch_local(url):
    with urllib.request.urlopen(url, timeout=harness.CALL_TIMEOUT) as r:
        return r.status, r.read()


def listed_products(d):
    data = api(d, "GET", "/api/v1/products")["data"]
    return data["items"] if isinstance(data, dict) else data


def expect_generated_image(name, want_bytes, what):
    import re
    expect(re.fullmatch(r"/generated/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.jpg", name),
           "%s: a new name under /generated: %r" % (what, name))
    status, body = fetch_local("http://127.0.0.1:9000" + name)
    expect_eq([status, body], [200, want_bytes], what + " served by the image server")


def case_import_a_library_export(ctx):
    pixel = harness.LocalServer.pixel_png()
    with harness.LocalServer() as images:
        with Desktop(extra_env=guard_map(images), **ctx) as d:
            set_up_boss(d)
            img = fixture_image_url(images, "/pixel.png")
            rows = [{"goods_id": "701", "name": "甲 水壺", "images": [img, img], "price": 1.10},
                    {"source": {"platform": "pdd", "itemId": "702"}, "name": "乙 杯墊", "images": [img]},
                    {"goods_id": 703, "name": "丙 掛勾", "images": [img], "brand_name": "牌"}]
            path = os.path.join(ctx["workdir"], "export.txt")
            with open(path, "wb") as f:
                f.write(b"\xef\xbb\xbf" + "\r\n".join(json.dumps(r, ensure_ascii=False) for r in rows).encode())
            expect_eq(d.call("TestAnswerNextFile", path), {"ok": None}, "scripted dialog")
            want = {"imported": 3, "updated": 0, "failed": 0, "total": 3}
            expect_eq(d.call("ImportKeloExportFile"), {"ok": want}, "first import")
            fetched = [r for r in images.requests if r[1] == "/pixel.png"]
            expect_eq(len(fetched), 3, "one fetch per address and row")
            products = listed_products(d)
            expect_eq(sorted(p["source"]["itemId"] for p in products), ["701", "702", "703"], "the products")
            for p in products:
                full = api(d, "GET", "/api/v1/products/" + p["id"])["data"]
                expect(full["images"], "images of %s" % p["name"])
                for name in full["images"]:
                    expect_generated_image(name, pixel, p["name"])
            # The list page's cards show them from the image server.
            d.script("localStorage.setItem('keloViewMode', 'card'); return null;")
            open_tab(d, "products")
            click(d, '#view-switch [data-view="card"]')
            d.script("document.getElementById('prod-refresh').click(); return null;")
            wait_until("three cards with loaded images", lambda: d.script(
                "var imgs = document.querySelectorAll('#prod-list img.pcard-img');"
                "return imgs.length === 3 && Array.prototype.every.call(imgs, function (i) {"
                " return i.src.indexOf('http://localhost:9000/generated/') === 0 && i.complete"
                " && i.naturalWidth === 1; });"))
            expect_eq(d.call("TestAnswerNextFile", path), {"ok": None}, "scripted dialog again")
            expect_eq(d.call("ImportKeloExportFile"),
                      {"ok": {"imported": 0, "updated": 3, "failed": 0, "total": 3}}, "second import")
            expect_eq(len(listed_products(d)), 3, "still three products")
            quit_and_wait(d)
            expect_clean(d)


def pdd_cloud_routes(records, seen):
    """The cloud library's pull route: the lite list, or the full records of
    the asked ids (at most 200 a call)."""
    def pull(query, body):
        seen.append(query)
        if "lite" in query:
            return 200, "application/json", json.dumps({"code": 0, "data": records}).encode()
        ids = query.get("itemIds", [""])[0].split(",")
        if len(ids) > 200:
            return 200, "application/json", json.dumps({"code": 2, "error": "too many ids"}).encode()
        data = [r for r in records if r["source"]["itemId"] in ids]
        return 200, "application/json", json.dumps({"code": 0, "data": data}).encode()

    def report(query, body):
        return 200, "application/json", b'{"ok":true}'
    return {"GET /pdd/api/pull": pull, "POST /api/v1/debug-report": report}


def case_pull_the_cloud_pdd_library(ctx):
    pixel = harness.LocalServer.pixel_png()
    with harness.LocalServer() as images:
        records = []
        for item, name in [("81", "舊 拖鞋"), ("82", "中 雨傘"), ("83", "新 毛巾")]:
            records.append({"name": name, "source": {"platform": "pdd", "itemId": item}, "price": 9.9,
                            "images": [fixture_image_url(images, "/pixel.png")], "categoryId": 1e20,
                            "categoryName": "拼多多类目", "brand": "拼牌", "attrs": {"色": "紅"}})
        seen = []
        with harness.LocalServer(pdd_cloud_routes(records, seen)) as cloud:
            env = dict(guard_map(images), KELO_TEST_CLOUD_BASE_URL="http://127.0.0.1:%d" % cloud.port)
            with Desktop(extra_env=env, **ctx) as d:
                set_up_boss(d)
                listed = d.call("ListPddCloudProducts")
                expect_eq(listed, {"ok": [{"name": "新 毛巾", "source": {"itemId": "83"}},
                                          {"name": "中 雨傘", "source": {"itemId": "82"}},
                                          {"name": "舊 拖鞋", "source": {"itemId": "81"}}]}, "the lite list")
                expect_eq(seen[-1].get("owner"), ["boss"], "asked for the signed-in owner")
                tokens = [r[3].get("Authorization", "") for r in cloud.requests if r[1] == "/pdd/api/pull"]
                expect(all(t.startswith("Bearer ") and len(t) > 7 for t in tokens), "bearer token: %r" % tokens)
                folder = api(d, "POST", "/api/v1/folders", {"name": "拉取"})["data"]
                pulled = d.call("PullPddProducts", ["81", "83"], folder["id"])
                expect_eq(pulled, {"ok": {"pulled": 2, "total": 2}}, "the pull")
                progress = d.call("GetPullProgress")["ok"]
                expect_eq([progress["status"], progress["current"], progress["total"]], ["done", 2, 2], "progress")
                products = listed_products(d)
                expect_eq(sorted(p["source"]["itemId"] for p in products), ["81", "83"], "pulled products")
                # The pull's category, brand and attributes are the seller's to choose; the
                # listing's own go to the source review only, which keeps none of them.
                for p in products:
                    full = api(d, "GET", "/api/v1/products/" + p["id"])["data"]
                    expect_eq([full["folderId"], full["currency"], full["attributes"].get("categoryId"),
                               full["attributes"].get("brand")], [folder["id"], "TWD", "", ""], "the product")
                    for name in full["images"]:
                        expect_generated_image(name, pixel, full["name"])
                ids = d.call("GetPulledPddItemIds")["ok"]
                expect_eq(sorted(ids), ["81", "83"], "pulled ids")
                quit_and_wait(d)
                expect_clean(d)


def case_import_an_image_folder(ctx):
    pixel = harness.LocalServer.pixel_png()
    tree = os.path.join(ctx["workdir"], "pictures")
    files = {"a.png": pixel, "sub/b.png": pixel + b"b", "sub/deeper/c.jpg": b"\xff\xd8\xff\xe0jpeg"}
    for rel, body in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(body)
    with Desktop(**ctx) as d:
        set_up_boss(d)
        expect_eq(d.call("TestAnswerNextFolder", tree), {"ok": None}, "scripted folder dialog")
        first = d.call("ImportImages")
        expect("ok" in first, "first run: %r" % first)
        first = first["ok"]
        expect_eq([first["imported"], first["skipped"], first["bytes"]],
                  [3, 0, sum(len(b) for b in files.values())], "first run")
        expect(first["dir"].endswith(os.path.join("server-data", "generated")), "the folder: %r" % first["dir"])
        for rel, body in files.items():
            name = os.path.basename(rel)
            with open(os.path.join(first["dir"], name), "rb") as f:
                expect_eq(f.read(), body, "copied " + name)
            expect_eq(fetch_local("http://127.0.0.1:9000/generated/" + name), (200, body), "served " + name)
        expect_eq(d.call("TestAnswerNextFolder", tree), {"ok": None}, "scripted folder dialog again")
        again = d.call("ImportImages")["ok"]
        expect_eq([again["imported"], again["skipped"]], [0, 3], "second run skips all")
        quit_and_wait(d)
        expect_clean(d)


# ---- the cloud library and the collection panels

class FakeLibraryCloud(local_http.Fake):
    """The cloud's PDD library on 127.0.0.1: "/pdd/api/pull" (lite=1 for the
    list, itemIds for full records) and "/pdd/api/goods/delete", which really
    removes. Records are kept oldest first; every call's bearer is noted."""

    def __init__(self, records):
        import threading
        self.records = list(records)
        self.bearers = []
        self.lock = threading.Lock()

    def handler(self):
        import urllib.parse
        cloud = self

        class Handler(local_http.QuietHandler):
            def answer(self, body):
                data = json.dumps(body, ensure_ascii=False).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path != "/pdd/api/pull":
                    return self.send_error(404)
                q = urllib.parse.parse_qs(url.query)
                with cloud.lock:
                    cloud.bearers.append(self.headers.get("Authorization", ""))
                    if q.get("owner") != ["boss"]:
                        return self.answer({"code": 3, "error": "owner %r" % q.get("owner")})
                    if q.get("lite") == ["1"]:
                        return self.answer({"code": 0, "data": [{"name": r["name"], "source": r["source"]}
                                                                 for r in cloud.records]})
                    want = set(",".join(q.get("itemIds", [])).split(","))
                    self.answer({"code": 0, "data": [r for r in cloud.records if r["source"]["itemId"] in want]})

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path != "/pdd/api/goods/delete":
                    return self.send_error(404)
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
                gone = set(body.get("itemIds") or [])
                with cloud.lock:
                    cloud.bearers.append(self.headers.get("Authorization", ""))
                    before = len(cloud.records)
                    cloud.records = [r for r in cloud.records if r["source"]["itemId"] not in gone]
                    self.answer({"code": 0, "deleted": before - len(cloud.records)})

        return Handler

    def item_ids(self):
        with self.lock:
            return [r["source"]["itemId"] for r in self.records]


def library_record(item, name, images=()):
    return {"name": name, "source": {"platform": "pdd", "itemId": item, "link": "https://mobile.pdd.example/" + item},
            "description": name + "说明", "price": 12.5, "stock": 3, "images": list(images)}


def export_rows(d):
    return d.script("return Array.prototype.map.call(document.querySelectorAll('#xp-rows [data-xid]'), function (r) {"
                    " return [r.getAttribute('data-xid'), r.querySelector('.xp-name').textContent,"
                    " !!r.querySelector('.badge')]; });")


def case_export_page_pulls_from_the_cloud_library(ctx):
    with harness.LocalServer() as images:
        # Image downloads refuse loopback addresses: that record fails its
        # pull and is named, the others go through.
        pixel = "http://127.0.0.1:%d/pixel.png" % images.port
        records = [library_record("pdd-1", "旧款水杯"), library_record("pdd-2", "折叠伞"),
                   library_record("pdd-3", "收纳箱"), library_record("pdd-4", "坏图水壶", [pixel])]
        path, opened = recording_opener(ctx["workdir"])
        with FakeLibraryCloud(records) as cloud, \
                Desktop(**ctx, extra_env={"KELO_TEST_CLOUD_BASE_URL": cloud.url, "PATH": path}) as d:
            set_up_boss(d)
            d.script("window.confirm = function () { return true; }; return null;")
            # Pulled before: the backend already holds the first one.
            collected(d, "pdd-1", "旧款水杯", "旧款", source={"platform": "pdd", "itemId": "pdd-1",
                                                         "link": "https://mobile.pdd.example/pdd-1"})
            folder = d.call("ApiRequest", "POST", "/api/v1/folders", {"name": "拼多多", "parentId": ""})["ok"]["data"]

            open_tab(d, "exportpdd")
            wait_text(d, "#xp-summary", "采集库共 4 件商品")
            # The list answer comes newest first.
            wait_until("the marks", lambda: export_rows(d) == [
                ["pdd-4", "坏图水壶", False], ["pdd-3", "收纳箱", False], ["pdd-2", "折叠伞", False],
                ["pdd-1", "旧款水杯", True]])
            wait_text(d, "#xp-bar-text", "完成 · 共 4 件")
            wait_until("the folder in the picker", lambda: d.script(
                "var id = arguments[0]; return Array.prototype.some.call("
                "document.querySelectorAll('#xp-folder option'), function (o) { return o.value === id; });",
                folder["id"]))
            expect_eq(d.script("return document.querySelector('#xp-folder option').textContent;"), "未分类",
                      "the picker's first entry")

            click(d, "#xp-unpulled")
            expect_eq(text_at(d, "#xp-ticked"), "已勾选 3 件", "the unpulled ticked")
            d.script("document.getElementById('xp-folder').value = arguments[0]; return null;", folder["id"])
            click(d, "#xp-pull")
            wait_toast(d, "已拉取 2 件，未拉取 1 件。商品 坏图水壶 的图片未保存，请重试")
            expect_eq(text_at(d, "#xp-bar-text"), "完成 · 已拉取 2 件", "the bar")
            wait_until("the new marks", lambda: [r[2] for r in export_rows(d)] == [False, True, True, True])
            products = d.call("ApiRequest", "GET", "/api/v1/products", None)["ok"]["data"]
            pulled = sorted((p["source"]["itemId"], p["name"], p.get("folderId")) for p in products
                            if p["source"]["itemId"] != "pdd-1")
            expect_eq(pulled, [("pdd-2", "折叠伞", folder["id"]), ("pdd-3", "收纳箱", folder["id"])],
                      "the pulled products in the folder")

            click(d, "#xp-none")
            d.script("document.querySelector('#xp-rows [data-xid=\"pdd-2\"] [data-xtick]').click(); return null;")
            expect_eq(text_at(d, "#xp-ticked"), "已勾选 1 件", "one ticked for the delete")
            click(d, "#xp-delete")
            wait_toast(d, "已从采集库删除 1 个商品")
            expect_eq(cloud.item_ids(), ["pdd-1", "pdd-3", "pdd-4"], "the fake cloud after the delete")
            wait_text(d, "#xp-summary", "采集库共 3 件商品")
            wait_until("the rows after the delete", lambda: [r[0] for r in export_rows(d)] == ["pdd-4", "pdd-3", "pdd-1"])
            # The library's site: the cloud the desktop was given, for the signed-in user.
            click(d, "#xp-site")
            wait_until("the opener", lambda: os.path.exists(opened) and os.path.getsize(opened) > 0)
            with open(opened) as f:
                expect_eq(json.load(f), [cloud.url + "/dovra-data?account=boss"], "the site opened")
            bearers = set(cloud.bearers)
            expect(len(bearers) == 1 and next(iter(bearers)).startswith("Bearer ") and len(next(iter(bearers))) > 7,
                   "one signed-in bearer on every call: %r" % bearers)
            quit_and_wait(d)
            expect_clean(d)


FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def fake_programs_first(workdir):
    """A PATH whose "node" and "chromium" are the core tests' stand-ins."""
    import shutil
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name in ("node", "chromium"):
        shutil.copy2(os.path.join(FAKES, name), os.path.join(bin_dir, name))
        os.chmod(os.path.join(bin_dir, name), 0o755)
    return bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")


def disabled(d, element_id):
    return d.script("return document.getElementById(arguments[0]).disabled;", element_id)


def case_collection_panels_drive_the_drivers(ctx):
    import shutil
    root = os.path.join(ctx["data_home"], "kelo-desktop")
    # The driver package in place, so nothing is downloaded.
    package = os.path.join(root, "pddsupport")
    os.makedirs(package, exist_ok=True)
    shutil.copy2(os.path.join(REPO, "drivers", "pdd_driver.js"), package)
    state_dir = os.path.join(root, "pdd")
    record = os.path.join(ctx["workdir"], "node-run.json")
    env = {"PATH": fake_programs_first(ctx["workdir"]), "LOCALAPPDATA": "", "FAKE_NODE_RECORD": record}
    with Desktop(extra_env=env, **ctx) as d:
        set_up_boss(d)
        # The hidden tab, shown by script as the menu would.
        d.script("document.querySelector('.tab[data-page=\"pdd\"]').click(); return null;")
        wait_text(d, "#pdd-chrome-line", "未启动 · " + DEVTOOLS)
        click(d, "#pdd-chrome")
        wait_toast(d, "专用 Chrome 已启动，请在弹窗里登录拼多多并加载插件")
        wait_text(d, "#pdd-chrome-line", "运行中 · " + DEVTOOLS)

        click(d, "#pdd-start")
        wait_toast(d, "请先填搜索关键词")
        form = {"keywords": "保温杯\n雨伞", "keywordTarget": "15", "itemMin": "", "itemMax": "12", "collectMin": "3",
                "collectMax": "6", "restMin": "40", "restMax": "80", "restEvery": "10", "priceMin": "0",
                "priceMax": "99.5"}
        d.script("var f = arguments[0]; Object.keys(f).forEach(function (k) {"
                 " document.getElementById('pdd-' + k).value = f[k]; }); return null;", form)
        click(d, "#pdd-start")
        wait_text(d, "#pdd-status", lambda t: t.startswith("驱动器运行中 · 状态 running"))
        run = json.loads(wait_until("the driver's record", lambda: harness.read_text(record)))
        expect_eq(run["argv"], [
            os.path.join(package, "pdd_driver.js"), "--endpoint=" + DEVTOOLS, "--mode=keyword",
            "--state-dir=" + state_dir, "--keywords=保温杯\n雨伞", "--item-min=4", "--item-max=12",
            "--collect-min=3", "--collect-max=6", "--rest-min=40", "--rest-max=80", "--keyword-target=15",
            "--rest-every=10", "--price-min=0", "--price-max=99.5"], "the driver's arguments")
        expect_eq(run["cwd"], package, "the driver's folder")
        expect(os.path.exists(os.path.join(state_dir, "state.json")), "the driver's state in its folder")

        wait_until("pause enabled", lambda: not disabled(d, "pdd-pause"))
        click(d, "#pdd-pause")
        wait_text(d, "#pdd-status", lambda t: t.startswith("驱动器运行中 · 状态 paused"))
        wait_until("continue enabled", lambda: not disabled(d, "pdd-resume") and disabled(d, "pdd-pause"))
        click(d, "#pdd-stop")
        wait_text(d, "#pdd-status", lambda t: t.startswith("驱动器未运行 · 状态 stopped"))
        expect_eq(json.loads(harness.read_text(os.path.join(state_dir, "control.json")))["command"], "stop",
                  "the last command")
        wait_until("start enabled again", lambda: not disabled(d, "pdd-start") and disabled(d, "pdd-stop"))

        d.script("document.querySelector('.tab[data-page=\"shopee\"]').click(); return null;")
        wait_text(d, "#sp-cookie-state", "未导入（可选，手动登录专用 Chrome 也行）")
        d.script("document.getElementById('sp-cookie').value = 'SPC_EC=abc; SPC_U=42'; return null;")
        click(d, "#sp-cookie-save")
        wait_toast(d, "Cookie 已保存，下次采集自动种入")
        expect_eq(d.script("return document.getElementById('sp-cookie').value;"), "", "the cookie box cleared")
        wait_text(d, "#sp-cookie-state", lambda t: t.startswith("✅ 已导入Cookie · 导入于 "))
        expect("SPC_EC=abc" not in debug_log(d), "the cookie kept out of the log")
        quit_and_wait(d)
        expect_clean(d)


# The Shopee driver: the same chromium wrapper, the test "node" first on PATH,
# and a runtime package already unpacked so nothing is downloaded.
SHOPEE_TASKS = [
    {"id": "t1", "platform": "shopee", "sourceId": "5.61", "shopId": "5", "url": "https://shopee.tw/a-i.5.61"},
    {"id": "t2", "platform": "shopee", "sourceId": "5.62", "shopId": "5", "url": "https://shopee.tw/b-i.5.62",
     "status": 0},
    {"id": "t3", "platform": "shopee", "sourceId": "5.63", "shopId": "5", "url": "https://shopee.tw/c-i.5.63",
     "status": 1},
]


def case_shopee_driver_start(ctx):
    workdir = ctx["workdir"]
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    wrapper = os.path.join(bin_dir, "chromium")
    with open(wrapper, "w") as f:
        f.write(CHROMIUM_WRAPPER % os.path.join(workdir, "chromium-argv.txt"))
    os.chmod(wrapper, 0o755)
    os.symlink(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "node"),
               os.path.join(bin_dir, "node"))
    record = os.path.join(workdir, "node-run.json")
    env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "LOCALAPPDATA": "",
           "FAKE_NODE_RECORD": record}
    package = os.path.join(ctx["data_home"], "kelo-desktop", "pddsupport")
    os.makedirs(package)
    for name, text in (("pdd_driver.js", "// stand-in\n"), ("shopee_driver.js", "const SHOPEE_DRIVER_VERSION = 47;\n")):
        with open(os.path.join(package, name), "w") as f:
            f.write(text)
    profile = os.path.join(workdir, "home", ".cache", "kelo-desktop", "pdd-chrome")
    state_dir = os.path.join(ctx["data_home"], "kelo-desktop", "shopee")

    def value_of(answer):
        expect("ok" in answer, "answer: %r" % answer)
        return json.loads(answer["ok"]) if isinstance(answer["ok"], str) else answer["ok"]

    with Desktop(extra_env=env, **ctx) as d:
        set_up_boss(d)
        put = api(d, "PUT", "/api/v1/collect/tasks", {"platform": "shopee", "tasks": SHOPEE_TASKS})
        expect_eq(put.get("status"), 200, "the task upload: %r" % put)
        expect_eq(value_of(d.call("SaveShopeeCookie", {"cookie": "SPC_EC=abc; SPC_U=1"})), {"ok": True},
                  "SaveShopeeCookie")
        got = value_of(d.call("StartShopeeCollect", {"folderId": "f1", "folderName": "夏季", "scope": "sales-only"}))
        expect_eq(got, {"ok": True, "taskCount": 2}, "StartShopeeCollect")

        run = json.loads(wait_until("the driver's record", lambda: harness.read_text(record) or None, 30))
        argv = run["argv"]
        expect_eq(argv[0], os.path.join(package, "shopee_driver.js"), "the script")
        flags = argv[1:]
        expect_eq(len(flags), 15, "the flags: %r" % flags)
        expect_eq(flags[:3], ["--endpoint=" + DEVTOOLS, "--state-dir=" + state_dir, "--shop=https://shopee.tw/shop/5"],
                  "flags 1-3")
        expect(flags[3].startswith("--cloud-url="), "flag 4: %r" % flags[3])
        expect_eq(flags[4], "--account=boss", "flag 5")
        expect_eq(set(flags[5:11]), {"--item-min=1", "--item-max=1.5", "--collect-min=1", "--collect-max=2",
                                     "--rest-min=300", "--rest-max=600"}, "the pacing flags")
        expect_eq(flags[11:], ["--rest-every=200", "--folder-id=f1", "--folder-name=夏季", "--scope=sales-only"],
                  "the last flags")

        with open(os.path.join(state_dir, "tasks.json")) as f:
            tasks = json.load(f)["tasks"]
        expect_eq([t["id"] for t in tasks], ["t1", "t2"], "the pending tasks")
        expect(all({"platform", "sourceId", "shopId", "url", "status", "createTime"} <= set(t) for t in tasks),
               "every member passed on: %r" % tasks)
        with open(os.path.join(state_dir, "auth.json")) as f:
            auth = json.load(f)
        expect_eq(auth["backendUrl"], "http://127.0.0.1:8099", "auth.json's backend")
        expect(len(auth.get("token", "")) > 10, "auth.json's token: %r" % auth)
        expect_eq(harness.read_text(os.path.join(state_dir, "cookie.txt")), "SPC_EC=abc; SPC_U=1", "cookie.txt")
        for name in ("tasks.json", "auth.json", "cookie.txt"):
            expect_eq(stat.S_IMODE(os.stat(os.path.join(state_dir, name)).st_mode), 0o600, name + "'s mode")

        status = value_of(d.call("ShopeeStatus"))
        expect_eq(sorted(status), sorted([
            "chromeFound", "chromePath", "running", "userDataDir", "endpoint", "nodeRun", "status", "phase",
            "lastMessage", "blockReason", "successCount", "failedCount", "skippedCount", "taskCount", "logs", "items",
            "settings"]), "ShopeeStatus's keys")
        expect_eq((status["nodeRun"], status["running"], status["userDataDir"]), (True, True, profile), "ShopeeStatus")

        quit_and_wait(d)
        log = debug_log(d)
        expect("【虾皮】已停掉 Node 驱动器 pid=" in log, "debug.log:\n" + log[-4000:])
        for name in ("auth.json", "cookie.txt"):
            expect(not os.path.exists(os.path.join(state_dir, name)), name + " is left behind")
        wait_until("the dedicated Chrome to end", lambda: not programs_naming("--user-data-dir=" + profile), 30)
        expect_clean(d)


def dialogs_seen(d):
    log = harness.read_text(os.path.join(d.data_home, DESKTOP_LOG))
    return [json.loads(line.split("【测试对话框】", 1)[1]) for line in log.splitlines() if "【测试对话框】" in line]


def case_dialogs_read_in_chinese_under_lang_c(ctx):
    env = {"LANG": "C", "LC_ALL": "C", "LANGUAGE": "", "KELO_TEST_DIALOG_REPLY": "cancel"}
    with Desktop(extra_env=env, capabilities={"unhandledPromptBehavior": "ignore"}, **ctx) as d:
        set_up_boss(d)
        expect_eq(d.call("ImportKeloExportFile"), {"ok": None}, "a cancelled file dialog")
        expect_eq(d.call("ChooseGenDir"), {"ok": ""}, "a cancelled folder dialog")
        # The page's own file input is not reached here: under WebDriver the
        # automation session answers it and the window never sees it.
        # A second start shows the core's message box, then ends.
        second = subprocess.run([harness.place_fixed(d.binary, d.data_home)], env=d.env, timeout=120,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        expect_eq(second.returncode, 0, "the second start")
        d.script("setTimeout(function () { window.answered = confirm('确定删除？'); }, 0); return null;")
        wait_until("the confirm", lambda: [s for s in dialogs_seen(d) if s["kind"] == "confirm"])
        got = [[s["kind"], s["title"], s["buttons"], s["modal"], s["parent"]] for s in dialogs_seen(d)]
        expect_eq(got, [
            ["open", "选择Pelu采集库导出的 TXT 文件", "取消,打开", True, TITLE],
            ["folder", "选择 AI 生图存放文件夹", "取消,选择", True, TITLE],
            ["box", TITLE, "确定", True, ""],
            ["confirm", TITLE, "取消,确定", True, TITLE],
        ], "the dialogs under LANG=C")
        quit_and_wait(d)
        expect_clean(d)
