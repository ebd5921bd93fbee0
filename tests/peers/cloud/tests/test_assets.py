"""The platform's assets, runs and results, and the object store of their presigned uploads."""

import hashlib
import http.client
import json
import socket
import ssl
import time
import urllib.parse

from .support import CloudApiTestCase

METADATA = '{"cameraId":"c1", "recordingStartTime":"2024-05-01T10:00:00Z"}'


class AssetsTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]
        self.email = urllib.parse.quote(self.demo["email"])
        with open(f"{self.cloud.state_dir}/ready.json") as f:
            self.storage_port = json.load(f)["storage_port"]

    def platform(self, method, path, body=None):
        conn = http.client.HTTPSConnection("localhost", self.cloud.platform.port,
                                           context=self.tls, timeout=20)
        headers = {"Authorization": f"Bearer {self.token}"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            raw = res.read()
            return res.status, json.loads(raw) if raw else None
        finally:
            conn.close()

    def announce(self, size, type_="Video", name="clip.mp4"):
        status, body = self.platform("POST", "/v1/api/assets/upload-url",
                                     {"expectedSizeBytes": size, "fileName": name,
                                      "metadata": METADATA, "type": type_})
        self.assertEqual(status, 200, body)
        return body

    def put(self, url, data, headers):
        parts = urllib.parse.urlsplit(url)
        self.assertEqual((parts.hostname, parts.port), ("localhost", self.storage_port))
        conn = http.client.HTTPSConnection("localhost", parts.port, context=self.tls,
                                           timeout=20)
        try:
            conn.request("PUT", f"{parts.path}?{parts.query}", body=data, headers=headers)
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def assets(self):
        status, body, _ = self.admin("GET", f"/accounts/{self.email}/assets")
        self.assertEqual(status, 200)
        return body["assets"]

    def test_a_put_is_stored_only_as_announced(self):
        data = b"\x00mp4" * 1000
        good = {"Content-Type": "video/mp4", "x-amz-meta-asset-metadata": METADATA}
        upload = self.announce(len(data))
        url = upload["uploadUrl"]
        cases = [
            ("wrong signature", url.replace("X-Amz-Signature=", "X-Amz-Signature=0"), data,
             good, 403, b"SignatureDoesNotMatch"),
            ("wrong length", url, data[:-1], good, 400, b"announced"),
            ("wrong type", url, data, dict(good, **{"Content-Type": "image/png"}), 400,
             b"Content-Type"),
            ("wrong metadata", url, data, dict(good, **{"x-amz-meta-asset-metadata": "{}"}),
             400, b"metadata"),
            ("no metadata", url, data, {"Content-Type": "video/mp4"}, 400, b"metadata"),
            ("as announced", url, data, good, 200, b""),
        ]
        for name, target, body, headers, status, text in cases:
            with self.subTest(name):
                got, reply = self.put(target, body, headers)
                self.assertEqual(got, status, reply)
                self.assertIn(text, reply)
        [asset] = self.assets()
        self.assertEqual(asset["assetId"], upload["assetId"])
        self.assertTrue(asset["stored"])
        self.assertEqual(asset["puts"], 1)
        self.assertEqual(asset["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(asset["expectedSizeBytes"], len(data))
        with open(asset["path"], "rb") as f:
            self.assertEqual(f.read(), data)

    def test_the_download_address_answers_the_stored_bytes(self):
        data = b"\x00mp4" * 100
        upload = self.announce(len(data))
        _, download = self.platform("GET",
                                    f"/v1/api/assets/{upload['assetId']}/download-url")
        parts = urllib.parse.urlsplit(download["url"])

        def get(query):
            conn = http.client.HTTPSConnection("localhost", parts.port, context=self.tls,
                                               timeout=20)
            try:
                conn.request("GET", f"{parts.path}?{query}")
                res = conn.getresponse()
                return res.status, res.getheader("Content-Type"), res.read()
            finally:
                conn.close()

        self.assertEqual(get(parts.query)[0], 404)  # nothing stored yet
        self.assertEqual(self.put(upload["uploadUrl"], data,
                                  {"Content-Type": "video/mp4",
                                   "x-amz-meta-asset-metadata": METADATA})[0], 200)
        self.assertEqual(get(parts.query), (200, "video/mp4", data))
        self.assertEqual(get("X-Amz-Signature=0")[0], 403)
        self.assertEqual([a["puts"] for a in self.assets()], [1])

    def test_sizes_past_32_bits_are_kept_whole(self):
        self.announce(5 << 30)
        self.assertEqual(self.assets()[0]["expectedSizeBytes"], 5 << 30)

    def test_scripted_failures_then_an_outage(self):
        data = b"x" * 10
        upload = self.announce(len(data))
        headers = {"Content-Type": "video/mp4", "x-amz-meta-asset-metadata": METADATA}
        self.assertEqual(self.admin("POST", "/storage/faults", {"failNext": 2})[0], 200)
        got = [self.put(upload["uploadUrl"], data, headers)[0] for _ in range(3)]
        self.assertEqual(got, [500, 500, 200])

        self.assertEqual(self.admin("POST", "/storage/faults", {"downForMs": 60000})[0], 200)
        with self.assertRaises((OSError, ssl.SSLError, http.client.HTTPException)):
            self.put(upload["uploadUrl"], data, headers)
        self.assertEqual(self.admin("POST", "/storage/faults", {"downForMs": 0})[0], 200)
        self.assertEqual(self.put(upload["uploadUrl"], data, headers)[0], 200)

        # An outage that follows the scripted failures.
        self.assertEqual(self.admin("POST", "/storage/faults",
                                    {"failNext": 1, "status": 503, "thenDownForMs": 60000})[0],
                         200)
        self.assertEqual(self.put(upload["uploadUrl"], data, headers)[0], 503)
        with self.assertRaises((OSError, ssl.SSLError, http.client.HTTPException)):
            self.put(upload["uploadUrl"], data, headers)
        self.assertEqual(self.admin("POST", "/storage/faults", {"downForMs": 0})[0], 200)
        _, stats, _ = self.admin("GET", "/storage/stats")
        self.assertEqual(stats, {"accepted": 2, "refused": 3, "dropped": 2})
        self.assertEqual(self.assets()[0]["puts"], 2)

    def test_runs_make_results_found_by_asset_and_workflow(self):
        status, workflow, _ = self.admin("POST", f"/accounts/{self.email}/workflows",
                                         {"name": "Parcels"})
        self.assertEqual(status, 200)
        first, second = self.announce(1)["assetId"], self.announce(1)["assetId"]
        status, body = self.platform("POST", f"/v1/api/workflows/{workflow['id']}/execute",
                                     {"assetIds": [first]})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["status"], body["assetIds"]), ("Pending", [first]))
        self.assertEqual(self.platform("POST", f"/v1/api/workflows/{workflow['id']}/execute",
                                       {"assetIds": ["6ba7b810-9dad-11d1-80b4-00c04fd430c8"]})[0],
                         404)
        unknown = "0f8fad5b-d9cb-469f-a165-70867728950e"
        self.assertEqual(self.platform("POST", f"/v1/api/workflows/{unknown}/execute",
                                       {"assetIds": [first]})[0], 404)
        for path, total in [(f"/v1/api/results?assetId={first}", 1),
                            (f"/v1/api/results?assetId={second}", 0),
                            (f"/v1/api/workflows/{workflow['id']}/results?page=1&pageSize=5", 1),
                            (f"/v1/api/workflows/{unknown}/results", 0)]:
            with self.subTest(path):
                status, page = self.platform("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(page["totalItems"], total)
        _, runs, _ = self.admin("GET", f"/accounts/{self.email}/workflow-runs")
        self.assertEqual([r["assetIds"] for r in runs["runs"]], [[first]])

    def test_listing_is_newest_first_and_deleted_assets_are_gone(self):
        older = self.announce(1, name="a.mp4")["assetId"]
        newer = self.announce(1, name="b.mp4")["assetId"]
        status, listed = self.platform("GET", "/v1/api/assets?page=1&pageSize=10")
        self.assertEqual(status, 200)
        self.assertEqual([a["assetId"] for a in listed], [newer, older])
        self.assertEqual(listed[0]["metadata"], json.loads(METADATA))
        self.assertEqual(self.platform("DELETE", f"/v1/api/assets/{older}")[0], 200)
        for method, path in [("GET", f"/v1/api/assets/{older}"),
                             ("DELETE", f"/v1/api/assets/{older}"),
                             ("GET", f"/v1/api/assets/{older}/download-url")]:
            with self.subTest(f"{method} {path}"):
                self.assertEqual(self.platform(method, path)[0], 404)
        self.assertEqual([a["assetId"] for a in self.platform("GET", "/v1/api/assets")[1]],
                         [newer])

    def test_scripted_results_come_once_the_object_is_stored_and_the_delay_passed(self):
        data = b"\x00mp4" * 10
        headers = {"Content-Type": "video/mp4", "x-amz-meta-asset-metadata": METADATA}
        scripts = {
            "completed": {"analysisResultJSON": '{"parcel":true}', "status": "completed",
                          "afterMs": 300},
            "failed": {"status": "failed", "errorMessage": "model unavailable"},
        }
        workflows = {}
        for name, script in scripts.items():
            _, made, _ = self.admin("POST", f"/accounts/{self.email}/workflows", {"name": name})
            workflows[name] = made["id"]
            status, _, _ = self.admin(
                "POST", f"/accounts/{self.email}/workflows/{made['id']}/script", script)
            self.assertEqual(status, 200)
        _, unscripted, _ = self.admin("POST", f"/accounts/{self.email}/workflows", {})

        def run(workflow_id, asset_id):
            status, body = self.platform("POST", f"/v1/api/workflows/{workflow_id}/execute",
                                         {"assetIds": [asset_id]})
            self.assertEqual((status, body["status"]), (200, "Pending"), body)
            return body["sessionId"]

        def result(path, session):
            status, page = self.platform("GET", path)
            self.assertEqual(status, 200, page)
            [found] = [r for r in page["items"] if r["sessionId"] == session]
            return found

        # The run starts before the upload: it waits for the object.
        upload = self.announce(len(data))
        completed = run(workflows["completed"], upload["assetId"])
        plain = run(unscripted["id"], upload["assetId"])
        path = f"/v1/api/workflows/{workflows['completed']}/results"
        self.assertEqual(result(path, completed)["status"], "Pending")
        time.sleep(0.5)
        self.assertEqual(result(path, completed)["status"], "Pending")
        self.assertEqual(self.put(upload["uploadUrl"], data, headers)[0], 200)
        done = self.eventually(lambda: (lambda r: r if r["status"] != "Pending" else None)(
            result(path, completed)))
        self.assertEqual((done["status"], done["analysisResultJson"], done["errorMessage"]),
                         ("Success", '{"parcel":true}', None))
        # afterMs counts from the PUT, which came at least 0.5 s after the start.
        self.assertGreaterEqual(done["duration"], 800)
        self.assertEqual(result("/v1/api/results?status=Success", completed), done)

        # A stored asset and no delay: the failure shows at once.
        failed = run(workflows["failed"], upload["assetId"])
        got = result(f"/v1/api/results?assetId={upload['assetId']}", failed)
        self.assertEqual((got["status"], got["errorMessage"], got["analysisResultJson"]),
                         ("Failed", "model unavailable", None))
        # A workflow without a script leaves its runs pending.
        self.assertEqual(result("/v1/api/results", plain)["status"], "Pending")
