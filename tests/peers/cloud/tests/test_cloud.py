"""Tests of the stand-in's own parts that the C++ tests cannot reach: module routes and the
HTTP/1.1 reading of requests no libcurl client sends. Run from tests/peers:

    /usr/bin/python3 -m unittest discover -s cloud/tests -t .
"""

import json
import socket
import unittest

from cloud.http11 import json_reply
from cloud.tests.support import CloudTestCase


class CloudTest(CloudTestCase):

    def exchange(self, raw, api="core"):
        """Sends raw bytes over one TLS connection and returns all it reads until it closes."""
        port = self.cloud.core.port if api == "core" else self.cloud.platform.port
        with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
            with self.tls.wrap_socket(sock, server_hostname="localhost") as conn:
                conn.sendall(raw)
                out = b""
                while chunk := conn.recv(65536):
                    out += chunk
                return out

    def test_script_then_module_route_then_404(self):
        def hub(req, params):
            return json_reply(200, {"hub": params["hub_id"], "query": req.query})

        def broken(req, params):
            raise RuntimeError("a fault of the handler")

        self.cloud.routes.add("core", "GET", "/api/hubs/{hub_id}", hub)
        self.cloud.routes.add("platform", "GET", "/v1/api/broken", broken)
        self.cloud.script.add({"path": "/api/hubs/h2", "status": 409, "body": "scripted"})

        cases = [
            ("core", "/api/hubs/a%20b?x=1", b"200 OK", b'{"hub":"a b","query":"x=1"}'),
            ("core", "/api/hubs/h2", b"409 Conflict", b"scripted"),
            ("core", "/api/hubs/h2", b"200 OK", b'{"hub":"h2","query":""}'),
            ("core", "/api/hubs/", b"404 Not Found", b'{"errorCode":404,"errorMessage":"no route"}'),
            ("platform", "/api/hubs/h1", b"404 Not Found", b'"no route"'),
            ("platform", "/v1/api/broken", b"500 Internal Server Error", b'"route failed"'),
        ]
        for api, target, status, body in cases:
            with self.subTest(api=api, target=target):
                out = self.exchange(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n"
                                    "Connection: close\r\n\r\n".encode(), api)
                self.assertTrue(out.startswith(b"HTTP/1.1 " + status + b"\r\n"), out)
                self.assertIn(body, out)
        self.assertEqual(len(self.cloud.recorder.list()), len(cases))

    def test_reads_requests_as_sent_on_one_connection(self):
        raw = (b"POST /api/a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"3;ext=1\r\nabc\r\n2\r\n\x00\xff\r\n0\r\nX-Trailer: t\r\n\r\n"
               b"PUT /api/b?q HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi"
               b"GET /api/c HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        out = self.exchange(raw)
        self.assertEqual(out.count(b"HTTP/1.1 404 Not Found\r\n"), 3, out)
        got = [(r.method, r.path, r.query, r.body) for r in self.cloud.recorder.list()]
        self.assertEqual(got, [("POST", "/api/a", "", b"abc\x00\xff"),
                               ("PUT", "/api/b", "q", b"hi"),
                               ("GET", "/api/c", "", b"")])

    def test_http10_closes_after_one_answer(self):
        out = self.exchange(b"GET /api/x HTTP/1.0\r\n\r\nGET /api/y HTTP/1.0\r\n\r\n")
        self.assertEqual(out.count(b"HTTP/1.1 404"), 1, out)
        self.assertIn(b"Connection: close\r\n", out)

    def test_malformed_requests_get_400_and_the_connection_ends(self):
        cases = [
            b"GET /api/x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            b"GET /api/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
            "GET /api/x HTTP/1.1\r\nContent-Length: \u00b2\r\n\r\n".encode("latin-1"),
            b"POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x1\r\na\r\n0\r\n\r\n",
            b"GET /api/x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
            b"POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
            b"GET /api/x HTTP/1.1\r\nBad Header: v\r\n\r\n",
            b"GET /api/x\r\n\r\n",
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                out = self.exchange(raw + b"GET /api/after HTTP/1.1\r\n\r\n")
                self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out)
                self.assertEqual(out.count(b"HTTP/1.1"), 1, out)
                self.assertIn(b"Connection: close\r\n", out)
        self.assertEqual(self.cloud.recorder.list(), [])

    def test_ready_file_names_the_ports_and_ca(self):
        with open(f"{self._dir.name}/ready.json") as f:
            ready = json.load(f)
        self.assertEqual(ready["core_port"], self.cloud.core.port)
        self.assertEqual(ready["platform_port"], self.cloud.platform.port)
        self.assertEqual(ready["admin_port"], self.cloud.admin.port)
        self.assertEqual(ready["ca"], self.cloud.ca_file)


if __name__ == "__main__":
    unittest.main()
