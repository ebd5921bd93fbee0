"""Tests of the platform streams and their ingest port. Run from tests/peers (see
test_cloud.py)."""

import uuid

from cloud.tests.support import CloudApiTestCase

STREAM_KEYS = ["createdAt", "isStreaming", "lastSeenAt", "metadata", "name", "playbackUrls",
               "publishUrls", "streamId"]
URL_KEYS = ["hls", "rtmp", "rtsp", "webRtc"]


class StreamsTest(CloudApiTestCase):
    def create(self, body, token):
        return self.call("POST", "/v1/api/streams", body, token=token, api="platform")

    def test_a_created_stream_is_published_to_the_ingest_port(self):
        token = self.sign_in()["accessToken"]
        self.assertEqual(self.admin("GET", "/ingest")[1], {"port": None})
        status, stream, _ = self.create({"metadata": None, "name": "cam"}, token)
        self.assertEqual(status, 201, stream)
        self.assertIsNone(stream["publishUrls"]["rtsp"])

        self.assertEqual(self.admin("PUT", "/ingest", {"port": 8654})[0], 204)
        status, stream, _ = self.create(
            {"metadata": '{"cameraId":"c1","tags":["live"]}', "name": "c1"}, token)
        self.assertEqual(status, 201, stream)
        self.assertEqual(sorted(stream), STREAM_KEYS)
        self.assertEqual(sorted(stream["publishUrls"]), URL_KEYS)
        stream_id = stream["streamId"]
        self.assertEqual(str(uuid.UUID(stream_id)), stream_id)
        self.assertEqual(stream["publishUrls"]["rtsp"], f"rtsp://127.0.0.1:8654/{stream_id}")
        self.assertTrue(stream["publishUrls"]["hls"].startswith("https://127.0.0.1:"))
        self.assertEqual(stream["metadata"], {"cameraId": "c1", "tags": ["live"]})
        self.assertEqual(stream["name"], "c1")
        self.assertRegex(stream["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

        email = self.demo["email"].replace("@", "%40")
        listed = self.admin("GET", f"/accounts/{email}/streams")[1]["streams"]
        self.assertEqual([s["streamId"] for s in listed][-1], stream_id)
        self.assertEqual(len(listed), 2)

    def test_creation_needs_a_token_and_a_stream_request(self):
        self.assertEqual(self.create({"name": "c1"}, None)[0], 401)
        token = self.sign_in()["accessToken"]
        for body in (b"[]", b"not json", {"name": 5}, {"metadata": {"a": 1}}):
            self.assert_error(self.create(body, token), 400)
        status, stream, _ = self.create({"metadata": "not json", "name": None}, token)
        self.assertEqual(status, 201)
        self.assertIsNone(stream["metadata"])

    def test_the_ingest_port_is_checked(self):
        for body in ({"port": 0}, {"port": 70000}, {"port": "1"}, {"port": True}, [1]):
            self.assertEqual(self.admin("PUT", "/ingest", body)[0], 400, body)
        self.assertEqual(self.admin("PUT", "/ingest", {"port": None})[0], 204)
