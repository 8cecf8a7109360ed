"""Window cases of our own collection drivers end to end: the real driver
package this build zipped, served by a fake cloud; Debian's chromium as the
dedicated Chrome, behind a wrapper that sends the PDD mobile host and the
Shopee storefront to a local HTTPS fixture; the drivers steering the real
extension against the window's embedded kelo-erp. window_test.py runs them."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import local_http  # noqa: E402
from harness import Desktop, Failure, wait_until  # noqa: E402
from window_cases_pages import api, debug_log, expect, expect_clean, expect_eq, quit_and_wait, set_up_boss  # noqa: E402
from window_cases_tools import DEVTOOLS, REPO, programs_naming  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MARKET_SERVER = os.path.join(REPO, "tests", "drivers", "lib", "market_server.js")
DEVTOOLS_STEPS = os.path.join(HERE, "devtools_steps.js")
BACKEND = "http://127.0.0.1:8099"
PDD_HOST = "mobile.yangkeduo.com"
SHOPEE_HOST = "shopee.tw"
# Generous: every driver run loads playwright-core and paces like a person.
RUN_TIMEOUT = 300
# A command is obeyed at the driver's next step or within a second of a
# wait; a navigation under way on a loaded machine comes first.
COMMAND_TIMEOUT = 60

MARKET_WRAPPER = """#!/bin/sh
exec /usr/bin/chromium "$@" --headless=new --no-sandbox --disable-gpu --disable-background-networking \\
  --disable-component-update --ignore-certificate-errors \\
  "--host-resolver-rules=MAP %(pdd)s 127.0.0.1:%(port)d , MAP %(shopee)s 127.0.0.1:%(port)d ,\
 MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost"
"""


def driver_package():
    path = os.environ.get("KELO_DRIVER_PACKAGE", "")
    expect(path and os.path.isfile(path), "the built driver package (KELO_DRIVER_PACKAGE=%r)" % path)
    return path


def value_of(answer):
    expect("ok" in answer, "answer: %r" % answer)
    return json.loads(answer["ok"]) if isinstance(answer["ok"], str) else answer["ok"]


class MarketFixture:
    """tests/drivers/lib/market_server.js: the PDD mobile site and the Shopee
    storefront on one local HTTPS port, every request noted."""

    def __init__(self, workdir, config):
        self.log = os.path.join(workdir, "market-requests.jsonl")
        self.config = config
        self.workdir = workdir

    def __enter__(self):
        self.proc = subprocess.Popen(["node", MARKET_SERVER, json.dumps(self.config), self.log],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(self.workdir, "market.log"), "wb"))
        line = self.proc.stdout.readline()
        expect(line, "the market fixture did not start")
        self.port = json.loads(line)["port"]
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def pass_verify(self):
        self.proc.stdin.write(b"pass-verify\n")
        self.proc.stdin.flush()

    def requests(self):
        return [json.loads(line) for line in harness.read_text(self.log).splitlines() if line]

    def wrapper_first(self):
        """A PATH whose "chromium" is Debian's, sent to this fixture."""
        bin_dir = os.path.join(self.workdir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        wrapper = os.path.join(bin_dir, "chromium")
        with open(wrapper, "w") as f:
            f.write(MARKET_WRAPPER % {"pdd": PDD_HOST, "shopee": SHOPEE_HOST, "port": self.port})
        os.chmod(wrapper, 0o755)
        return bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")


class DriverCloud(local_http.Fake):
    """The cloud as the drivers meet it, on 127.0.0.1: "/pddsupport.zip" is the
    package this build zipped (its digest is compiled into the program), and
    "/api/v1/collect/state" keeps what the Shopee driver posts."""

    def __init__(self, package):
        self.package = package
        self.downloads = 0
        self.posts = []
        self.lock = threading.Lock()

    def handler(self):
        cloud = self

        class Handler(local_http.QuietHandler):
            protocol_version = "HTTP/1.1"

            def answer(self, status, body, kind="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path.split("?")[0] != "/pddsupport.zip":
                    return self.answer(404, b"{}")
                with open(cloud.package, "rb") as f:
                    body = f.read()
                with cloud.lock:
                    cloud.downloads += 1
                self.answer(200, body, "application/zip")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path.split("?")[0] != "/api/v1/collect/state":
                    return self.answer(404, b"{}")
                with cloud.lock:
                    cloud.posts.append({"authorization": self.headers.get("Authorization", ""),
                                        "body": json.loads(body or b"{}")})
                self.answer(200, b'{"ok":true}')

        return Handler


def devtools(workdir, step, *args):
    """One seller's step in the dedicated Chrome (devtools_steps.js)."""
    out = subprocess.run(["node", DEVTOOLS_STEPS, DEVTOOLS, step] + list(args), capture_output=True, timeout=180,
                         cwd=workdir)
    if out.returncode != 0:
        raise Failure("devtools step %s: %s" % (step, out.stderr.decode(errors="replace")[-3000:]))
    return json.loads(out.stdout)


def devtools_up():
    try:
        with urllib.request.urlopen(DEVTOOLS + "/json/version", timeout=5):
            return True
    except OSError:
        return False


def start_dedicated_chrome(d):
    """StartPddChrome. On a loaded machine chromium may open its port only
    after the desktop stopped waiting and said so; the drivers then use it as
    they find it, as a seller's next start would."""
    got = value_of(d.call("StartPddChrome"))
    if not got.get("ok"):
        expect("未就绪" in got.get("err", ""), "StartPddChrome: %r" % got)
        wait_until("the DevTools port", devtools_up, RUN_TIMEOUT)


def stop_leftovers(workdir):
    """Ends what a failed case left running from its work folder: the
    dedicated Chrome and a driver live outside the data folder the harness
    clears."""
    for pid in programs_naming(workdir):
        if pid != os.getpid():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def driver_env(market, cloud):
    return {"PATH": market.wrapper_first(), "LOCALAPPDATA": "", "KELO_TEST_CLOUD_BASE_URL": cloud.url}


def products_by_item(d, platform):
    rows = api(d, "GET", "/api/v1/products")["data"]
    rows = rows if isinstance(rows, list) else rows.get("products", [])
    return {p["source"]["itemId"]: p for p in rows if (p.get("source") or {}).get("platform") == platform}


def read_events(path):
    return [json.loads(line) for line in harness.read_text(path).splitlines() if line]


# Two goods for the keyword run; a second list for the run that is stopped.
PDD_LISTS = {"手机壳": ["100000001", "100000002"], "雨伞": ["100000011", "100000012"]}


def case_pdd_driver_keyword_run(ctx):
    workdir = ctx["workdir"]
    package = driver_package()
    try:
        with MarketFixture(workdir, {"pdd": {"lists": PDD_LISTS}}) as market, DriverCloud(package) as cloud, \
                Desktop(extra_env=driver_env(market, cloud), **ctx) as d:
            set_up_boss(d)
            folder = api(d, "POST", "/api/v1/folders", {"name": "拼多多", "parentId": ""})["data"]
            start_dedicated_chrome(d)
            # The seller pairs the extension in its popup, then picks the PDD folder on a goods page.
            code = api(d, "POST", "/api/v1/extension/pair", {"backendUrl": BACKEND})["data"]["code"]
            expect_eq(devtools(workdir, "pair", BACKEND, code)["status"], "配置成功 ✓ 已保存后端地址与 Token",
                      "the pairing")
            devtools(workdir, "pick-folder", "https://%s/goods.html?goods_id=100000900" % PDD_HOST, "拼多多")

            run = {"keywords": "手机壳", "keywordTarget": 2, "itemMin": 1, "itemMax": 1, "collectMin": 1,
                   "collectMax": 1}
            expect_eq(value_of(d.call("StartPddCollect", run)), {"ok": True}, "StartPddCollect")
            status = lambda: value_of(d.call("PddStatus"))  # noqa: E731
            state_dir = os.path.join(d.data_home, "kelo-desktop", "pdd")
            events = os.path.join(state_dir, "events.jsonl")
            presses = lambda: [e for e in read_events(events) if e["type"] == "press"]  # noqa: E731

            # Pause after the first goods, then continue; each shows once the driver reaches its next step.
            wait_until("the first goods", lambda: status()["successCount"] >= 1, RUN_TIMEOUT)
            expect_eq(value_of(d.call("PddPause")), {"ok": True}, "PddPause")
            wait_until("paused", lambda: status()["status"] == "paused", COMMAND_TIMEOUT)
            pressed = len(presses())
            time.sleep(3)
            expect_eq(len(presses()), pressed, "presses while paused")
            expect_eq(value_of(d.call("PddContinue")), {"ok": True}, "PddContinue")
            wait_until("running again", lambda: status()["status"] in ("running", "completed"), COMMAND_TIMEOUT)
            done = wait_until("the run's end", lambda: (lambda s: s if s["status"] == "completed" and not s["nodeRun"]
                                                        else None)(status()), RUN_TIMEOUT)
            expect_eq((done["successCount"], done["memoryCount"], done["failedCount"]), (2, 2, 0), "the first run")
            log = debug_log(d)
            expect("【PDD】首次使用拼多多采集，开始下载运行环境 pddsupport.zip" in log,
                   "debug.log:\n" + log[-4000:])
            expect_eq(cloud.downloads, 1, "package downloads")
            unpacked = os.path.join(d.data_home, "kelo-desktop", "pddsupport")
            for name in ("pdd_driver.js", "shopee_driver.js", "node_modules/playwright-core/package.json"):
                expect(os.path.isfile(os.path.join(unpacked, name)), "unpacked: " + name)
            goods = products_by_item(d, "pdd")
            expect_eq(sorted(goods), ["100000001", "100000002"], "the collected goods")
            expect(all(p.get("folderId") == folder["id"] for p in goods.values()),
                   "in the PDD folder: %r" % [p.get("folderId") for p in goods.values()])
            clicked = [r["url"] for r in market.requests() if r["url"].startswith("/clicked")]
            expect(all("trusted=true" in u for u in clicked) and len(clicked) == 2, "real clicks: %r" % clicked)

            # The same keyword again: both remembered, nothing opened or added.
            expect_eq(value_of(d.call("StartPddCollect", run)), {"ok": True}, "the second start")
            again = wait_until("the second run's end", lambda: (lambda s: s if s["status"] == "completed" and
                                                                not s["nodeRun"] else None)(status()), RUN_TIMEOUT)
            expect_eq((again["successCount"], again["skippedCount"], again["memoryCount"]), (0, 2, 2), "the second run")
            expect_eq(sorted(products_by_item(d, "pdd")), ["100000001", "100000002"], "nothing new in the backend")
            expect_eq(cloud.downloads, 1, "the package is fetched once")

            # Stop during a long wait on a goods page: the run ends without a press.
            slow = dict(run, keywords="雨伞", collectMin=120, collectMax=120)
            expect_eq(value_of(d.call("StartPddCollect", slow)), {"ok": True}, "the third start")
            wait_until("the wait on the goods page", lambda: status()["phase"] == "detail", RUN_TIMEOUT)
            expect_eq(value_of(d.call("PddStop")), {"ok": True}, "PddStop")
            wait_until("stopped", lambda: (lambda s: s["status"] == "stopped" and not s["nodeRun"])(status()),
                       COMMAND_TIMEOUT)
            expect_eq(presses(), [], "presses of the stopped run")
            expect_eq(sorted(products_by_item(d, "pdd")), ["100000001", "100000002"], "nothing from the stopped run")
            quit_and_wait(d)
            expect_clean(d)
    finally:
        stop_leftovers(workdir)


SHOPEE_LISTS = {"pop": [["2002", 5], ["3003", 7]], "sales": [["2002", 5]]}
COOKIE_VALUE = "cookie-secret-1234"
VERIFY_REASON = "虾皮弹出验证码：请在专用 Chrome 里手动通过验证后点继续"


def shopee_task(item):
    return {"id": "shopee_1001_" + item, "platform": "shopee", "sourceId": item, "shopId": "1001",
            "url": "https://%s/x-i.1001.%s?sp_atk=1" % (SHOPEE_HOST, item), "status": 0}


def case_shopee_driver_task_run(ctx):
    workdir = ctx["workdir"]
    package = driver_package()
    # The product page of 3003 first sends the browser to a captcha.
    market_config = {"shopee": {"shop": "1001", "lists": SHOPEE_LISTS, "verify": ["3003"]}}
    try:
        with MarketFixture(workdir, market_config) as market, DriverCloud(package) as cloud, \
                Desktop(extra_env=driver_env(market, cloud), **ctx) as d:
            set_up_boss(d)
            folder = api(d, "POST", "/api/v1/folders", {"name": "虾皮夏季", "parentId": ""})["data"]
            put = api(d, "PUT", "/api/v1/collect/tasks",
                      {"platform": "shopee", "tasks": [shopee_task("2002"), shopee_task("3003")]})
            expect_eq(put.get("status"), 200, "the task upload: %r" % put)
            start_dedicated_chrome(d)
            cookie = {"cookie": "SPC_EC=%s; SPC_U=42" % COOKIE_VALUE}
            expect_eq(value_of(d.call("SaveShopeeCookie", cookie)), {"ok": True}, "SaveShopeeCookie")
            got = value_of(d.call("StartShopeeCollect", {"folderId": folder["id"], "folderName": "虾皮夏季"}))
            expect_eq(got, {"ok": True, "taskCount": 2}, "StartShopeeCollect")
            state_dir = os.path.join(d.data_home, "kelo-desktop", "shopee")
            status = lambda: value_of(d.call("ShopeeStatus"))  # noqa: E731

            blocked = wait_until("the captcha pause",
                                 lambda: (lambda s: s if s["status"] == "paused" else None)(status()), RUN_TIMEOUT)
            expect_eq((blocked["blockReason"], blocked["successCount"]), (VERIFY_REASON, 1), "the pause")
            # Read while the driver runs: the desktop removes it at the exit.
            with open(os.path.join(state_dir, "auth.json")) as f:
                token = json.load(f)["token"]
            market.pass_verify()
            expect_eq(value_of(d.call("ShopeeContinue")), {"ok": True}, "ShopeeContinue")
            done = wait_until("the run's end", lambda: (lambda s: s if s["status"] == "completed" and not s["nodeRun"]
                                                        else None)(status()), RUN_TIMEOUT)
            expect_eq((done["successCount"], done["failedCount"], done["taskCount"]), (2, 0, 2), "the run")
            expect_eq(cloud.downloads, 1, "package downloads")

            cookies = devtools(workdir, "cookies", "https://%s/" % SHOPEE_HOST)
            expect_eq(sorted((c["name"], c["value"]) for c in cookies if c["name"].startswith("SPC_")),
                      [("SPC_EC", COOKIE_VALUE), ("SPC_U", "42")], "the cookies in the dedicated profile")
            product_pages = [r for r in market.requests() if r["url"].startswith("/x-i.1001.2002")]
            expect(product_pages and "SPC_EC=" + COOKIE_VALUE in product_pages[0]["cookie"],
                   "the storefront saw the cookie: %r" % product_pages[:1])
            sync = devtools(workdir, "extension-sync")
            expect_eq((sync.get("backendUrl"), sync.get("token") == token), (BACKEND, True),
                      "the extension took the desktop's login")

            items = products_by_item(d, "shopee")
            expect_eq(sorted(items), ["2002", "3003"], "the collected products")
            expect(all(p.get("folderId") == folder["id"] for p in items.values()),
                   "in the folder: %r" % [p.get("folderId") for p in items.values()])
            tasks = api(d, "GET", "/api/v1/collect/tasks?platform=shopee")["data"]["tasks"]
            expect_eq(sorted((t["sourceId"], t["status"]) for t in tasks), [("2002", 1), ("3003", 1)], "the tasks")
            with open(os.path.join(state_dir, "state.json")) as f:
                expect_eq(json.load(f)["status"], "completed", "state.json")
            for name in ("auth.json", "cookie.txt"):
                expect(not os.path.exists(os.path.join(state_dir, name)), name + " is left behind")
            for name in os.listdir(state_dir):
                text = harness.read_text(os.path.join(state_dir, name))
                expect(token not in text and COOKIE_VALUE not in text, name + " holds a secret")
            expect(cloud.posts, "the run's state reached the cloud")
            last = cloud.posts[-1]
            expect_eq((last["authorization"], last["body"]["account"], last["body"]["state"]["status"]),
                      ("Bearer " + token, "boss", "completed"), "the last post")
            expect_eq(sorted(last["body"]["memory"]["entries"]), ["shopee:1001_2002", "shopee:1001_3003"], "its memory")
            quit_and_wait(d)
            expect_clean(d)
            profile = os.path.join(workdir, "home", ".cache", "kelo-desktop", "pdd-chrome")
            wait_until("the dedicated Chrome to end", lambda: not programs_naming("--user-data-dir=" + profile), 30)
    finally:
        stop_leftovers(workdir)