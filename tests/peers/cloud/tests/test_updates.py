"""Tests of the updates module: the update server's manifests and artifacts and the releases
published through the administration API. Run from tests/peers (see test_cloud.py)."""

import hashlib
import http.client
import os
import urllib.parse

from cloud.tests.support import CloudApiTestCase

MANIFEST = "/updates/stable/latest/manifest.json"


class UpdatesTest(CloudApiTestCase):
    def file(self, name, content):
        path = os.path.join(self.cloud.state_dir, "sources", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def publish(self, channel="stable", version="1.2.0", platform="linux-amd64",
                content=b"artifact", name="tamblo-hub.deb", **options):
        body = {"version": version, "platform": platform,
                "path": self.file(f"{platform}/{name}", content), **options}
        return self.admin("POST", f"/updates/{channel}", body)

    def fetch(self, url):
        """(status, body bytes, reply) of a GET on the update port, url absolute or a path."""
        u = urllib.parse.urlsplit(url)
        if u.scheme:
            self.assertEqual((u.scheme, u.hostname, u.port),
                             ("https", "127.0.0.1", self.cloud.update.port))
        conn = http.client.HTTPSConnection("127.0.0.1", self.cloud.update.port,
                                           context=self.tls, timeout=20)
        try:
            conn.request("GET", u.path)
            res = conn.getresponse()
            return res.status, res.read(), res
        finally:
            conn.close()

    def test_manifest_names_every_platform_and_each_artifact_serves_its_bytes(self):
        amd64 = os.urandom(3 << 20)  # more than one block of the streamed copy
        status, got, _ = self.publish(content=amd64, commitSha="a" * 40,
                                      releasedAt="2026-12-01T10:00:00Z")
        self.assertEqual(status, 201, got)
        self.assertEqual(got["sha256"], hashlib.sha256(amd64).hexdigest())
        self.assertEqual(self.publish(platform="linux-arm64", content=b"arm",
                                      commitSha="b" * 40, releasedAt="2026-12-02T10:00:00Z",
                                      name="hub-arm.deb")[0], 201)

        status, manifest, res = self.call("GET", MANIFEST, api="update")
        self.assertEqual(status, 200)
        self.assertEqual(res.getheader("Content-Type"), "application/json")
        self.assertEqual(manifest, {
            "version": "1.2.0", "channel": "stable", "released_at": "2026-12-02T10:00:00Z",
            "commit_sha": "b" * 40,
            "platforms": {
                "linux-amd64": {"filename": "tamblo-hub.deb",
                                "url": "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub.deb",
                                "sha256": hashlib.sha256(amd64).hexdigest()},
                "linux-arm64": {"filename": "hub-arm.deb",
                                "url": "/artifacts/stable/1.2.0/linux-arm64/hub-arm.deb",
                                "sha256": hashlib.sha256(b"arm").hexdigest()}}})
        for platform, content in (("linux-amd64", amd64), ("linux-arm64", b"arm")):
            status, body, res = self.fetch(manifest["platforms"][platform]["url"])
            self.assertEqual(status, 200)
            self.assertEqual(res.getheader("Content-Length"), str(len(content)))
            self.assertEqual(hashlib.sha256(body).hexdigest(),
                             manifest["platforms"][platform]["sha256"])

        for path in ("/updates/internal/latest/manifest.json",
                     "/artifacts/stable/1.2.0/linux-amd64/other.deb",
                     "/artifacts/stable/1.1.0/linux-amd64/tamblo-hub.deb",
                     "/artifacts/stable/1.2.0/windows-amd64/tamblo-hub.deb"):
            with self.subTest(path=path):
                self.assertEqual(self.fetch(path)[0], 404)

        recorded = self.admin("GET", "/requests?api=update")[1]["requests"]
        self.assertEqual([(r["method"], r["path"]) for r in recorded][:2],
                         [("GET", MANIFEST),
                          ("GET", "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub.deb")])
        self.assertEqual(len(recorded), 7)

    def test_another_version_replaces_the_release_and_clearing_forgets_every_channel(self):
        self.publish(version="1.0.0", content=b"old")
        self.publish(version="1.0.0", platform="linux-arm64", content=b"old arm")
        self.publish(channel="internal", version="5.0.0", content=b"internal")
        status, _, _ = self.publish(version="2.0.0", content=b"new")
        self.assertEqual(status, 201)

        manifest = self.call("GET", MANIFEST, api="update")[1]
        self.assertEqual((manifest["version"], list(manifest["platforms"])),
                         ("2.0.0", ["linux-amd64"]))
        self.assertEqual(self.fetch("/artifacts/stable/1.0.0/linux-amd64/tamblo-hub.deb")[0],
                         404)
        self.assertEqual(self.fetch(manifest["platforms"]["linux-amd64"]["url"])[1], b"new")
        self.assertEqual([r["channel"] for r in self.admin("GET", "/updates")[1]["releases"]],
                         ["internal", "stable"])

        self.assertEqual(self.admin("DELETE", "/updates")[0], 204)
        self.assertEqual(self.admin("GET", "/updates")[1], {"releases": []})
        for channel in ("stable", "internal"):
            self.assertEqual(self.fetch(f"/updates/{channel}/latest/manifest.json")[0], 404)
        self.assertFalse(os.path.exists(os.path.join(self.cloud.state_dir, "updates")))

    def test_each_option_changes_only_what_it_names(self):
        content = b"x" * 5000
        digest = hashlib.sha256(content).hexdigest()
        cases = [
            ({}, 200, "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub.deb", digest, True),
            ({"absoluteUrl": True}, 200,
             f"https://127.0.0.1:{self.cloud.update.port}"
             "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub.deb", digest, True),
            ({"wrongSha256": True}, 200,
             "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub.deb", None, True),
            ({"manifestStatus": 503}, 503,
             "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub.deb", digest, True),
            ({"contentLength": False}, 200,
             "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub.deb", digest, False),
            ({"filename": "setup 1.exe"}, 200,
             "/artifacts/stable/1.2.0/linux-amd64/setup%201.exe", digest, True),
        ]
        for options, manifest_status, url, announced, sized in cases:
            with self.subTest(options=options):
                status, got, _ = self.publish(content=content, **options)
                self.assertEqual(status, 201, got)
                self.assertEqual(got["sha256"], digest)
                status, manifest, _ = self.call("GET", MANIFEST, api="update")
                self.assertEqual(status, manifest_status)
                artifact = manifest["platforms"]["linux-amd64"]
                self.assertEqual(artifact["url"], url)
                self.assertEqual(artifact["filename"], options.get("filename", "tamblo-hub.deb"))
                if announced is None:
                    self.assertRegex(artifact["sha256"], "^[0-9a-f]{64}$")
                    self.assertNotEqual(artifact["sha256"], digest)
                else:
                    self.assertEqual(artifact["sha256"], announced)
                status, body, res = self.fetch(url)
                self.assertEqual((status, body), (200, content))
                self.assertEqual(res.getheader("Content-Length"),
                                 str(len(content)) if sized else None)
                self.assertEqual(res.getheader("Connection"), None if sized else "close")
                self.assertEqual(self.admin("DELETE", "/updates")[0], 204)

    def test_refuses_a_release_it_cannot_serve_and_publishes_nothing(self):
        good = self.file("good", b"bytes")
        cases = {
            "no version": ("stable", {"platform": "linux-amd64", "path": good}),
            "no platform": ("stable", {"version": "1.0.0", "path": good}),
            "platform not os-arch": ("stable", {"version": "1.0.0", "platform": "linux",
                                                "path": good}),
            "version with a folder": ("stable", {"version": "../1", "platform": "linux-amd64",
                                                 "path": good}),
            "channel dots": ("..", {"version": "1.0.0", "platform": "linux-amd64",
                                    "path": good}),
            "filename with a folder": ("stable", {"version": "1.0.0", "platform": "linux-amd64",
                                                  "path": good, "filename": "a/b.deb"}),
            "filename dots": ("stable", {"version": "1.0.0", "platform": "linux-amd64",
                                         "path": good, "filename": ".."}),
            "no such file": ("stable", {"version": "1.0.0", "platform": "linux-amd64",
                                        "path": good + ".missing"}),
            "a folder": ("stable", {"version": "1.0.0", "platform": "linux-amd64",
                                    "path": os.path.dirname(good)}),
            "status not a number": ("stable", {"version": "1.0.0", "platform": "linux-amd64",
                                               "path": good, "manifestStatus": "503"}),
            "status out of range": ("stable", {"version": "1.0.0", "platform": "linux-amd64",
                                               "path": good, "manifestStatus": 99}),
            "flag not a boolean": ("stable", {"version": "1.0.0", "platform": "linux-amd64",
                                              "path": good, "absoluteUrl": "yes"}),
        }
        for name, (channel, body) in cases.items():
            with self.subTest(name):
                status, got, _ = self.admin("POST", f"/updates/{urllib.parse.quote(channel)}",
                                            body)
                self.assertEqual(status, 400)
                self.assertIsInstance(got["error"], str)
        self.assertEqual(self.admin("GET", "/updates")[1], {"releases": []})
        self.assertFalse(os.path.exists(os.path.join(self.cloud.state_dir, "updates")))
