"""The fixtures of the stand-in's tests: a Cloud on free ports in a temporary state folder, and
calls to its APIs."""

import http.client
import json
import os
import ssl
import tempfile
import unittest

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
        if api == "core":
            conn = http.client.HTTPSConnection("localhost", self.cloud.core.port,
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

    def admin(self, method, path, body=None):
        return self.call(method, path, body, api="admin")

    def sign_in(self, email=None, password=None):
        status, pair, _ = self.call("POST", "/api/auth/signin", {
            "email": email or self.demo["email"], "password": password or self.demo["password"]})
        self.assertEqual(status, 200, pair)
        return pair

    def assert_error(self, got, status):
        """got (from call) is the core API's error record with status."""
        self.assertEqual(got[0], status, got[1])
        self.assertEqual(sorted(got[1]), ERROR_KEYS)
        self.assertEqual(got[1]["errorCode"], status)
