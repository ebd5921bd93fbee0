"""Tests of the thumbnails module: the presigned upload address of a channel's picture and the
storage behind it. Run from tests/peers (see test_cloud.py)."""

import http.client
import urllib.parse
import uuid

from cloud.tests.support import CloudApiTestCase


class ThumbnailsTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]
        self.device = str(uuid.uuid4())
        self.channel = str(uuid.uuid4())

    def upload_url(self, token="own", **overrides):
        params = {"deviceId": self.device, "channelId": self.channel,
                  "fileName": "thumbnail.jpg"}
        params.update(overrides)
        query = urllib.parse.urlencode({k: v for k, v in params.items() if v is not None})
        return self.call("GET", f"/api/thumbnails/upload-url?{query}",
                         token=self.token if token == "own" else token)

    def test_an_address_needs_the_bearer_two_uuids_and_a_plain_name(self):
        self.assertEqual(self.upload_url(token=None)[0], 401)
        for bad in ({"deviceId": "not-a-uuid"}, {"channelId": None}, {"fileName": None},
                    {"fileName": "../x.jpg"}, {"fileName": ".hidden"}, {"fileName": "a/b.jpg"}):
            with self.subTest(bad=bad):
                self.assert_error(self.upload_url(**bad), 400)
        status, url, _ = self.upload_url()
        self.assertEqual(status, 200)
        u = urllib.parse.urlsplit(url)
        self.assertEqual((u.scheme, u.hostname, u.port), ("https", "localhost",
                                                           self.cloud.core.port))
        self.assertEqual(u.path, f"/thumbnail-uploads/{self.device}/{self.channel}/thumbnail.jpg")
        self.assertIn("X-Amz-Signature", urllib.parse.parse_qs(u.query))

    def test_storage_keeps_the_latest_picture_put_with_the_signature_alone(self):
        _, url, _ = self.upload_url()
        key = urllib.parse.urlsplit(url).path[1:]
        forged = url.replace("X-Amz-Signature=", "X-Amz-Signature=0")
        self.assertEqual(self.put_presigned(forged, b"x")[0], 403)
        self.assertEqual(self.put_presigned(url, b"x", {"Authorization": f"Bearer {self.token}"})[0], 400)
        self.assertEqual(self.admin("GET", "/thumbnail-uploads")[1], {"uploads": []})

        for body in (b"\xff\xd8first", b"\xff\xd8second"):
            status, _, res = self.put_presigned(url, body, {"Content-Type": "image/jpeg"})
            self.assertEqual(status, 200)
            self.assertTrue(res.getheader("ETag"))
        self.assertEqual(self.admin("GET", "/thumbnail-uploads")[1], {"uploads": [
            {"key": key, "account": self.demo["email"], "deviceId": self.device,
             "channelId": self.channel, "contentType": "image/jpeg", "size": 8}]})
        conn = http.client.HTTPConnection("127.0.0.1", self.cloud.admin.port, timeout=20)
        try:
            conn.request("GET", "/" + key)
            res = conn.getresponse()
            self.assertEqual((res.status, res.read()), (200, b"\xff\xd8second"))
        finally:
            conn.close()
        self.assertEqual(
            self.admin("GET", f"/thumbnail-uploads/{self.device}/{self.channel}/none.jpg")[0], 404)
