"""Object stores that do not answer, on 127.0.0.1, for the tests of a run's waiting.

SilentStore takes connections and never answers a byte. HangingProxy passes every
request on to the S3 test server until one matches what it is told to hang on
(the first PUT of the documents table's log, say): that one gets no answer, and
`hung` is set.
"""

import http.client
import re
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class SilentStore:
    def __init__(self):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(64)
        self.endpoint = f"http://127.0.0.1:{self._socket.getsockname()[1]}"
        self.accepted = threading.Event()
        self._held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            self._held.append(connection)
            self.accepted.set()

    def close(self):
        self._socket.close()
        for connection in self._held:
            connection.close()


def refused_endpoint():
    """An address on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


class HangingProxy:
    def __init__(self, upstream, hang_on):
        """`hang_on`: a pattern matched against "METHOD /path" of each request."""
        target = urlsplit(upstream)
        pattern = re.compile(hang_on)
        self.hung = threading.Event()
        release = self._release = threading.Event()
        hung = self.hung

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _pass_on(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                if not hung.is_set() and pattern.search(f"{self.command} {self.path}"):
                    hung.set()
                    release.wait()
                    self.close_connection = True
                    return
                upstream_connection = http.client.HTTPConnection(target.hostname, target.port,
                                                                 timeout=30)
                upstream_connection.putrequest(self.command, self.path, skip_host=True,
                                               skip_accept_encoding=True)
                for name, value in self.headers.items():
                    upstream_connection.putheader(name, value)
                upstream_connection.endheaders(body)
                reply = upstream_connection.getresponse()
                data = reply.read()
                self.send_response_only(reply.status, reply.reason)
                for name, value in reply.getheaders():
                    if name.lower() not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(name, value)
                if self.command != "HEAD" or reply.getheader("Content-Length") is None:
                    self.send_header("Content-Length", str(len(data)))
                else:
                    self.send_header("Content-Length", reply.getheader("Content-Length"))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
                upstream_connection.close()

            do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = _pass_on

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.endpoint = f"http://127.0.0.1:{self._server.server_address[1]}"
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
