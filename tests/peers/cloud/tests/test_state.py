"""Tests of the state kept across restarts: a stand-in stopped and started again on the same
state folder and ports goes on where it stopped. Run from tests/peers (see test_cloud.py)."""

import http.client
import json
import os
import time
import urllib.parse

from cloud.app import Cloud
from cloud.state import STATE_FILE, StateError
from cloud.tests.support import CloudApiTestCase

DEVICE = {"id": "6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01", "name": "Porch", "password": "s3cret"}
CHANNEL = {"id": "0b8e2a1c-52e7-4c1e-a5a4-3f0d7e6c2b10", "deviceId": DEVICE["id"]}
INSTALLATION = {"installationId": "2c9d3f7a-1b4e-4a6c-9d8e-7f6a5b4c3d2e", "hubName": "Home"}


class StateTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.email = urllib.parse.quote(self.demo["email"])

    def restart(self, options=None):
        """Stops the stand-in and starts a new one on the same folder and ports."""
        ports = (self.cloud.core.port, self.cloud.platform.port, self.cloud.admin.port)
        self.cloud.stop()
        update_port = self.cloud.update.port
        self.cloud = Cloud(self.cloud.state_dir, *ports, options, update_port)
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        with open(os.path.join(self.cloud.state_dir, "ready.json")) as f:
            return json.load(f)

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def sync(self, token, body):
        status, reply, _ = self.call("POST", "/api/v2/sync", body, token=token)
        self.assertEqual(status, 200, reply)
        return reply

    def test_accounts_tokens_records_and_refusals_outlast_a_restart(self):
        first = self.sign_in()
        expired = self.sign_in()["accessToken"]
        self.assertEqual(self.admin("POST", f"/accounts/{self.email}/expire-access-tokens")[0],
                         200)
        live = self.sign_in()
        used = self.sign_in()
        status, _, _ = self.call("POST", "/api/auth/refresh-token", {
            "accessToken": used["accessToken"], "refreshToken": used["refreshToken"]})
        self.assertEqual(status, 200)
        self.assertEqual(self.call("POST", "/api/users/installation", INSTALLATION,
                                   token=live["accessToken"])[0], 200)
        status, other, _ = self.admin("POST", "/accounts", {"email": "other@example.com"})
        self.assertEqual(status, 201, other)
        before = self.sync(live["accessToken"], {"devices": [DEVICE], "timestamp": 0})
        self.assertEqual(self.admin("PUT", f"/accounts/{self.email}/refusals/channels/"
                                    f"{CHANNEL['id']}",
                                    {"errorCode": 422, "errorMessage": "no"})[0], 204)
        state_before = self.admin("GET", f"/accounts/{self.email}")[1]

        ready = self.restart()

        # The same demo account, with its password, and every token as it was.
        self.assertEqual(ready["demo_account"], self.demo)
        self.assertEqual(self.admin("GET", f"/accounts/{self.email}")[1], state_before)
        self.assertEqual(self.call("GET", "/api/users/profile", token=live["accessToken"])[0],
                         200)
        self.assertEqual(self.call("GET", "/api/users/profile", token=expired)[0], 401)
        for pair, status in ((used, 401), (live, 200)):
            got = self.call("POST", "/api/auth/refresh-token", {
                "accessToken": pair["accessToken"], "refreshToken": pair["refreshToken"]})
            self.assertEqual(got[0], status, got[1])
        self.assertEqual(self.call("GET", "/api/users/profile",
                                   token=first["accessToken"])[0], 401)
        self.sign_in("other@example.com", other["password"])

        # The records, their sync times and the refusal: a hub that synced before gets nothing
        # it had, the refused channel stays refused, and the sync time moves on.
        after = self.sync(live["accessToken"], {"channels": [CHANNEL],
                                                "timestamp": before["timestamp"]})
        self.assertEqual(after["devices"], [])
        self.assertEqual(after["deviceIds"], [DEVICE["id"]])
        self.assertEqual([e["errorCode"] for e in after["errors"]], [422])
        self.assertGreater(after["timestamp"], before["timestamp"])
        self.assertEqual(self.sync(live["accessToken"], {"timestamp": 0})["devices"], [DEVICE])

        # Another account still may not take the device's ID.
        other_token = self.sign_in("other@example.com", other["password"])["accessToken"]
        refused = self.sync(other_token, {"devices": [DEVICE], "timestamp": 0})
        self.assertEqual([e["errorCode"] for e in refused["errors"]], [403])

    def test_workflows_configurations_and_scripts_outlast_a_restart(self):
        token = self.sign_in()["accessToken"]

        def platform(method, path, body=None):
            status, reply, _ = self.call(method, path, body, token=token, api="platform")
            self.assertLess(status, 300, reply)
            return reply

        drafted = platform("POST", "/v1/api/workflows/generate", {"userPrompt": "parcels"})
        config_id = platform("POST", "/v1/api/configurations", {"name": "Cars", "topK": 3})
        _, added, _ = self.admin("POST", f"/accounts/{self.email}/workflows", {"name": "Clips"})
        self.assertEqual(self.admin("POST", f"/accounts/{self.email}/workflows/{added['id']}"
                                    "/script", {"analysisResultJSON": "{}"})[0], 200)
        workflows = platform("GET", "/v1/api/workflows")
        configurations = platform("GET", "/v1/api/configurations")
        saved = self.admin("GET", f"/accounts/{self.email}/workflows")[1]

        self.restart()

        self.assertEqual(self.admin("GET", f"/accounts/{self.email}/workflows")[1], saved)
        self.assertEqual(platform("GET", "/v1/api/workflows"), workflows)
        self.assertEqual(platform("GET", "/v1/api/configurations"), configurations)
        self.assertEqual([w["id"] for w in workflows], [drafted["id"], added["id"]])
        self.assertIn(config_id, [c["id"] for c in configurations])
        # Regenerating goes on with the workflow of before.
        again = platform("PATCH", "/v1/api/workflows/generate",
                         {"userPrompt": "cars", "workflowId": drafted["id"]})
        self.assertEqual(again["configuration"]["id"], drafted["configuration"]["id"])

    def test_published_releases_outlast_a_restart(self):
        source = os.path.join(self.cloud.state_dir, "source.deb")
        with open(source, "wb") as f:
            f.write(b"release bytes")
        status, published, _ = self.admin("POST", "/updates/stable", {
            "version": "1.2.0", "platform": "linux-amd64", "path": source,
            "absoluteUrl": True, "manifestStatus": 203, "contentLength": False})
        self.assertEqual(status, 201, published)
        os.remove(source)  # the stand-in serves its own copy
        releases = self.admin("GET", "/updates")[1]

        ready = self.restart()

        self.assertEqual(ready["update_port"], self.cloud.update.port)
        self.assertEqual(self.admin("GET", "/updates")[1], releases)
        status, manifest, _ = self.call("GET", "/updates/stable/latest/manifest.json",
                                        api="update")
        self.assertEqual((status, manifest), (203, published["manifest"]))
        url = urllib.parse.urlsplit(manifest["platforms"]["linux-amd64"]["url"])
        conn = http.client.HTTPSConnection("127.0.0.1", url.port, context=self.tls,
                                           timeout=20)
        try:
            conn.request("GET", url.path)
            res = conn.getresponse()
            self.assertEqual((res.status, res.getheader("Content-Length"), res.read()),
                             (200, None, b"release bytes"))
        finally:
            conn.close()

    def test_a_change_is_on_disk_soon_without_a_clean_stop(self):
        token = self.sign_in()["accessToken"]
        self.sync(token, {"devices": [DEVICE], "timestamp": 0})
        path = os.path.join(self.cloud.state_dir, STATE_FILE)
        deadline = time.monotonic() + 10
        while DEVICE["name"] not in self.read(path):
            self.assertLess(time.monotonic(), deadline, "the change was never written")
            time.sleep(0.05)
        # A second stand-in on the folder, as after a stand-in killed, finds the change.
        second = Cloud(self.cloud.state_dir, 0, 0, 0)
        second.start()
        self.addCleanup(second.stop)
        self.assertEqual(second.records.state(second.accounts.find(self.demo["email"]))
                         ["devices"], [DEVICE])
        leftovers = [n for n in os.listdir(self.cloud.state_dir) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_the_demo_password(self):
        cases = [  # (--demo-password, the password expected after the restart)
            (None, self.demo["password"]),
            ("given at the restart", "given at the restart"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                options = {} if given is None else {"demo_password": given}
                ready = self.restart(options)
                self.assertEqual(ready["demo_account"]["password"], expected)
                self.assertEqual(ready["demo_account"]["userId"], self.demo["userId"])
                self.sign_in(password=expected)
        # A password set through the administration stays the account's own after a restart.
        self.assertEqual(self.admin("PUT", f"/accounts/{self.email}/password",
                                    {"password": "set by a test"})[0], 204)
        self.restart()
        self.sign_in(password="set by a test")

    def test_a_state_file_that_is_no_state_stops_the_start(self):
        path = os.path.join(self.cloud.state_dir, STATE_FILE)
        self.cloud.stop()
        for text in ("{not json", "[1, 2]"):
            with self.subTest(text=text):
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(StateError):
                    Cloud(self.cloud.state_dir, 0, 0, 0)
