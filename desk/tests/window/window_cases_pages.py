"""Window cases of the program's frame and pages up to the watermark: the
sign-in, the product list, batch windows, the pre-check and upload road, titles,
settings and the image worker. Shared helpers live here too; window_test.py runs
them."""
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

APP_URL = "app://kelo-desktop.localhost/"
TITLE = "KELOVentu助手"


def expect(cond, what):
    if not cond:
        raise Failure(what)


def expect_eq(got, want, what):
    if got != want:
        raise Failure("%s: got %r, want %r" % (what, got, want))


def quit_and_wait(d):
    """Closes the window through the page and waits for the process to end."""
    pid = d.call("TestPid")["ok"]
    try:
        d.script("goApp().TestQuit(); return null;")
    except Failure:
        pass  # the window may be gone before the script's answer
    wait_until("kelo-desktop to exit", lambda: harness.process_gone(pid))
    return pid


def expect_clean(d):
    reports = d.sanitizer_reports()
    expect(not reports, "sanitizer reports:\n" + "\n".join(r[:4000] for r in reports))
    with open(d.driver_log_path, errors="replace") as f:
        log = f.read()
    expect("runtime error:" not in log and "AddressSanitizer" not in log, "program log:\n" + log[-4000:])


def case_window_title_and_minimum_size(ctx):
    with Desktop(**ctx) as d:
        window = d.window_id(TITLE)
        props = d.xprop(window, "_NET_WM_NAME", "WM_NORMAL_HINTS")
        expect('_NET_WM_NAME(UTF8_STRING) = "%s"' % TITLE in props, "window name in:\n" + props)
        expect("minimum size: 1080 by 700" in props, "minimum size in:\n" + props)
        geometry = d.script("return [window.outerWidth, window.outerHeight];")
        expect_eq(geometry, [1360, 900], "window size")
        expect_eq(d.get("title"), TITLE, "page title")
        quit_and_wait(d)
        expect_clean(d)


def case_page_from_app_origin_answers_get_config(ctx):
    with Desktop(**ctx) as d:
        expect_eq(d.get("url"), APP_URL, "page address")
        expect_eq(d.call("GetConfig"), {"ok": {"cloudBaseUrl": "", "serverUrl": "http://127.0.0.1:8099"}}, "GetConfig")
        # The page's own files come from memory; an unknown one is a 404.
        statuses = d.async_script(
            "Promise.all(['style.css', 'app.js', 'nope.js'].map(function (p) {"
            "  return fetch(p).then(function (r) { return [r.status, r.headers.get('Content-Type')]; });"
            "})).then(done, function (e) { done(String(e)); });")
        expect_eq(statuses, [[200, "text/css; charset=utf-8"], [200, "text/javascript; charset=utf-8"],
                             [404, "text/plain; charset=utf-8"]], "embedded files")
        # Another host under the same scheme serves nothing.
        # (A stylesheet loads across origins without CORS, so only the
        # handler's host check can refuse it.)
        other = d.async_script(
            "var l = document.createElement('link'); l.rel = 'stylesheet';"
            "l.onload = function () { done('loaded'); }; l.onerror = function () { done('failed'); };"
            "l.href = 'app://other.localhost/style.css'; document.head.appendChild(l);")
        expect_eq(other, "failed", "style sheet from another host")
        quit_and_wait(d)
        expect_clean(d)


def case_local_storage_survives_a_restart(ctx):
    with Desktop(**ctx) as d:
        d.script("localStorage.setItem('keloViewMode', 'grid 网格');")
        quit_and_wait(d)
        expect_clean(d)
    web = os.path.join(ctx["data_home"], "kelo-desktop", "webview")
    for folder in (web, os.path.join(web, "data"), os.path.join(web, "cache")):
        expect_eq(oct(os.stat(folder).st_mode & 0o777), "0o700", "mode of " + folder)
    with Desktop(**ctx) as d:
        expect_eq(d.script("return localStorage.getItem('keloViewMode');"), "grid 网格", "kept value")
        quit_and_wait(d)
        expect_clean(d)


def case_unknown_method_rejects_with_its_name(ctx):
    with Desktop(**ctx) as d:
        expect_eq(d.call("Nope"), {"err": "未知方法：Nope"}, "unknown method")
        # A result arrives as a value, not as its JSON text.
        expect_eq(d.async_script("goApp().GetConfig().then(function (v) { done(typeof v); });"), "object",
                  "result is a value, not text")
        quit_and_wait(d)
        expect_clean(d)


def case_foreign_frames_and_addresses_get_no_bridge(ctx):
    with Desktop(**ctx) as d:
        # A frame of another (opaque) origin sees no goApp object and, posting
        # to the channel itself, is refused: it cannot know the nonce.
        seen = d.async_script(r"""
          window.addEventListener('message', function (e) { done(e.data); });
          var f = document.createElement('iframe');
          f.setAttribute('sandbox', 'allow-scripts');
          f.srcdoc = '<script>' +
            'var out = {own: typeof window.keloApp, parent: "none"};' +
            'try { out.parent = typeof parent.keloApp; } catch (e) { out.parent = "blocked"; }' +
            'window.webkit.messageHandlers.keloBridge.postMessage({n: "guess", m: "GetConfig", a: "[]"})' +
            '  .then(function (v) { out.call = "answered"; }, function (e) { out.call = String(e); })' +
            '  .then(function () { parent.postMessage(out, "*"); });' +
            '<\/script>';
          document.body.appendChild(f);
        """)
        expect_eq(seen.get("own"), "undefined", "goApp object in a foreign frame")
        expect_eq(seen.get("parent"), "blocked", "reaching the top frame's object")
        expect("拒绝" in seen.get("call", ""), "foreign call answered: %r" % seen)
        # The top frame cannot be sent to another origin.
        d.script("location.href = 'http://127.0.0.1:%d/elsewhere';" % harness.free_port())
        d.script("location.href = 'data:text/html,<p>x</p>';")
        expect_eq(d.get("url"), APP_URL, "address after leaving attempts")
        expect_eq(d.call("GetConfig"), {"ok": {"cloudBaseUrl": "", "serverUrl": "http://127.0.0.1:8099"}}, "bridge still answers")
        quit_and_wait(d)
        expect_clean(d)


def case_event_reaches_the_page_as_data(ctx):
    payload = {"phase": "read", "d": 3, "t": 10,
               "text": "他说 \"hi\" </script><script>window.pwned = 1;</script> \\ ' ${x} `y`"}
    with Desktop(**ctx) as d:
        got = d.async_script(
            "window.keloEvents.on('risk:progress', function (p) { done({p: p, pwned: window.pwned === 1}); });"
            "goApp().TestEmit('risk:progress', arguments[0]);", json.dumps(payload, ensure_ascii=False))
        expect_eq(got, {"p": payload, "pwned": False}, "event")
        quit_and_wait(d)
        expect_clean(d)


def case_answer_after_the_window_closed_is_dropped(ctx):
    with Desktop(**ctx) as d:
        # Slow calls still running when the window goes away.
        d.script("window.slow = [goApp().TestSlow(1500), goApp().TestSlow(1500)]; return null;")
        quit_and_wait(d)
        expect_clean(d)


def case_termination_signal_closes_the_window_and_stops_the_backend(ctx):
    with Desktop(**ctx) as d:
        pid = d.call("TestPid")["ok"]
        log_path = os.path.join(d.data_home, "kelo-desktop", "debug.log")
        wait_until("the backend", lambda: "【本地后端】端口 8099 已就绪" in harness.read_text(log_path))
        os.kill(pid, signal.SIGTERM)
        wait_until("kelo-desktop to exit", lambda: harness.process_gone(pid))
        log = harness.read_text(log_path)
        expect("【shutdown】已停掉本地后端 pid=" in log, "debug.log:\n" + log[-4000:])
        expect_clean(d)


def recording_opener(workdir):
    """A stand-in xdg-open first on PATH that records its arguments as JSON:
    the PATH for the desktop, and the record's path."""
    bin_dir = os.path.join(workdir, "opener-bin")
    os.makedirs(bin_dir)
    record = os.path.join(workdir, "opened.json")
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write("#!%s\nimport json, sys\njson.dump(sys.argv[1:], open(%r, 'w'))\n" % (sys.executable, record))
    os.chmod(opener, 0o755)
    return bin_dir + os.pathsep + os.environ.get("PATH", ""), record


def case_open_external_passes_one_argument_and_reaps_it(ctx):
    path, record = recording_opener(ctx["workdir"])
    marker = os.path.join(ctx["workdir"], "shell-ran")
    target = "/tmp/a b'c\";$(touch %s) 中文" % marker
    env = {"PATH": path}
    with Desktop(extra_env=env, **ctx) as d:
        expect_eq(d.call("TestOpen", target), {"ok": None}, "TestOpen")
        wait_until("the opener", lambda: os.path.exists(record) and os.path.getsize(record) > 0)
        with open(record) as f:
            expect_eq(json.load(f), [target], "opener arguments")
        expect(not os.path.exists(marker), "a shell ran the target")
        pid = d.call("TestPid")["ok"]
        # The finished opener does not stay behind as a zombie.
        wait_until("the opener to be reaped", lambda: not harness.zombie_children(pid))
        quit_and_wait(d)
        expect_clean(d)


def case_page_reaches_local_servers(ctx):
    # The later pages talk to the backend and the image server on this
    # machine over plain http from the secure app origin.
    with harness.LocalServer() as server, Desktop(**ctx) as d:
        got = d.async_script(
            "var base = arguments[0];"
            "fetch('http://127.0.0.1:' + base + '/api/v1/health').then(function (r) { return r.json(); })"
            ".then(function (j) {"
            "  var img = new Image();"
            "  img.onload = function () { done({json: j, img: [img.naturalWidth, img.naturalHeight]}); };"
            "  img.onerror = function () { done({json: j, img: 'failed'}); };"
            "  img.src = 'http://localhost:' + base + '/pixel.png';"
            "}, function (e) { done({json: String(e)}); });", server.port)
        expect_eq(got, {"json": {"ok": True}, "img": [1, 1]}, "local answers")
        quit_and_wait(d)
        expect_clean(d)


def case_no_display_fails_the_window(ctx):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    home = os.path.join(ctx["workdir"], "home")
    os.makedirs(home)
    env.update({"HOME": home, "XDG_DATA_HOME": ctx["data_home"], "GDK_BACKEND": "x11"})
    env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % ctx["suppressions"]
    program = harness.place_fixed(ctx["binary"], ctx["data_home"])
    proc = subprocess.run([program], env=env, capture_output=True, timeout=harness.START_TIMEOUT)
    expect_eq(proc.returncode, 1, "exit code without a display (stderr: %s)" % proc.stderr[-2000:])



def shown(d, element_id):
    return d.script("var e = document.getElementById(arguments[0]);"
                    "return !!e && getComputedStyle(e).display !== 'none' && e.offsetParent !== null "
                    "|| (!!e && e.id === 'auth-overlay' && getComputedStyle(e).display !== 'none');", element_id)


def fill_and_click(d, values, button):
    d.script("var v = arguments[0]; Object.keys(v).forEach(function (id) {"
             "  document.getElementById(id).value = v[id]; });"
             "document.getElementById(arguments[1]).click(); return null;", values, button)


def text_of(d, element_id):
    return d.script("return document.getElementById(arguments[0]).textContent;", element_id)


def case_sign_in_through_the_real_backend(ctx):
    # First run: the overlay waits for the embedded backend, then asks for
    # the first administrator.
    with Desktop(**ctx) as d:
        expect("本地服务启动中，请稍候…（首次启动可能需十几秒）" in text_of(d, "auth-wait"), "waiting line")
        wait_until("the setup form", lambda: shown(d, "setup-form"))
        fill_and_click(d, {"setup-username": "boss", "setup-password": "secret-123",
                           "setup-password2": "secret-321"}, "setup-btn")
        expect_eq(text_of(d, "setup-error"), "两次密码不一致", "mismatch")
        fill_and_click(d, {"setup-password2": "secret-123"}, "setup-btn")
        wait_until("the application", lambda: not shown(d, "auth-overlay"))
        expect_eq(text_of(d, "user-name"), "boss（管理员）", "user bar")
        quit_and_wait(d)
    # The stored token enters at once; a token reset by the users route
    # brings the login form back.
    with Desktop(**ctx) as d:
        wait_until("the application", lambda: not shown(d, "auth-overlay") and text_of(d, "user-name"))
        expect_eq(text_of(d, "user-name"), "boss（管理员）", "user bar after restart")
        answer = d.call("ApiRequest", "PUT", "/api/v1/users/boss/token", {})
        expect_eq(answer.get("ok", {}).get("status"), 200, "token reset: %r" % answer)
        d.script("location.reload(); return null;")
        wait_until("the login form", lambda: d.script("return typeof goApp === 'function' && !!goApp();")
                   and shown(d, "login-form"))
        fill_and_click(d, {"login-username": "boss", "login-password": "wrong-one"}, "login-btn")
        wait_until("the error line", lambda: text_of(d, "login-error"))
        expect_eq(text_of(d, "login-error"), "用户名或密码错误", "wrong password")
        expect(shown(d, "auth-overlay"), "the overlay stays")
        fill_and_click(d, {"login-password": "secret-123"}, "login-btn")
        wait_until("the application", lambda: not shown(d, "auth-overlay"))
        quit_and_wait(d)
        expect_clean(d)


def case_category_methods_answer_the_page(ctx):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tables", "catalog",
                           "tw_categories.json"), encoding="utf-8") as f:
        roots = [row[2] for row in json.load(f)["rows"] if row[1] == 0]
    with Desktop(**ctx) as d:
        tree = d.call("GetCategoryTree")["ok"]
        expect_eq([n["name"] for n in tree], roots, "roots in table order")
        expect_eq(d.call("ResolveCategoryByID", " 100007 "),
                  {"ok": {"leaf": True, "found": True, "categoryId": 100007, "name": "其他",
                          "path": ["保健", "保健食品、營養品", "其他"], "fullName": "保健/保健食品、營養品/其他"}},
                  "ResolveCategoryByID")
        expect_eq(d.call("ResolveCategoryByID", "-2")["ok"]["path"], None, "inner node")
        expect_eq(d.call("SearchCategoryLeaves", "100005"),
                  {"ok": [{"id": 100005, "path": ["保健", "保健食品、營養品", "乳清蛋白、運動能量補給品"]}]},
                  "SearchCategoryLeaves by id")
        found = d.call("SearchCategoryLeaves", "保健食品")["ok"]
        expect_eq([n["id"] for n in found], [100003, 100005, 100007], "Simplified query finds the group")
        expect_eq(d.call("SearchCategoryLeaves", " "), {"ok": None}, "blank query")
        quit_and_wait(d)
        expect_clean(d)


def wait_toast(d, text):
    wait_until("the toast " + text, lambda: d.script(
        "var t = document.getElementById('toast'); return !!t && t.textContent === arguments[0];", text))


def set_up_boss(d):
    """The first administrator "boss", signed in."""
    wait_until("the setup form", lambda: shown(d, "setup-form"))
    fill_and_click(d, {"setup-username": "boss", "setup-password": "secret-123",
                       "setup-password2": "secret-123"}, "setup-btn")
    wait_until("the application", lambda: not shown(d, "auth-overlay"))


def case_product_list_folders_editor_and_trash(ctx):
    with Desktop(**ctx) as d:
        set_up_boss(d)
        # Dialogs answer at once: WebDriver would otherwise hold the page.
        d.script("window.confirm = function () { return true; };"
                 "window.prompt = function () { return '夏季'; }; return null;")
        submit = d.call("ApiRequest", "POST", "/api/v1/collection/submit", {
            "source": {"platform": "shopee", "itemId": "9001", "link": "https://shopee.tw/p-i.1.9001"},
            "name": "棉質T恤", "price": 199, "currency": "TWD", "stock": 12, "categoryId": "100005"})
        expect_eq(submit.get("ok", {}).get("status"), 200, "seeded product: %r" % submit)
        pid = submit["ok"]["data"]["id"]
        d.script("document.getElementById('prod-refresh').click(); return null;")
        wait_until("the product row", lambda: d.script(
            "return Array.prototype.some.call(document.querySelectorAll('#prod-list .prow'),"
            " function (r) { return r.textContent.indexOf('棉質T恤') >= 0; });"))
        d.script("document.getElementById('folder-add-root').click(); return null;")
        wait_toast(d, "已创建文件夹「夏季」")
        folders = d.call("ApiRequest", "GET", "/api/v1/folders", None)["ok"]["data"]
        expect_eq([f["name"] for f in folders], ["夏季"], "folders")
        # The editor saves through the real backend and the real catalog.
        d.script("document.querySelector('#prod-list [data-act=\"edit\"][data-id=\"' + arguments[0] + '\"]').click();"
                 " return null;", pid)
        wait_until("the editor", lambda: d.script(
            "return !!document.querySelector('#page-editor.active #ed-name');"))
        d.script("var n = document.getElementById('ed-name'); n.value = '棉質T恤 新款';"
                 "n.dispatchEvent(new Event('input', {bubbles: true}));"
                 "var f = document.getElementById('ed-folder'); f.value = arguments[0];"
                 "f.dispatchEvent(new Event('change', {bubbles: true}));"
                 "document.getElementById('ed-save').click(); return null;", folders[0]["id"])
        wait_toast(d, "保存成功")
        saved = d.call("ApiRequest", "GET", "/api/v1/products/" + pid, None)["ok"]["data"]
        expect_eq([saved["name"], saved["folderId"], saved["attributes"]["categoryId"]],
                  ["棉質T恤 新款", folders[0]["id"], "100005"], "saved product")
        # Deleted from the list, it waits in the trash.
        d.script("document.querySelector('.tab[data-page=\"products\"]').click(); return null;")
        wait_until("the list again", lambda: d.script(
            "return !!document.querySelector('#page-products.active #prod-list [data-act=\"del\"]');"))
        d.script("document.querySelector('#prod-list [data-act=\"del\"][data-id=\"' + arguments[0] + '\"]').click();"
                 " return null;", pid)
        wait_toast(d, "已删除")
        trash = d.call("ApiRequest", "GET", "/api/v1/trash", None)["ok"]["data"]
        expect(pid in json.dumps(trash), "the product in the trash: %r" % trash)
        # A large answer crosses the bridge as text the page parses: the same value.
        long_text = "长描述\"\\\n" * 20000
        made = d.call("ApiRequest", "POST", "/api/v1/products", {"name": "大", "description": long_text})
        expect_eq(made.get("ok", {}).get("status"), 200, "a large product: %r" % str(made)[:200])
        big = made["ok"]["data"]
        expect_eq([big["name"], big["description"], big["stock"]], ["大", long_text, 0], "the large answer")
        quit_and_wait(d)
        expect_clean(d)


def clean_risk_answer(body):
    """The chat's risk answer: every product asked about is fine."""
    import re
    ids = re.findall(r"(?m)^ID=(.+)$", harness.FakeChat.user_text(body))
    return json.dumps([{"id": i, "violated": False, "uncertain": False, "field": "", "word": "",
                        "reason": "普通商品"} for i in ids], ensure_ascii=False)


def case_batch_category_and_risk_methods_answer_the_page(ctx):
    with harness.FakeChat() as chat, Desktop(**ctx) as d:
        chat.answer(clean_risk_answer)
        wait_until("the setup form", lambda: shown(d, "setup-form"))
        setup = d.call("Setup", "boss", "secret-123", "http://127.0.0.1:8099")
        expect("ok" in setup, "setup: %r" % setup)
        expect("ok" in d.call("SaveTitleConfig", chat.base_url, "test-model", "sk-window"), "chat settings")
        ids = []
        for item, name in (("9101", "不锈钢水杯"), ("9102", "乳清蛋白粉 巧克力口味")):
            submit = d.call("ApiRequest", "POST", "/api/v1/collection/submit", {
                "source": {"platform": "shopee", "itemId": item, "link": "https://shopee.tw/p-i.1." + item},
                "name": name, "price": 199, "currency": "TWD", "stock": 5})
            expect_eq(submit.get("ok", {}).get("status"), 200, "seeded product: %r" % submit)
            ids.append(submit["ok"]["data"]["id"])

        d.script("window.riskSeen = []; keloEvents.on('risk:progress', function (p) {"
                 " window.riskSeen.push(p.phase + ' ' + p.done + '/' + p.total); }); return null;")
        verdicts = d.call("RiskCheckByAI", ids)["ok"]
        expect_eq([(v["id"], v.get("synced"), v["error"]) for v in verdicts],
                  [(ids[0], True, ""), (ids[1], True, "")], "risk verdicts")
        expect_eq(d.script("return window.riskSeen;"), ["read 2/2", "ai 1/1", "done 1/1"], "risk events")
        bodies = chat.bodies()
        expect_eq(len(bodies), 1, "one batch request")
        expect("thinking" not in bodies[0], "no thinking member: %r" % list(bodies[0]))

        wrong = d.call("ApiRequest", "PUT", "/api/v1/products/" + ids[1],
                       {"attributes": {"categoryId": "100005", "categoryName": "旧名称"}})
        expect_eq(wrong.get("ok", {}).get("status"), 200, "saved a wrong name: %r" % wrong)
        items = d.call("ClassifyProductsBatch", [ids[1]])["ok"]
        expect_eq([items[0]["categoryId"], items[0]["error"]], [100005, ""], "batch item: %r" % items)
        saved = d.call("ApiRequest", "GET", "/api/v1/products/" + ids[1], None)["ok"]["data"]["attributes"]
        expect_eq([saved["categoryId"], saved["categoryName"]],
                  ["100005", "保健/保健食品、營養品/乳清蛋白、運動能量補給品"], "read back")

        choices = d.call("PrepareBulkCategoryChoices", [{"id": ids[0], "reviewKey": ""}, {"id": "a/b"}])["ok"]
        expect_eq(len(choices), 2, "one choice per input: %r" % choices)
        expect_eq([c["id"] for c in choices], [ids[0], "a/b"], "choice ids")
        expect_eq(choices[1]["reason"], "商品编号无效", "odd id")
        expect(len(choices[0].get("reviewKey", "")) == 64, "current key: %r" % choices[0])
def wait_toast_start(d, text):
    wait_until("a toast starting " + text, lambda: d.script(
        "var t = document.getElementById('toast'); return !!t && t.textContent.indexOf(arguments[0]) === 0;", text))


def click(d, selector):
    d.script("document.querySelector(arguments[0]).click(); return null;", selector)


def click_for_toast(d, selector, text, exact=True):
    """Clicks once the button is enabled, then waits for this click's toast
    (the last one's text is wiped first)."""
    wait_until(selector + " enabled", lambda: d.script(
        "var b = document.querySelector(arguments[0]); return !!b && !b.disabled;", selector))
    d.script("var t = document.getElementById('toast'); if (t) t.textContent = ''; return null;")
    click(d, selector)
    (wait_toast if exact else wait_toast_start)(d, text)


def select_only(d, ids):
    """Ticks exactly these rows of the product list."""
    d.script("var want = arguments[0];"
             "document.querySelectorAll('#prod-list input[data-sel]').forEach(function (b) {"
             "  var on = want.indexOf(b.getAttribute('data-sel')) >= 0;"
             "  if (b.checked !== on) b.click(); }); return null;", ids)


def whey_leaf_answer(body):
    """The classifier's two phases, both choosing leaf 100005 for every row."""
    import re
    user = harness.FakeChat.user_text(body)
    head, _, rows = user.partition("\n商品：")
    numbers = [r.get("row") for r in json.loads(rows or "[]")]
    group = re.search(r"(?m)^(\d+) .*保健食品", head)
    if group and not head.startswith("分组 "):
        return json.dumps([{"row": n, "groups": [int(group.group(1))], "id": 100005} for n in numbers])
    return json.dumps([{"row": n, "id": 100005} for n in numbers])


def case_batch_edit_and_category_run_through_the_real_backend(ctx):
    with harness.FakeChat() as chat, Desktop(**ctx) as d:
        chat.answer(whey_leaf_answer)
        set_up_boss(d)
        expect("ok" in d.call("SaveTitleConfig", chat.base_url, "test-model", "sk-window"), "chat settings")
        d.script("window.confirm = function () { return true; }; return null;")
        folder = d.call("ApiRequest", "POST", "/api/v1/folders", {"name": "蛋白", "parentId": ""})["ok"]["data"]
        ids = []
        for item, name, price, extra in (("9201", "乳清蛋白粉 巧克力口味 2磅", 100, {}),
                                         ("9202", "分離乳清蛋白 香草口味 隨身包", 50, {}),
                                         ("9203", "濃縮乳清蛋白粉 原味 1公斤", 8, {}),
                                         ("9204", "營養補給品 綜合", 300, {"categoryId": "100007"})):
            body = {"source": {"platform": "shopee", "itemId": item, "link": "https://shopee.tw/p-i.1." + item},
                    "name": name, "price": price, "currency": "TWD", "stock": 5}
            body.update(extra)
            submit = d.call("ApiRequest", "POST", "/api/v1/collection/submit", body)
            expect_eq(submit.get("ok", {}).get("status"), 200, "seeded product: %r" % submit)
            pid = submit["ok"]["data"]["id"]
            stored = d.call("ApiRequest", "GET", "/api/v1/products/" + pid, None)["ok"]["data"]
            stored["folderId"] = folder["id"]
            expect_eq(d.call("ApiRequest", "PUT", "/api/v1/products/" + pid, stored)["ok"]["status"], 200, "filed")
            ids.append(pid)
        whey, only_id = ids[:3], ids[3]
        click(d, "#prod-refresh")
        wait_until("the folder", lambda: d.script(
            "return !!Array.prototype.find.call(document.querySelectorAll('.ftree-node'),"
            " function (n) { return n.textContent.indexOf('蛋白') >= 0; });"))
        d.script("Array.prototype.find.call(document.querySelectorAll('.ftree-node'),"
                 " function (n) { return n.textContent.indexOf('蛋白') >= 0; }).click(); return null;")
        wait_until("four rows", lambda: d.script(
            "return document.querySelectorAll('#prod-list input[data-sel]:not(:disabled)').length === 4;"))

        # A prefix, then a 0.9 discount, over the three.
        select_only(d, whey)
        click(d, "#batch-edit")
        wait_until("the batch window", lambda: d.script(
            "var w = document.getElementById('be-win'); return !!w && !w.hidden;"))
        expect_eq(text_of(d, "be-count"), "已選 3 件", "count")
        d.script("document.querySelector('#be-tabs [data-tab=\"標題\"]').click();"
                 "document.querySelector('[data-tog=\"replace\"]').click();"
                 "document.querySelector('[data-tog=\"prefix\"]').click();"
                 "document.getElementById('be-prefix').value = '【現貨】'; return null;")
        click_for_toast(d, "#be-apply", "批量编辑完成：已更新 3 件")
        d.script("document.querySelector('#be-tabs [data-tab=\"價格\"]').click();"
                 "document.getElementById('be-discount').value = '0.9'; return null;")
        click_for_toast(d, "#be-apply", "批量编辑完成：已更新 3 件")
        got = [d.call("ApiRequest", "GET", "/api/v1/products/" + i, None)["ok"]["data"] for i in whey]
        expect_eq([(p["name"][:4], p["price"]) for p in got], [("【現貨】", 90), ("【現貨】", 45), ("【現貨】", 7.2)],
                  "prefix and discount stored")

        # The AI run over the three: leaf 100005 from the chat fake.
        d.script("document.querySelector('#be-tabs [data-tab=\"類目\"]').click(); return null;")
        click_for_toast(d, "#bc-ai", "批量分类完成", exact=False)
        if d.script("return !!document.querySelector('#batch-result [data-rv=\"save\"]');"):
            click_for_toast(d, "#batch-result [data-rv=\"save\"]", "本次已处理", exact=False)
        for i in whey:
            attrs = d.call("ApiRequest", "GET", "/api/v1/products/" + i + "?categoryReview=2", None)["ok"]["data"]
            expect_eq(attrs["attributes"]["categoryId"], "100005", "category of %s: %r" % (i, attrs["attributes"]))
        d.script("var w = document.querySelector('#batch-result [data-bres=\"close\"]'); if (w) w.click(); return null;")

        # The fill of the path from the stored id alone.
        select_only(d, [only_id])
        click(d, "#batch-edit")
        click_for_toast(d, "#bc-fill-path", "批量補類目完成：成功 1，失败 0")
        attrs = d.call("ApiRequest", "GET", "/api/v1/products/" + only_id, None)["ok"]["data"]["attributes"]
        expect_eq(attrs.get("categoryPath"), ["保健", "保健食品、營養品", "其他"], "filled path: %r" % attrs)

        # The cheap one to the trash.
        select_only(d, whey)
        click(d, "#batch-edit")
        d.script("document.querySelector('#be-tabs [data-tab=\"刪低價\"]').click();"
                 "document.getElementById('bt-low').value = '10'; return null;")
        click_for_toast(d, "#bt-low-del", "已刪除 1 件低價商品（移入回收站）")
        trash = d.call("ApiRequest", "GET", "/api/v1/trash", None)["ok"]["data"]
        expect_eq([p["id"] for p in trash], [whey[2]], "trashed")
        quit_and_wait(d)
        expect_clean(d)


def case_upload_failed_items_open_the_batch_window(ctx):
    with Desktop(**ctx) as d:
        set_up_boss(d)
        black_cat = {"channelId": 30001, "name": "黑貓宅急便", "enabled": True, "price": 60}
        ids = []
        for item, channels in (("9301", [black_cat]),
                               ("9302", [{"channelId": 0, "name": "面交", "enabled": True, "price": 0}, black_cat]),
                               ("9303", [{"channelId": 30005, "name": "中華郵政", "enabled": True, "price": 65}])):
            submit = d.call("ApiRequest", "POST", "/api/v1/collection/submit", {
                "source": {"platform": "shopee", "itemId": item, "link": "https://shopee.tw/p-i.1." + item},
                "name": "洗車海綿 " + item, "price": 120, "currency": "TWD", "stock": 5,
                "images": ["https://img.example/" + item + ".jpg"], "categoryId": "102569",
                "categoryName": "汽機車百貨／交通用品/汽機車美容用品/洗車劑及洗車用品"})
            expect_eq(submit.get("ok", {}).get("status"), 200, "seeded product: %r" % submit)
            pid = submit["ok"]["data"]["id"]
            stored = d.call("ApiRequest", "GET", "/api/v1/products/" + pid, None)["ok"]["data"]
            stored["logistics"] = channels
            expect_eq(d.call("ApiRequest", "PUT", "/api/v1/products/" + pid, stored)["ok"]["status"], 200, "channels")
            ids.append(pid)
        # All three queued; the first two come back failed from the upload.
        for route, body in (("/api/v1/upload/enqueue", {"ids": ids}), ("/api/v1/upload/claim", {"ids": ids[:2]}),
                            ("/api/v1/upload/report", {"results": [{"id": i, "status": "failed", "itemId": "",
                                                                    "error": "類目屬性缺失"} for i in ids[:2]]})):
            answer = d.call("ApiRequest", "POST", route, body)
            expect_eq(answer.get("ok", {}).get("status"), 200, "%s: %r" % (route, answer))
        click(d, ".tab[data-page=\"upload\"]")
        wait_until("the failed items in the queue", lambda: d.script(
            "return document.querySelectorAll('#up-queue [data-qid] [data-qact=\"retry\"]').length === 2;"))
        click(d, "#up-q-fix")
        wait_until("the batch window", lambda: d.script(
            "var w = document.getElementById('be-win'); return !!w && !w.hidden;"))
        expect_eq(text_of(d, "be-count"), "已選 2 件（失敗項）", "count")
        d.script("document.querySelector('#be-tabs [data-tab=\"物流\"]').click(); return null;")
        wait_until("their channels", lambda: d.script(
            "return Array.prototype.map.call(document.querySelectorAll('.be-chan-name'),"
            " function (e) { return e.textContent; }).join();") == "黑貓宅急便,面交")
        quit_and_wait(d)
        expect_clean(d)


REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
DESKTOP_LOG = os.path.join("kelo-desktop", "debug.log")


def chromium_report(folder):
    """What Debian's chromium says of the unpacked extension at folder."""
    proc = subprocess.run(["node", os.path.join(REPO, "tests", "extension", "lib", "load-folder.js"), folder],
                          capture_output=True, timeout=harness.START_TIMEOUT, cwd=REPO)
    expect_eq(proc.returncode, 0, "load-folder.js (stderr: %s)" % proc.stderr.decode(errors="replace")[-2000:])
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


def modes_under(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            out[os.path.relpath(path, folder)] = oct(os.stat(path).st_mode & 0o777)
    return out


def case_install_extension_to_desktop_gives_a_folder_chromium_loads(ctx):
    desktop = os.path.join(ctx["workdir"], "home", "Desktop")
    copy = os.path.join(desktop, "kelo-erp-extension")
    os.makedirs(os.path.join(copy, "gone"))
    with open(os.path.join(copy, "gone", "old.js"), "w") as f:
        f.write("dropped since")
    with Desktop(**ctx) as d:
        d.script("document.getElementById('install-ext-btn').click(); return null;")
        try:
            wait_until("the install toast", lambda: d.script(
                "var t = document.getElementById('toast'); return !!t && t.textContent.indexOf('已安装到桌面') === 0;"))
        except Failure as e:
            # Once in many runs the copy stalls; say where, for the next look.
            sizes = {n: os.path.getsize(os.path.join(copy, n)) for n in os.listdir(copy)} if os.path.isdir(copy) else {}
            raise Failure("%s; toast %r; copied %r\n%s" % (
                e, d.script("var t = document.getElementById('toast'); return t && t.textContent;"), sizes,
                harness.where_threads_wait(d.data_home)))
        toast = d.script("return document.getElementById('toast').textContent;")
        with open(os.path.join(copy, "manifest.json"), encoding="utf-8") as f:
            version = json.load(f)["version"].strip()
        expect_eq(toast, "已安装到桌面 kelo-erp-extension（v%s），请到 chrome://extensions 点 ↻ 刷新，再在插件弹窗里用配对码配置" % version, "toast")
        expect_eq(d.call("InstallExtensionToDesktop"), {"ok": {"ok": True, "path": copy, "version": version}},
                  "answer")
        quit_and_wait(d)
        expect_clean(d)
    expect(not os.path.exists(os.path.join(copy, "gone")), "a file dropped from the extension stays")
    modes = modes_under(copy)
    expect("manifest.json" in modes and "background.js" in modes, "copied files: %r" % sorted(modes))
    for name, mode in modes.items():
        want = "0o700" if os.path.isdir(os.path.join(copy, name)) else "0o600"
        expect_eq(mode, want, "mode of " + name)
    expect_eq(oct(os.stat(copy).st_mode & 0o777), "0o700", "mode of the copy")
    report = chromium_report(copy)
    expect_eq([report.get("name"), report.get("version"), report.get("problems")],
              ["KELOVentu助手采集插件", version, []], "chromium's view of the copy")


def case_install_extension_makes_a_missing_desktop_folder(ctx):
    home = os.path.join(ctx["workdir"], "home")
    for desktop, user_dirs in ((os.path.join(home, "Desktop"), None),
                               (os.path.join(home, "桌面"), 'XDG_DESKTOP_DIR="$HOME/桌面"\n')):
        if user_dirs:
            os.makedirs(os.path.join(home, ".config"), exist_ok=True)
            with open(os.path.join(home, ".config", "user-dirs.dirs"), "w", encoding="utf-8") as f:
                f.write(user_dirs)
        expect(not os.path.exists(desktop), "the desktop folder is there before the run")
        with Desktop(**ctx) as d:
            copy = os.path.join(desktop, "kelo-erp-extension")
            answer = d.call("InstallExtensionToDesktop")["ok"]
            expect_eq([answer.get("ok"), answer.get("path")], [True, copy], "answer")
            # The launcher goes beside it.
            wait_until("the shortcut", lambda: os.path.isfile(os.path.join(desktop, "KELOVentu助手.desktop")))
            quit_and_wait(d)
            expect_clean(d)
        expect_eq(oct(os.stat(desktop).st_mode & 0o777), "0o700", "mode of the made desktop folder")
        expect(os.path.isfile(os.path.join(copy, "manifest.json")), "the copy in " + desktop)


def shows_a_form(d):
    return shown(d, "login-form") or shown(d, "setup-form")


def case_foreign_program_on_the_port_is_named_until_it_goes(ctx):
    import socket
    with open("/proc/self/comm") as f:
        me = f.read().strip()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", 8099))
    except OSError as e:
        raise Failure("port 8099 is taken on this machine: %s" % e)
    listener.listen(64)
    try:
        with Desktop(**ctx) as d:
            expect(shown(d, "auth-wait"), "the waiting line")
            want = "端口 8099 已被其他程序占用：%s（PID %d）" % (me, os.getpid())
            wait_until("the foreign program named", lambda: text_of(d, "auth-wait-reason") == want)
            expect(not shows_a_form(d), "a form while the port is taken")
            listener.close()
            # The watchdog starts ours once the port is free.
            wait_until("the setup form", lambda: shown(d, "setup-form"))
            expect_eq(d.script("return getComputedStyle(document.getElementById('auth-wait-reason')).display;"),
                      "none", "reason after the start")
            quit_and_wait(d)
            expect_clean(d)
    finally:
        listener.close()


def case_backend_crashing_at_start_keeps_the_overlay_until_a_restart_works(ctx):
    blocker = os.path.join(ctx["data_home"], "kelo-desktop", "server-data")
    os.makedirs(os.path.dirname(blocker), exist_ok=True)
    with open(blocker, "w") as f:
        f.write("a file where the backend's data folder goes")
    with Desktop(**ctx) as d:
        wait_until("the restart line", lambda: text_of(d, "auth-wait-reason").startswith("本地服务异常退出，正在自动重启（第 "),
                   timeout=120)
        expect(shown(d, "auth-wait") and not shows_a_form(d), "the overlay waits while the backend crashes")
        os.remove(blocker)
        wait_until("the setup form", lambda: shown(d, "setup-form"), timeout=120)
        log = harness.read_text(os.path.join(d.data_home, DESKTOP_LOG))
        expect("【看门狗】本地后端进程退出" in log, "debug.log:\n" + log[-3000:])
        quit_and_wait(d)
        expect_clean(d)


def our_backend_pid(data_home):
    exe = os.path.realpath(os.path.join(data_home, "kelo-desktop", "server", "kelo-erp.exe"))
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) == exe:
                return int(name)
        except OSError:
            continue
    return None


# Longer than the page's old fixed wait for the port (40 s).
SLOW_BACKEND_SECONDS = 45


def case_slow_backend_keeps_a_stored_login(ctx):
    with Desktop(**ctx) as d:
        set_up_boss(d)
        quit_and_wait(d)
    # The next start: our backend is held (as if loading a large library)
    # from the moment it appears.
    stopped = []

    def hold():
        pid = our_backend_pid(ctx["data_home"])
        if pid:
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
        return pid
    import threading
    holder = threading.Thread(target=lambda: wait_until("our backend", hold, step=0.01))
    holder.start()
    try:
        with Desktop(**ctx) as d:
            holder.join()
            expect_eq(d.script("return document.readyState;"), "complete", "the page while the backend is held")
            deadline = harness.time.monotonic() + SLOW_BACKEND_SECONDS
            while harness.time.monotonic() < deadline:
                expect(shown(d, "auth-wait") and not shows_a_form(d), "the overlay gave way to a form")
                harness.time.sleep(1)
            os.kill(stopped[0], signal.SIGCONT)
            wait_until("the application", lambda: not shown(d, "auth-overlay") and text_of(d, "user-name"))
            expect_eq(text_of(d, "user-name"), "boss（管理员）", "the stored login")
            quit_and_wait(d)
            expect_clean(d)
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass


def case_page_dialogs_are_the_windows_own(ctx):
    replies = "ok:夏季|cancel|ok|cancel|ok"
    # WebDriver leaves an open dialog to the window instead of dismissing it.
    with Desktop(extra_env={"KELO_TEST_DIALOG_REPLY": replies}, capabilities={"unhandledPromptBehavior": "ignore"},
                 **ctx) as d:
        d.script("setTimeout(function () { window.dialogs = [prompt('文件夹名称', '新建'), prompt('再来'),"
                 " confirm('确定删除？'), confirm('还要？'), alert('完成')]; }, 0); return null;")

        def answers():
            try:
                return d.script("return window.dialogs || null;")
            except Failure as e:
                if "unexpected alert open" in str(e):
                    return None
                raise
        got = wait_until("the dialogs", answers)
        expect_eq(got, ["夏季", None, True, False, None], "answers")
        log = harness.read_text(os.path.join(d.data_home, DESKTOP_LOG))
        seen = [json.loads(line.split("【测试对话框】", 1)[1]) for line in log.splitlines() if "【测试对话框】" in line]
        expect_eq([(s["kind"], s["text"]) for s in seen],
                  [("prompt", "新建"), ("prompt", ""), ("confirm", ""), ("confirm", ""), ("alert", "")], "dialogs")
        for s in seen:
            expect_eq([s["title"], s["modal"], s["parent"], s["visible"]], [TITLE, True, TITLE, True], "dialog " + s["kind"])
            expect_eq(s["buttons"], "确定" if s["kind"] == "alert" else "取消,确定", "buttons of " + s["kind"])
        quit_and_wait(d)
        expect_clean(d)


BAR_RECTS = """
function r(e) { var b = e.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.top),
  Math.round(b.right), Math.round(b.bottom)]; }
var tabs = Array.prototype.filter.call(document.querySelectorAll('.tab'), function (t) { return !t.hidden; });
var strip = document.querySelector('.tabs');
return {bar: r(document.querySelector('.topbar')), tabs: tabs.map(r), strip: r(strip),
        overflow: strip.scrollWidth > strip.clientWidth, user: r(document.querySelector('.userbar')),
        width: window.innerWidth};
"""


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def set_width(d, width):
    d._http("POST", "/session/%s/window/rect" % d.session, {"width": width, "height": 900})
    wait_until("the window at %d px" % width, lambda: d.script("return window.outerWidth;") == width)


def save_shot(d, name):
    """A screenshot of the window into $KELO_SHOTS_DIR, when it is set."""
    folder = os.environ.get("KELO_SHOTS_DIR")
    if not folder:
        return
    import base64
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(base64.b64decode(d.get("screenshot")))


def case_top_bar_holds_one_row_at_both_widths_and_keeps_clear_of_the_editor(ctx):
    with Desktop(**ctx) as d:
        before = {}
        for width in (1080, 1360):
            set_width(d, width)
            before[width] = d.script(BAR_RECTS)
        set_up_boss(d)
        expect_eq(text_of(d, "user-name"), "boss（管理员）", "user bar")
        submit = d.call("ApiRequest", "POST", "/api/v1/collection/submit", {
            "source": {"platform": "shopee", "itemId": "9002", "link": "https://shopee.tw/p-i.1.9002"},
            "name": "防水罩", "price": 199, "currency": "TWD", "stock": 3})
        pid = submit["ok"]["data"]["id"]
        for width in (1360, 1080):
            set_width(d, width)
            bar = d.script(BAR_RECTS)
            expect_eq(bar["width"], width, "page width")
            tops = set(t[1] for t in bar["tabs"])
            expect(len(tops) == 1, "tabs on more than one row at %d px: %r" % (width, bar["tabs"]))
            expect(not bar["overflow"], "tabs cut off at %d px: %r" % (width, bar))
            expect(bar["tabs"][-1][2] <= bar["user"][0], "tabs run into the user bar at %d px: %r" % (width, bar))
            # The name filling in after sign-in moves nothing.
            expect_eq(bar, before[width], "bar after sign-in at %d px" % width)
            save_shot(d, "topbar-%d.png" % width)
            d.script("document.querySelector('.tab[data-page=\"products\"]').click(); return null;")
            wait_until("the product row", lambda: d.script(
                "return !!document.querySelector('#prod-list [data-act=\"edit\"][data-id=\"' + arguments[0] + '\"]');",
                pid))
            d.script("document.querySelector('#prod-list [data-act=\"edit\"][data-id=\"' + arguments[0] + '\"]')"
                     ".click(); return null;", pid)
            wait_until("the editor", lambda: d.script("return !!document.querySelector('#page-editor.active #ed-save');"))
            rects = d.script("function r(e) { var b = e.getBoundingClientRect(); return [b.left, b.top, b.right,"
                             " b.bottom]; } return [r(document.getElementById('app-version')),"
                             " r(document.getElementById('ed-save'))];")
            expect(not overlaps(rects[0], rects[1]), "the version badge covers 保存 at %d px: %r" % (width, rects))
            save_shot(d, "editor-%d.png" % width)
        quit_and_wait(d)
        expect_clean(d)

def write_xlsx(path, rows):
    """A one-sheet workbook of inline strings, as a hot-search export."""
    def col(c):
        name = ""
        c += 1
        while c:
            c, r = divmod(c - 1, 26)
            name = chr(65 + r) + name
        return name
    sheet = "".join(
        '<row r="%d">%s</row>' % (r + 1, "".join(
            '<c r="%s%d" t="inlineStr"><is><t>%s</t></is></c>' % (col(c), r + 1, escape(v))
            for c, v in enumerate(row) if v))
        for r, row in enumerate(rows))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("xl/workbook.xml",
                   '<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
                   '<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml" '
                   'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"/>'
                   '</Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData>%s</sheetData></worksheet>" % sheet)


def case_title_methods_and_keyword_library_answer_the_page(ctx):
    library = os.path.join(ctx["data_home"], "kelo-desktop", "keyword_library.json")
    sheet = os.path.join(ctx["workdir"], "hot.xlsx")
    write_xlsx(sheet, [["熱搜詞", "搜索指數"], ["拖鞋", "1,234"], ["衛生紙", "10"]])
    with FakeChat() as chat, Desktop(**ctx) as d:
        rows = json.loads(d.call("LoadKeywordLibrary")["ok"])
        expect_eq(rows[0]["word"], "衛生紙", "first built-in row")
        expect_eq(stat.S_IMODE(os.stat(library).st_mode), 0o600, "library file mode")

        expect_eq(d.call("TestAnswerNextFile", sheet), {"ok": None}, "scripted dialog")
        imported = json.loads(d.call("ImportKeywordLibrary")["ok"])
        expect_eq((imported["added"], imported["total"]), (1, len(rows) + 1), "added and total")
        expect("拖鞋" in [r["word"] for r in imported["list"]], "imported word listed")

        expect_eq(d.call("SaveTitleConfig", chat.base_url, "test-model", "sk-window"), {"ok": None}, "chat settings")
        chat.answer("```\n“品牌 加厚垃圾袋 手提式 ZB0N”\n```", when=lambda b: "待優化標題列表" not in chat.user_text(b))
        chat.answer('[{"序號":1,"優化標題":"甲 保溫杯"},{"序號":2,"優化標題":"乙 收納盒"},{"序號":"3","優化標題":"丙 拖鞋"}]')
        req = {"mode": "rocket-keyword-rich", "title": "加厚垃圾袋", "keywords": "垃圾袋", "minLen": 0, "maxLen": 0}
        one = d.call("OptimizeTitle", req)["ok"]
        expect_eq((one["title"], one["stripped"]), ("加厚樂色袋 手提式", ["品牌"]), "cleaned title")
        batch = d.call("OptimizeTitleBatch", [dict(req, title=t) for t in ("保溫杯", "收納盒", "拖鞋")])["ok"]
        expect_eq([i["title"] for i in batch], ["甲 保溫杯", "乙 收納盒", "丙 拖鞋"], "batch titles")
        bodies = chat.bodies()
        expect_eq(len(bodies), 2, "one request each")
        expect(all("thinking" not in b for b in bodies), "no thinking member")
        quit_and_wait(d)
        expect_clean(d)


# ---- the seller's road: pre-check, pairing, upload queue and run

BACKEND = "http://127.0.0.1:8099"
CARWASH = {"categoryId": "102569", "categoryName": "汽機車百貨／交通用品/汽機車美容用品/洗車劑及洗車用品"}


def erp(method, path, body=None, token=None):
    """A call straight to the embedded backend, as the extension makes it."""
    import urllib.error
    import urllib.request
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(BACKEND + path, data=None if body is None else json.dumps(body).encode(),
                                 method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=harness.CALL_TIMEOUT) as resp:
            return json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        raise Failure("%s %s: %s %s" % (method, path, e.code, e.read()[:500]))


def collected(d, item, name, description, **more):
    """A product sent through the collection route; its id."""
    body = {"source": {"platform": "shopee", "itemId": item, "link": "https://shopee.tw/p-i.1." + item},
            "name": name, "description": description, "price": 100, "currency": "TWD", "stock": 5,
            "images": ["https://img.example/a.jpg"]}
    body.update(CARWASH)
    body.update(more)
    submit = d.call("ApiRequest", "POST", "/api/v1/collection/submit", body)
    expect_eq(submit.get("ok", {}).get("status"), 200, "collected %s: %r" % (name, submit))
    return submit["ok"]["data"]["id"]


def open_tab(d, page):
    click(d, '.tab[data-page="%s"]' % page)


def text_at(d, selector):
    return d.script("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def texts_at(d, selector):
    return d.script("return Array.prototype.map.call(document.querySelectorAll(arguments[0]),"
                    " function (e) { return e.textContent; });", selector)


def wait_text(d, selector, want, timeout=harness.START_TIMEOUT):
    """Waits until the element's text is want (a text) or passes want (a function)."""
    test = want if callable(want) else (lambda t: t == want)
    return wait_until("%s to read %r" % (selector, want), lambda: (lambda t: t if t is not None and test(t) else None)(
        text_at(d, selector)), timeout=timeout)


def precheck_tabs(d):
    return texts_at(d, "#pc-results .pc-tab")


def hold_key(user, pid):
    return "keloPrecheckHold:" + json.dumps([BACKEND, user, pid], ensure_ascii=False, separators=(",", ":"))


class Heartbeats:
    """Keeps a claimed pairing online the way the extension does, every 5 s."""

    def __init__(self, claim):
        import threading
        self.claim = claim
        self.stop = threading.Event()
        self.beat()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def beat(self):
        erp("POST", "/api/v1/pairing/heartbeat", {"pairingId": self.claim["pairingId"], "shopName": "甲店",
                                                  "account": "shop_a", "version": "1.0.0", "loggedIn": True},
            self.claim["token"])

    def run(self):
        while not self.stop.wait(5):
            try:
                self.beat()
            except Failure:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def case_precheck_and_upload_road_through_the_real_backend(ctx):
    import re
    with Desktop(**ctx) as d:
        set_up_boss(d)
        d.script("window.confirm = function () { return true; }; return null;")
        ids = {
            "pass": collected(d, "9201", "洗车海绵", "柔软海绵"),
            "repair": collected(d, "9202", "洗车毛巾", "柔软毛巾",
                                variations=[{"name": "颜色", "options": ["红", "蓝"]}],
                                models=[{"name": "红", "price": 10, "stock": 1, "tierIndex": [0]},
                                        {"name": "蓝", "price": 100, "stock": 1, "tierIndex": [1]}]),
            "blocked": collected(d, "9203", "电子烟", "电子烟"),
        }

        # Pre-check: the whole folder, then the blocked one to the trash.
        open_tab(d, "precheck")
        click(d, "#pc-run-all")
        wait_until("the rule run", lambda: precheck_tabs(d) == [
            "已拦截（1）", "待核对（0）", "资料待补（0）", "未查完（0）", "已通过（2）"])
        expect_eq(text_at(d, "#pc-count"), "共 3 件", "left list after the fresh read")
        expect_eq(texts_at(d, "#pc-results .pc-rname"), ["电子烟"], "the blocked tab")
        click(d, '[data-pc="pick-all"]')
        click(d, '[data-pc="trash"]')
        wait_toast(d, "已移入回收站 1 件")
        trash = d.call("ApiRequest", "GET", "/api/v1/trash", None)["ok"]["data"]
        expect_eq([p["id"] for p in trash], [ids["blocked"]], "the trash")
        wait_text(d, "#pc-count", "共 2 件")

        # Settings: a new shop's code, claimed and kept online as the extension does.
        open_tab(d, "settings")
        click(d, "#pair-new")
        hint = wait_until("the pairing code", lambda: re.search(r"新店铺 配对码：(\d{6})（\d+ 分钟内有效）",
                                                              text_at(d, "#pair-hint") or ""))
        claim = erp("POST", "/api/v1/extension/claim", {"code": hint.group(1)})
        pairing = claim["pairingId"]
        with Heartbeats(claim):
            erp("POST", "/api/v1/shopee/session", {"base": "https://seller.shopee.tw", "spc": "spc-cookie",
                                                   "scFeSession": "fe-session", "scFeVer": "9.9.9", "shopId": ""},
                claim["token"])

            # Upload: the one shop chosen by itself, online, the session ready.
            open_tab(d, "upload")
            wait_until("the shop chosen", lambda: d.script("return document.getElementById('up-shop').value;") == pairing)
            wait_text(d, "#up-shop-state", lambda t: re.match(r"^✓ 在线 · \d+ (秒|分钟)前心跳$", t))
            wait_text(d, "#up-session", lambda t: re.match(r"^会话就绪 · \d+ (秒|分钟)前 · sc-fe-ver=9\.9\.9$", t))
            wait_text(d, "#up-count", "共 2 件")
            click(d, "#up-all")
            click(d, "#up-enqueue")
            wait_toast(d, "已加入上传队列 2 件 · 已调高 1 个规格价")
            wait_until("queued badges", lambda: texts_at(d, "#up-queue .up-qbadge") == ["排队中", "排队中"])

            wait_until("start enabled", lambda: d.script("return !document.getElementById('up-start').disabled;"))
            click(d, "#up-start")
            wait_toast(d, "已启动上传到「甲店」，共 2 件")
            # What the extension polls.
            cmd = erp("GET", "/api/v1/upload/run-cmd?pairingId=" + pairing, None, claim["token"])
            expect_eq([cmd.get("start"), sorted(cmd.get("ids") or [])], [True, sorted([ids["pass"], ids["repair"]])],
                      "run-cmd")
            wait_text(d, "#up-progress-text", lambda t: t.startswith("已下单，等待插件接手…"))
            for pid in cmd["ids"]:
                erp("POST", "/api/v1/upload/claim", {"ids": [pid]}, claim["token"])
            erp("POST", "/api/v1/upload/report",
                {"results": [{"id": ids["pass"], "status": "uploaded", "itemId": "777", "error": ""}]}, claim["token"])
            wait_until("one uploaded", lambda: sorted(texts_at(d, "#up-queue .up-qbadge")) == ["上传中", "已上传"])
            click(d, "#up-stop")
            wait_toast(d, "已停止上传")
            erp("POST", "/api/v1/upload/report",
                {"results": [{"id": ids["repair"], "status": "failed", "itemId": "", "error": "类目属性缺失"}]},
                claim["token"])
            click(d, "#up-q-refresh")
            wait_until("the results", lambda: sorted(texts_at(d, "#up-queue .up-qbadge")) == ["上传失败", "已上传"])
            expect_eq(text_at(d, '#up-queue [data-qid="%s"] .up-qerr' % ids["repair"]), "失败原因 类目属性缺失",
                      "the failure's reason")
def case_title_page_rewrites_titles_through_the_desktop(ctx):
    with FakeChat() as chat, Desktop(**ctx) as d:
        set_up_boss(d)
        expect_eq(d.call("SaveTitleConfig", chat.base_url, "test-model", "sk-window"), {"ok": None}, "chat settings")
        chat.answer("```\n“品牌 加厚垃圾袋 手提式 ZB0N”\n```", when=lambda b: "待優化標題列表" not in chat.user_text(b))
        chat.answer('[{"序號":1,"優化標題":"甲 保溫杯"},{"序號":2,"優化標題":"乙 收納盒"},{"序號":3,"優化標題":"丙 拖鞋"}]')
        folder = d.call("ApiRequest", "POST", "/api/v1/folders", {"name": "夏季", "parentId": ""})["ok"]["data"]
        ids = []
        for name in ("加厚垃圾袋", "收纳盒", "拖鞋"):
            made = d.call("ApiRequest", "POST", "/api/v1/products", {"name": name, "folderId": folder["id"]})
            expect_eq(made.get("ok", {}).get("status"), 200, "seeded product: %r" % made)
            ids.append(made["ok"]["data"]["id"])
        d.script("document.getElementById('prod-refresh').click(); return null;")
        wait_until("the products in the list", lambda: d.script(
            "return document.querySelectorAll('#prod-list .prow:not(.phead)').length;") == 3)
        d.script("document.querySelector('.tab[data-page=\"title\"]').click(); return null;")
        wait_until("the title modes", lambda: d.script("return document.querySelectorAll('#tt-mode option').length;"))
        wait_until("the key state", lambda: text_of(d, "tt-key-state") == "已填 Key")
        d.script("document.querySelector('#tt-folder-tree [data-pick=\"' + arguments[0] + '\"]').click(); return null;",
                 folder["id"])
        wait_until("the folder's rows", lambda: d.script(
            "return document.querySelectorAll('#tt-list .tt-row').length;") == 3)

        d.script("document.querySelector('#tt-list [data-pick=\"' + arguments[0] + '\"] .tt-name').click();"
                 "document.getElementById('tt-one').click(); return null;", ids[0])
        wait_toast(d, "标题已优化并写回")
        stored = d.call("ApiRequest", "GET", "/api/v1/products/" + ids[0], None)["ok"]["data"]["name"]
        expect_eq(stored, "加厚樂色袋 手提式", "the cleaned title stored")
        expect("已移除禁用词：品牌" in text_of(d, "tt-result"), "result box: %r" % text_of(d, "tt-result"))

        d.script("document.getElementById('tt-all').click(); document.getElementById('tt-batch').click();"
                 " return null;")
        wait_until("the batch to end", lambda: text_of(d, "tt-status").startswith("完成"))
        expect_eq(text_of(d, "tt-status"), "完成：成功 3，失败 0", "batch status")
        names = [d.call("ApiRequest", "GET", "/api/v1/products/" + i, None)["ok"]["data"]["name"] for i in ids]
        expect_eq(names, ["甲 保溫杯", "乙 收納盒", "丙 拖鞋"], "names in the embedded backend")
        expect_eq(len(chat.bodies()), 2, "one chat request each")
        quit_and_wait(d)
        expect_clean(d)


def case_precheck_ai_review_through_the_desktop(ctx):
    with FakeChat() as chat:
        with Desktop(**ctx) as d:
            set_up_boss(d)
            expect("ok" in d.call("SaveTitleConfig", chat.base_url, "test-model", "sk-window"), "chat settings")
            chat.answer(clean_risk_answer)
            risky = collected(d, "9301", "洗车海绵试用装", "洗车海绵试用装")
            collected(d, "9302", "洗车海绵", "柔软海绵")
            open_tab(d, "precheck")
            click(d, "#pc-run-all")
            wait_until("the rule run", lambda: precheck_tabs(d) == [
                "已拦截（0）", "待核对（1）", "资料待补（0）", "未查完（0）", "已通过（1）"])

            # 仅风险商品: only the product with a rule word goes to the AI.
            d.script("window.barSeen = []; var bar = document.getElementById('pc-progress');"
                     "new MutationObserver(function () { var t = document.getElementById('pc-progress-text').textContent;"
                     "  if (!bar.hidden && t && window.barSeen[window.barSeen.length - 1] !== t) window.barSeen.push(t);"
                     "}).observe(bar, {subtree: true, childList: true, characterData: true, attributes: true});"
                     "var s = document.getElementById('pc-scope'); s.value = 'hits';"
                     "s.dispatchEvent(new Event('change', {bubbles: true})); return null;")
            click(d, '[data-pc="ai"]')
            wait_toast(d, "AI 复核 1 件，检出风险 0 件，待复核 0 件")
            seen = d.script("return window.barSeen;")
            expect(any(t.startswith("读取商品 ") for t in seen) and any(t.startswith("AI 检测 ") for t in seen),
                   "the bar's texts: %r" % seen)
            expect_eq(d.script("return document.getElementById('pc-progress').hidden;"), True, "the bar after done")
            asked = [harness.FakeChat.user_text(b) for b in chat.bodies()]
            expect(len(asked) == 1 and ("ID=" + risky) in asked[0], "the chat's requests: %r" % asked)
            # Synced: the backend holds the verdict, the page no hold.
            stored = d.call("ApiRequest", "GET", "/api/v1/products/" + risky, None)["ok"]["data"]
            expect_eq((stored.get("cloudRisk") or {}).get("state"), "pass", "the stored verdict")
            expect_eq(d.script("return localStorage.getItem(arguments[0]);", hold_key("boss", risky)), None, "hold")
            expect(text_at(d, "#pc-results .pc-ai").startswith("AI 在已读文字中未发现店铺禁售风险。"), "the AI note")

            # The chat failing: the product is not fully checked.
            chat.clear()
            chat.answer("服务繁忙", status=500)
            click(d, '[data-pc="ai"]')
            wait_toast(d, "AI 复核 1 件，检出风险 0 件，待复核 1 件")
            expect_eq(precheck_tabs(d)[3], "未查完（1）", "the failed review's tab")

            # The window closed while a review is out: the placeholder hold stays.
            chat.clear()
            chat.answer(clean_risk_answer, delay=20)
            click(d, '[data-pc="ai"]')
            wait_until("the placeholder hold", lambda: d.script(
                "return localStorage.getItem(arguments[0]) === 'unsynced';", hold_key("boss", risky)))
            quit_and_wait(d)
            expect_clean(d)

        chat.clear()
        chat.answer("服务繁忙", status=500)
        with Desktop(**ctx) as d:
            wait_until("the stored login", lambda: not shown(d, "auth-overlay") and text_of(d, "user-name"))
            d.script("window.confirm = function () { return true; }; return null;")
            open_tab(d, "precheck")
            click(d, "#pc-run-all")
            wait_until("the rule run", lambda: precheck_tabs(d)[3:4] == ["未查完（1）"])
            click(d, '[data-tab="missing"]')
            expect_eq(text_at(d, "#pc-results .pc-reason"), "上次复核未完成或未同步，请重新复核", "the hold after a restart")
            # The upload page refuses it: the check window, nothing queued.
            open_tab(d, "upload")
            wait_text(d, "#up-count", "共 2 件")
            click(d, '#up-list [data-pick="%s"]' % risky)
            click(d, "#up-enqueue")
            wait_text(d, "#upcheck-summary", lambda t: t.startswith("检测 1 件：通过 0 · 有问题 1"))
            errors = texts_at(d, "#upcheck-rows .upcheck-row li.err")
            expect(any(e.startswith("AI 复核未完成") for e in errors), "the check window's reasons: %r" % errors)
            queue = d.call("ApiRequest", "GET", "/api/v1/upload/queue", None)["ok"]["data"]
            expect_eq(queue.get("queue"), [], "the queue")
            quit_and_wait(d)
            expect_clean(d)
def case_settings_images_logistics_and_relays(ctx):
    folder = os.path.join(ctx["workdir"], "图片")
    with Desktop(**ctx) as d:
        set_up_boss(d)
        d.script("window.confirm = function () { return true; }; return null;")
        d.script("document.querySelector('.tab[data-page=\"settings\"]').click(); return null;")
        wait_until("the image folder field", lambda: d.script(
            "return document.getElementById('gen-dir').placeholder.indexOf('留空 = 默认 ') === 0;"))
        fill_and_click(d, {"gen-dir": "  " + folder + "  "}, "gen-save")
        wait_toast(d, "已设置生图存放位置")
        expect_eq(d.call("GetGenDir")["ok"]["dir"], folder, "the folder set")
        expect(os.path.isdir(folder), "the folder made")
        fill_and_click(d, {"gen-dir": ""}, "gen-save")
        wait_toast(d, "已恢复默认存放位置")
        gen = d.call("GetGenDir")["ok"]
        expect_eq(gen["dir"], gen["defaultDir"], "back to the default")

        wait_until("the default channels", lambda: d.script(
            "return document.querySelectorAll('#logi-rows [data-lrow]').length;") == 8)
        d.script("document.getElementById('logi-add').click();"
                 "var row = document.querySelector('#logi-rows [data-lrow]:last-child');"
                 "row.querySelector('[data-lf=\"name\"]').value = '自取';"
                 "row.querySelector('[data-lf=\"channelId\"]').value = '30029';"
                 "document.getElementById('logi-save').click(); return null;")
        wait_toast(d, "默认物流渠道已保存")
        saved = d.call("ApiRequest", "GET", "/api/v1/settings/logistics", None)["ok"]["data"]["defaultLogistics"]
        expect_eq(len(saved), 9, "channels saved")
        expect_eq(saved[-1], {"channelId": 30029, "name": "自取", "enabled": True, "price": 0,
                              "coverShippingFee": False}, "the added channel read back")

        def relays():
            return d.call("ApiRequest", "GET", "/api/v1/config", None)["ok"]["data"]["ai"]["relays"]

        wait_until("the relay rows", lambda: text_of(d, "ai-state"))
        d.script("document.querySelectorAll('#ai-form [data-rrm]').forEach(function (b) { b.click(); });"
                 "document.querySelector('#ai-form [data-af=\"add\"]').click();"
                 "var row = document.querySelector('#ai-form [data-relay]');"
                 "row.querySelector('[data-rf=\"name\"]').value = '主站';"
                 "row.querySelector('[data-rf=\"baseUrl\"]').value = 'https://relay.example/v1';"
                 "row.querySelector('[data-rf=\"apiKey\"]').value = 'sk-window';"
                 "document.getElementById('ai-save').click(); return null;")
        wait_until("the relay saved", lambda: text_of(d, "ai-state") == "已配置 1 个中转站")
        expect_eq(relays(), [{"name": "主站", "baseUrl": "https://relay.example/v1", "hasKey": True}], "relays")
        d.script("var row = document.querySelector('#ai-form [data-relay]');"
                 "row.querySelector('[data-rf=\"name\"]').value = '主站二';"
                 "document.getElementById('ai-save').click(); return null;")
        wait_until("the second save", lambda: relays()[0]["name"] == "主站二")
        expect_eq(relays(), [{"name": "主站二", "baseUrl": "https://relay.example/v1", "hasKey": True}],
                  "the key kept through an empty field")
IMAGE_BASE = "http://localhost:9000"


def noise_png(width, height):
    """An RGB PNG of noise: larger than its JPEG, so the worker keeps a JPEG."""
    import random
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rnd = random.Random(7)
    rows = b"".join(b"\x00" + bytes(rnd.getrandbits(8) for _ in range(width * 3)) for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")


class FakeRelay:
    """An image relay on 127.0.0.1 answering every "/images/edits" with one PNG."""

    def __init__(self, png):
        self.png = png
        self.calls = 0

    def __enter__(self):
        import base64
        import http.server
        import threading
        answer = json.dumps({"data": [{"b64_json": base64.b64encode(self.png).decode()}]}).encode()
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                relay.calls += 1
                self.send_response(200 if self.path == "/images/edits" else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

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


def debug_log(d):
    return harness.read_text(os.path.join(d.data_home, "kelo-desktop", "debug.log"))


def api(d, method, path, body=None):
    answer = d.call("ApiRequest", method, path, body)
    expect("ok" in answer, "%s %s: %r" % (method, path, answer))
    return answer["ok"]


def case_local_generation_saves_reports_and_shows_the_thumbnail(ctx):
    with FakeRelay(noise_png(640, 480)) as relay, Desktop(**ctx) as d:
        set_up_boss(d)
        expect_eq(api(d, "POST", "/api/v1/users", {"username": "m1", "password": "secret-123"})["status"], 200,
                  "member")
        api(d, "PUT", "/api/v1/users/m1/points", {"add": 10, "pointsPerImage": 1})
        api(d, "PUT", "/api/v1/users/m1/ai", {"relays": [{"name": "r", "baseUrl": relay.url, "apiKey": "sk-m1"}]})
        server = d.call("GetConfig")["ok"]
        server_url = json.loads(server)["serverUrl"] if isinstance(server, str) else server["serverUrl"]
        expect("ok" in d.call("Login", "m1", "secret-123", server_url), "member login")
        product = api(d, "POST", "/api/v1/collection/submit", {
            "source": {"platform": "shopee", "itemId": "1", "link": "https://shopee.tw/p-i.1.1"},
            "name": "杯子", "price": 199, "currency": "TWD", "stock": 3})
        pid = product["data"]["id"]
        gen_dir = os.path.join(d.data_home, "kelo-desktop", "generated")
        os.makedirs(gen_dir, exist_ok=True)
        with open(os.path.join(gen_dir, pid + "_img-0.png"), "wb") as f:
            f.write(harness.LocalServer.pixel_png())
        got = d.call("Generate", pid, "白底主图", ["/generated/%s_img-0.png" % pid], "cover", 4)
        cover = "/generated/%s_cover.jpg" % pid
        expect_eq(got, {"ok": {"status": "done", "results": {"cover": cover}, "errors": {}, "error": ""}},
                  "Generate")
        expect(os.path.isfile(os.path.join(gen_dir, pid + "_cover.jpg")), "the saved image")
        expect_eq(api(d, "GET", "/api/v1/products/" + pid)["data"]["optimized"]["cover"], cover, "the cover")
        expect_eq(api(d, "GET", "/api/v1/ai/balance")["data"]["points"], 9, "charged once")
        expect_eq(relay.calls, 1, "relay calls")
        width = d.async_script(
            "var img = document.createElement('img');"
            "img.onload = function () { done(img.naturalWidth); };"
            "img.onerror = function () { done('failed'); };"
            "img.src = arguments[0]; document.body.appendChild(img);", IMAGE_BASE + cover + "?w=320")
        expect_eq(width, 320, "the thumbnail's width")
        expect(os.path.isfile(os.path.join(gen_dir, pid + "_cover.jpg.t320.jpg")), "the thumbnail beside it")
        quit_and_wait(d)
        log = debug_log(d)
        expect("【shutdown】已停掉本地图床" in log, "debug.log:\n" + log[-4000:])
        expect_clean(d)


PORT_HOLDER = ("import socket, time\n"
               "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind(('127.0.0.1', 9000)); s.listen(8); print('held', flush=True)\n"
               "time.sleep(600)\n")


def case_image_server_port_taken_is_freed_by_fix(ctx):
    holder = subprocess.Popen([sys.executable, "-c", PORT_HOLDER], stdout=subprocess.PIPE)
    try:
        if holder.stdout.readline().strip() != b"held":
            raise Failure("port 9000 is taken on this machine")
        with Desktop(**ctx) as d:
            wait_until("the retry line", lambda: "【图床】启动失败（端口 9000 可能被占用）：" in debug_log(d))
            line = [l for l in debug_log(d).splitlines() if "【图床】启动失败" in l][0]
            expect(line.endswith("，3 秒后重试"), line)
            status = d.call("GetImgServerStatus")["ok"]
            status = json.loads(status) if isinstance(status, str) else status
            expect(status["ok"] is False and status["err"], "status %r" % status)
            fixed = d.call("FixImgServer")["ok"]
            fixed = json.loads(fixed) if isinstance(fixed, str) else fixed
            with open("/proc/%d/comm" % holder.pid) as f:
                name = f.read().strip()
            expect_eq(fixed.get("msg"), "已结束占用程序 %s（PID %d），图床已恢复" % (name, holder.pid), "fix")
            expect(holder.poll() is not None, "the holder ended")
            log = debug_log(d)
            expect(log.rfind("本地图床已启动：http://localhost:9000/generated/") > log.find("【图床】启动失败"),
                   "debug.log:\n" + log[-4000:])
            gen_dir = os.path.join(d.data_home, "kelo-desktop", "generated")
            with open(os.path.join(gen_dir, "ab_cover.png"), "wb") as f:
                f.write(harness.LocalServer.pixel_png())
            with urllib.request.urlopen("http://127.0.0.1:9000/generated/ab_cover.png", timeout=10) as r:
                expect_eq(r.status, 200, "the image after the fix")
            quit_and_wait(d)
            expect_clean(d)
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()


def watermark_post(body, headers):
    req = urllib.request.Request("http://127.0.0.1:9000/watermark", data=json.dumps(body).encode(), method="POST",
                                 headers=dict({"Content-Type": "application/json"}, **headers))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def case_watermark_from_the_page(ctx):
    import base64
    with Desktop(**ctx) as d:
        wait_until("the image server", lambda: "本地图床已启动" in debug_log(d))
        jpeg = ("data:image/jpeg;base64," +
                base64.b64encode(b"\xff\xd8\xff\xe0" + b"\x00" * 64 + b"\xff\xd9").decode())
        got = d.async_script(
            "fetch(arguments[0] + '/watermark', {method: 'POST', headers: {'Content-Type': 'application/json'},"
            "  body: JSON.stringify({id: 'ab12', slot: 'cover', dataUrl: arguments[1]})})"
            ".then(function (r) { return r.json().then(function (j) { done({status: r.status, body: j}); }); },"
            "      function (e) { done({status: String(e)}); });", IMAGE_BASE, jpeg)
        expect_eq(got, {"status": 200, "body": {"url": "/generated/ab12_cover.wm.jpg"}}, "the page's save")
        path = os.path.join(d.data_home, "kelo-desktop", "generated", "ab12_cover.wm.jpg")
        expect_eq(stat.S_IMODE(os.stat(path).st_mode), 0o600, "the file's mode")
        body = {"id": "cd34", "slot": "cover", "dataUrl": jpeg}
        expect_eq(watermark_post(body, {"Origin": "https://evil.example"}), 403, "an outside page")
        expect_eq(watermark_post(body, {"Host": "evil.example:9000"}), 403, "another host name")
        expect(not os.path.exists(path.replace("ab12", "cd34")), "nothing written")
        quit_and_wait(d)
        expect_clean(d)


def case_watermark_page_stamps_through_the_image_server(ctx):
    with Desktop(**ctx) as d:
        set_up_boss(d)
        wait_until("the image server", lambda: "本地图床已启动" in debug_log(d))
        gen_dir = os.path.join(d.data_home, "kelo-desktop", "generated")
        os.makedirs(gen_dir, exist_ok=True)
        folder = api(d, "POST", "/api/v1/folders", {"name": "水印", "parentId": ""})["data"]
        ids = []
        for name in ("杯子", "盘子"):
            pid = api(d, "POST", "/api/v1/products", {"name": name, "folderId": folder["id"]})["data"]["id"]
            for slot in ("cover", "1"):
                with open(os.path.join(gen_dir, "%s_%s.png" % (pid, slot)), "wb") as f:
                    f.write(noise_png(200, 150))
            images = ["/generated/%s_cover.png" % pid, "/generated/%s_1.png" % pid]
            expect_eq(api(d, "PUT", "/api/v1/products/" + pid, {"images": images})["status"], 200, "images set")
            ids.append(pid)
        d.script("document.getElementById('prod-refresh').click(); return null;")
        wait_until("the products in the list", lambda: d.script(
            "return document.querySelectorAll('#prod-list .prow:not(.phead)').length;") == 2)
        click(d, '.tab[data-page="watermark"]')
        # A text watermark, typed into the panel as the seller would.
        d.script("var t = document.getElementById('optWmText'); t.value = '好店 官方';"
                 "t.dispatchEvent(new Event('input', {bubbles: true}));"
                 "var e = document.getElementById('optWmEnabled'); e.checked = true;"
                 "e.dispatchEvent(new Event('change', {bubbles: true})); return null;")
        d.script("document.querySelector('#wmFolderTree [data-pick=\"' + arguments[0] + '\"]').click(); return null;",
                 folder["id"])
        wait_until("the folder's cards", lambda: d.script(
            "return document.querySelectorAll('#wmProductGrid [data-vid]').length;") == 2)
        click(d, "#wmSelectAll")
        click(d, "#wmBatchBtn")
        wait_until("the batch to end", lambda: text_of(d, "wmStatus").startswith("完成"))
        expect_eq(text_of(d, "wmStatus"), "完成：商品 2 件成功，0 件失败（图片 4 张成功 / 0 张失败）", "batch status")
        for pid in ids:
            for slot in ("cover", "1"):
                path = os.path.join(gen_dir, "%s_%s.wm.jpg" % (pid, slot))
                expect(os.path.isfile(path), "stamped file " + path)
                with open(path, "rb") as f:
                    expect_eq(f.read(2), b"\xff\xd8", "a JPEG")
            stored = api(d, "GET", "/api/v1/products/" + pid)["data"]
            expect_eq(stored["images"], ["/generated/%s_cover.wm.jpg" % pid, "/generated/%s_1.wm.jpg" % pid],
                      "the stamped addresses")
            expect_eq(stored.get("watermarked"), True, "marked watermarked")
        quit_and_wait(d)
        expect_clean(d)
