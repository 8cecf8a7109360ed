"""The window tests' fixture servers: an HTTP server on a free port of
127.0.0.1 answering from its own thread, its stop, and a fake service built
on them."""
import http.server
import threading


def serve(handler, server_class=http.server.ThreadingHTTPServer):
    server = server_class(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop(server):
    server.shutdown()
    server.server_close()


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that keeps the test's output free of access lines."""

    def log_message(self, *args):
        pass


class Fake:
    """A fake service as a context manager: handler() answers its request
    handler class; url is its address while it runs."""

    def __enter__(self):
        self.server = serve(self.handler())
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        return self

    def __exit__(self, *exc):
        stop(self.server)
