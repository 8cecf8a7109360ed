"""The window tests' fixture servers: an HTTP server on a free port of
127.0.0.1 answering from its own thread, and its stop."""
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
