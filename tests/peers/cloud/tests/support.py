"""The fixtures of the stand-in's tests: a Cloud on free ports in a temporary state folder, and
calls to its APIs."""

import base64
import http.client
import json
import os
import socket
import ssl
import struct
import tempfile
import time
import unittest
import urllib.parse

from cloud.app import Cloud

ERROR_KEYS = ["additionalInfo", "errorCode", "errorMessage"]


class CloudTestCase(unittest.TestCase):
    """Starts self.cloud before each test and stops it after; self.tls trusts its CA."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="cloud_test.")
        self.cloud = Cloud(self._dir.name, 0, 0, 0)
        self.cloud.start()
        self.addCleanup(self._dir.cleanup)
        self.addCleanup(self.cloud.stop)
        self.tls = ssl.create_default_context(cafile=self.cloud.ca_file)


class CloudApiTestCase(CloudTestCase):
    """A CloudTestCase that calls the core and administration APIs; self.demo is the demo
    account of ready.json."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.cloud.state_dir, "ready.json")) as f:
            self.demo = json.load(f)["demo_account"]

    def call(self, method, path, body=None, token=None, headers=None, api="core"):
        """(status, decoded JSON body or None, reply headers) of one request."""
        if api in ("core", "platform"):
            port = self.cloud.core.port if api == "core" else self.cloud.platform.port
            conn = http.client.HTTPSConnection("localhost", port, context=self.tls, timeout=20)
        elif api == "update":
            conn = http.client.HTTPSConnection("127.0.0.1", self.cloud.update.port,
                                               context=self.tls, timeout=20)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.cloud.admin.port, timeout=20)
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            raw = res.read()
            return res.status, json.loads(raw) if raw else None, res
        finally:
            conn.close()

    def put_presigned(self, url, body, headers=None):
        """PUTs body to a presigned address as given (no bearer): (status, body, response)."""
        u = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=self.tls, timeout=20)
        try:
            conn.request("PUT", f"{u.path}?{u.query}", body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.read(), res
        finally:
            conn.close()

    def admin(self, method, path, body=None):
        return self.call(method, path, body, api="admin")

    def sign_in(self, email=None, password=None):
        status, pair, _ = self.call("POST", "/api/auth/signin", {
            "email": email or self.demo["email"], "password": password or self.demo["password"]})
        self.assertEqual(status, 200, pair)
        return pair

    def eventually(self, probe):
        """The first value other than None that probe() returns within about 10 s."""
        for _ in range(200):
            got = probe()
            if got is not None:
                return got
            time.sleep(0.05)
        self.fail("never came about")

    def assert_error(self, got, status):
        """got (from call) is the core API's error record with status."""
        self.assertEqual(got[0], status, got[1])
        self.assertEqual(sorted(got[1]), ERROR_KEYS)
        self.assertEqual(got[1]["errorCode"], status)


SEP = "\x1e"
HANDSHAKE = '{"protocol":"json","version":1}' + SEP


class Client:
    """A minimal WebSocket client over TLS, masking its frames as clients must."""

    def __init__(self, test, token, headers=None, version="13", path="/api/hub/commands"):
        raw = socket.create_connection(("127.0.0.1", test.cloud.core.port), timeout=20)
        self.sock = test.tls.wrap_socket(raw, server_hostname="localhost")
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: localhost:{test.cloud.core.port}",
                 "Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
                 f"Sec-WebSocket-Version: {version}"]
        if token is not None:
            lines.append(f"Authorization: Bearer {token}")
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:])

    def send_frame(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        else:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def send(self, text):
        self.send_frame(0x1, text.encode())

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def frame(self):
        """(opcode, payload) of the next frame from the server, which must not mask."""
        b0, b1 = self._take(2)
        assert not b1 & 0x80, "a server frame was masked"
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._take(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._take(8))
        return b0 & 0x0F, self._take(n)

    def record(self):
        """The next record of a text message, skipping pings; close: ("close", code)."""
        while True:
            opcode, payload = self.frame()
            if opcode == 0x8:
                return ("close", struct.unpack("!H", payload[:2])[0])
            if opcode != 0x1:
                continue
            text = payload.decode()
            assert text.endswith(SEP), text
            record = json.loads(text[:-1])
            if record.get("type") != 6:
                return record

    def close(self):
        self.sock.close()
