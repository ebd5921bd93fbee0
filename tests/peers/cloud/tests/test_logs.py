"""Tests of the logs module: the presigned upload address of a diagnostics archive and the
storage behind it. Run from tests/peers (see test_cloud.py)."""

import http.client
import urllib.parse
import uuid

from cloud.tests.support import CloudApiTestCase


class LogsTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]
        self.installation = str(uuid.uuid4())

    def upload_url(self, installation=None, token="own"):
        query = urllib.parse.urlencode({"installationId": installation or self.installation})
        return self.call("GET", f"/api/logs/upload-url?{query}",
                         token=self.token if token == "own" else token)

    def register_installation(self):
        status, _, _ = self.call("POST", "/api/users/installation",
                                 {"installationId": self.installation}, token=self.token)
        self.assertEqual(status, 200)

    def test_an_address_is_handed_out_only_for_an_installation_of_the_account(self):
        self.assertEqual(self.upload_url(token=None)[0], 401)
        self.assert_error(self.upload_url(), 404)
        self.assert_error(self.upload_url(installation="not-a-uuid"), 400)
        self.register_installation()
        status, url, _ = self.upload_url()
        self.assertEqual(status, 200)
        u = urllib.parse.urlsplit(url)
        self.assertEqual((u.scheme, u.hostname, u.port), ("https", "localhost",
                                                           self.cloud.core.port))
        self.assertTrue(u.path.startswith(f"/log-uploads/{self.installation}/"), u.path)
        self.assertIn("X-Amz-Signature", urllib.parse.parse_qs(u.query))

    def test_storage_keeps_what_is_put_with_the_signature_alone(self):
        self.register_installation()
        _, url, _ = self.upload_url()
        key = urllib.parse.urlsplit(url).path[1:]
        body = bytes(range(256)) * 1000
        forged = url.replace("X-Amz-Signature=", "X-Amz-Signature=0")
        self.assertEqual(self.put_presigned(forged, body)[0], 403)
        self.assertEqual(self.put_presigned(url, body, {"Authorization": f"Bearer {self.token}"})[0], 400)
        self.assertEqual(self.admin("GET", "/log-uploads")[1], {"uploads": []})

        status, _, res = self.put_presigned(url, body, {"Content-Type": "application/zip"})
        self.assertEqual(status, 200)
        self.assertTrue(res.getheader("ETag"))
        self.assertEqual(self.admin("GET", "/log-uploads")[1], {"uploads": [
            {"key": key, "account": self.demo["email"], "installationId": self.installation,
             "contentType": "application/zip", "size": len(body)}]})
        conn = http.client.HTTPConnection("127.0.0.1", self.cloud.admin.port, timeout=20)
        try:
            conn.request("GET", "/" + key)
            res = conn.getresponse()
            self.assertEqual((res.status, res.read()), (200, body))
        finally:
            conn.close()
        self.assertEqual(self.admin("GET", f"/log-uploads/{self.installation}/none.zip")[0], 404)
