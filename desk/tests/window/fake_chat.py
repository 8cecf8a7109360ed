"""A scriptable chat-completions service on 127.0.0.1 for the window cases.

Every POST to ".../chat/completions" is recorded (its JSON body, decoded) and
answered in the service's answer form. What it answers comes from the rules
added with answer(): the first rule whose test accepts the request body gives
the content (a text, or a function of the body returning a text); without a
rule the default content is sent. A rule may also hold the answer back for a
delay or answer with an HTTP error status.

    with FakeChat() as chat:
        chat.answer('[{"id": "p1", ...}]', when=lambda body: "p1" in chat.user_text(body))
        ... SaveTitleConfig(chat.base_url, "model", "key") ...
        chat.bodies()  # the requests seen, in order
"""
import http.server
import json
import threading
import time

import local_http


class FakeChat:
    def __init__(self, default="[]"):
        self.default = default
        self._rules = []
        self._bodies = []
        self._lock = threading.Lock()
        self.server = None

    # ---- scripting
    def answer(self, content, when=None, delay=0.0, status=200, times=None):
        """Adds a rule. content: a text or a function(body) -> text. when: a
        function(body) -> bool (None: any request). times: how many requests
        the rule answers before it is passed over (None: no end)."""
        with self._lock:
            self._rules.append({"content": content, "when": when, "delay": delay, "status": status,
                                "left": times})

    def clear(self):
        with self._lock:
            self._rules = []
            self._bodies = []

    def bodies(self):
        with self._lock:
            return list(self._bodies)

    @staticmethod
    def user_text(body):
        """The user message of a recorded request body, "" when there is none."""
        for m in body.get("messages") or []:
            if m.get("role") == "user":
                return m.get("content") or ""
        return ""

    @staticmethod
    def system_text(body):
        for m in body.get("messages") or []:
            if m.get("role") == "system":
                return m.get("content") or ""
        return ""

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/v1" % self.port

    # ---- serving
    def _pick(self, body):
        with self._lock:
            self._bodies.append(body)
            for rule in self._rules:
                if rule["left"] == 0:
                    continue
                if rule["when"] is not None and not rule["when"](body):
                    continue
                if rule["left"] is not None:
                    rule["left"] -= 1
                return rule
        return {"content": self.default, "delay": 0.0, "status": 200}

    def __enter__(self):
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                if not self.path.endswith("/chat/completions"):
                    self._send(404, {"error": {"message": "not found"}})
                    return
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    body = {"unparsed": raw.decode("utf-8", "replace")}
                rule = fake._pick(body)
                if rule["delay"]:
                    time.sleep(rule["delay"])
                content = rule["content"]
                if callable(content):
                    content = content(body)
                if rule["status"] != 200:
                    self._send(rule["status"], {"error": {"message": content}})
                    return
                self._send(200, {"id": "fake", "object": "chat.completion", "model": body.get("model", ""),
                                 "choices": [{"index": 0, "finish_reason": "stop",
                                              "message": {"role": "assistant", "content": content}}]})

            def _send(self, status, answer):
                data = json.dumps(answer, ensure_ascii=False).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = local_http.serve(Handler)
        self.port = self.server.server_address[1]
        return self

    def __exit__(self, *exc):
        local_http.stop(self.server)
