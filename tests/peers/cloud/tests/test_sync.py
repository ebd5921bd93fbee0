"""Tests of the sync module: the account's records, the sync exchange and their
administration. Run from tests/peers (see test_cloud.py)."""

import json
import os
import re
import urllib.parse

from cloud.tests.support import CloudApiTestCase

DESCRIPTION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                           "src", "hub", "clients", "core_api", "description", "sync_v2.api")

DEVICE = {"createdAt": 1700000000000, "deleted": False, "deviceType": "camera",
          "host": "192.0.2.7", "id": "6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01",
          "modifiedAt": 1700000000000, "name": "Porch", "password": "s3cret pw", "port": 554,
          "url": "rtsp://192.0.2.7:554/", "username": "admin"}
CHANNEL = {"deviceId": DEVICE["id"], "id": "0b8e2a1c-52e7-4c1e-a5a4-3f0d7e6c2b10",
           "name": "Main"}
LAYOUT = {"id": "3d6f0a4e-8c55-4a57-bb1c-2f1f3b7e9a42", "isDemo": False, "name": "All"}
HUB = {"id": "9a7c2b1e-0f3d-4e6a-8b5c-1d2e3f4a5b6c", "name": "Home", "role": "owner"}


def record_keys(name):
    """The JSON keys of a record of the sync description."""
    with open(DESCRIPTION) as f:
        text = f.read()
    body = re.search(rf"^record {name}\n((?:  .*\n)+)", text, re.M).group(1)
    return {line.split()[1] for line in body.splitlines()}


class SyncTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]
        self.email = urllib.parse.quote(self.demo["email"])

    def sync(self, body, token=None):
        status, reply, _ = self.call("POST", "/api/v2/sync", body, token=token or self.token)
        self.assertEqual(status, 200, reply)
        return reply

    def records(self, kind, email=None):
        status, got, _ = self.admin("GET", f"/accounts/{email or self.email}/records/{kind}")
        self.assertEqual(status, 200, got)
        return got["records"]

    def test_reply_carries_the_keys_of_the_description(self):
        reply = self.sync({"timestamp": 0})
        self.assertEqual(set(reply), record_keys("SyncDtoV2") - {"profilePicture"})
        self.assertEqual(list(reply), sorted(reply))
        self.assertEqual(set(reply["user"]), record_keys("UserDtoV2"))
        self.assertEqual(reply["user"]["id"], self.demo["userId"])
        for key, value in reply.items():
            if key not in ("timestamp", "user"):
                self.assertEqual(value, [], key)

    def test_hubs_follow_each_other_and_the_administration(self):
        sent = {"channels": [CHANNEL], "devices": [DEVICE], "hubChannels": [], "hubProfiles": [],
                "hubs": [HUB], "layouts": [], "profiles": [], "timestamp": 0}
        first = self.sync(sent)
        self.assertEqual(first["errors"], [])
        # What this exchange stored does not come back to it; the ID lists hold it.
        self.assertEqual((first["devices"], first["channels"], first["hubs"]), ([], [], []))
        self.assertEqual((first["deviceIds"], first["channelIds"], first["hubIds"]),
                         ([DEVICE["id"]], [CHANNEL["id"]], [HUB["id"]]))
        # Stored as sent, credentials included.
        self.assertEqual(self.records("devices"), [DEVICE])

        # Another hub of the account gets everything on its first sync, and nothing new after.
        other = self.sign_in()["accessToken"]
        full = self.sync({"timestamp": 0}, token=other)
        self.assertEqual((full["devices"], full["channels"], full["hubs"]),
                         ([DEVICE], [CHANNEL], [HUB]))
        self.assertGreater(full["timestamp"], first["timestamp"])
        self.assertEqual(self.sync({"timestamp": full["timestamp"]}, token=other)["devices"], [])

        # A change on the cloud side reaches the hub whose time is older, and only that change.
        renamed = {**DEVICE, "name": "Back door", "modifiedAt": DEVICE["modifiedAt"] + 1}
        self.assertEqual(self.admin("PUT", f"/accounts/{self.email}/records/devices", renamed)
                         [:2], (200, {"id": DEVICE["id"]}))
        self.assertEqual(self.admin("PUT", f"/accounts/{self.email}/records/layouts", LAYOUT)
                         [:2], (201, {"id": LAYOUT["id"]}))
        after = self.sync({"timestamp": first["timestamp"]})
        self.assertEqual((after["devices"], after["layouts"], after["channels"]),
                         ([renamed], [LAYOUT], []))
        self.assertEqual(after["layoutIds"], [LAYOUT["id"]])

        # A soft delete stays listed; a real delete leaves the ID lists.
        soft = {**CHANNEL, "deleted": True}
        self.sync({"channels": [soft], "timestamp": after["timestamp"]})
        status, _, _ = self.admin("DELETE",
                                  f"/accounts/{self.email}/records/devices/{DEVICE['id'].upper()}")
        self.assertEqual(status, 204)
        last = self.sync({"timestamp": after["timestamp"]}, token=other)
        self.assertEqual((last["deviceIds"], last["devices"]), ([], []))
        self.assertEqual((last["channelIds"], last["channels"]), ([CHANNEL["id"]], [soft]))
        state = self.admin("GET", f"/accounts/{self.email}")[1]["records"]
        self.assertEqual((state["devices"], state["channels"], state["timestamp"]),
                         ([], [soft], last["timestamp"]))

    def test_refused_records_are_named_by_kind_index_and_id_and_change_nothing(self):
        self.cloud.accounts.add("other@example.com", "pw")
        theirs = self.sign_in("other@example.com", "pw")["accessToken"]
        self.sync({"layouts": [LAYOUT]}, token=theirs)
        refused_id = "11111111-2222-4333-8444-555555555555"
        status, _, _ = self.admin(
            "PUT", f"/accounts/{self.email}/refusals/hubs/{refused_id}",
            {"errorCode": 422, "errorMessage": "hub limit reached", "additionalInfo": {"max": 1}})
        self.assertEqual(status, 204)

        reply = self.sync({"devices": ["not a record", {**DEVICE, "id": "cam-1"}, DEVICE],
                           "layouts": [{**LAYOUT, "name": "Mine"}],
                           "hubs": [{**HUB, "id": refused_id.upper()}, HUB]})
        self.assertEqual(reply["errors"], [
            {"additionalInfo": {"kind": "devices", "index": 0}, "errorCode": 400,
             "errorMessage": "the record has no UUID id"},
            {"additionalInfo": {"kind": "devices", "index": 1}, "errorCode": 400,
             "errorMessage": "the record has no UUID id"},
            {"additionalInfo": {"kind": "layouts", "index": 0, "id": LAYOUT["id"]},
             "errorCode": 403, "errorMessage": "the record belongs to another account"},
            {"additionalInfo": {"max": 1, "kind": "hubs", "index": 0, "id": refused_id},
             "errorCode": 422, "errorMessage": "hub limit reached"},
        ])
        self.assertNotIn(DEVICE["password"], json.dumps(reply["errors"]))
        self.assertEqual((reply["deviceIds"], reply["layoutIds"], reply["hubIds"]),
                         ([DEVICE["id"]], [], [HUB["id"]]))
        self.assertEqual(self.records("layouts", "other%40example.com"), [LAYOUT])

        self.assertEqual(self.admin(
            "DELETE", f"/accounts/{self.email}/refusals/hubs/{refused_id}")[0], 204)
        self.assertEqual(self.sync({"hubs": [{**HUB, "id": refused_id}]})["errors"], [])

    def test_malformed_sync_bodies_are_refused_whole(self):
        cases = [
            ("not JSON", b"{devices"),
            ("not an object", [DEVICE]),
            ("a list that is not one", {"devices": DEVICE}),
            ("timestamp as text", {"devices": [DEVICE], "timestamp": "0"}),
            ("timestamp as a bool", {"devices": [DEVICE], "timestamp": True}),
            ("NaN inside", b'{"devices":[{"id":"' + DEVICE["id"].encode() +
             b'","port":NaN}]}'),
        ]
        for what, body in cases:
            with self.subTest(what):
                self.assert_error(self.call("POST", "/api/v2/sync", body, token=self.token), 400)
        self.assert_error(self.call("POST", "/api/v2/sync", {"devices": [DEVICE]}), 401)
        self.assertEqual(self.records("devices"), [])
        # Null lists and timestamp count as absent.
        self.assertEqual(self.sync({"devices": None, "timestamp": None})["errors"], [])

    def test_administration_refuses_what_it_cannot_store(self):
        self.cloud.accounts.add("other@example.com", "pw")
        self.admin("PUT", "/accounts/other%40example.com/records/hubs", HUB)
        base = f"/accounts/{self.email}"
        cases = [
            ("unknown kind", "GET", f"{base}/records/cameras", None, 404),
            ("unknown account", "GET", "/accounts/x%40example.com/records/hubs", None, 404),
            ("record without ID", "PUT", f"{base}/records/hubs", {"name": "x"}, 400),
            ("record not an object", "PUT", f"{base}/records/hubs", [HUB], 400),
            ("another account's ID", "PUT", f"{base}/records/hubs", HUB, 409),
            ("delete of none", "DELETE", f"{base}/records/hubs/{HUB['id']}", None, 404),
            ("delete of no UUID", "DELETE", f"{base}/records/hubs/hub-1", None, 400),
            ("refusal without code", "PUT", f"{base}/refusals/hubs/{HUB['id']}",
             {"errorMessage": "no"}, 400),
            ("clearing no refusal", "DELETE", f"{base}/refusals/hubs/{HUB['id']}", None, 404),
        ]
        for what, method, path, body, status in cases:
            with self.subTest(what):
                got = self.admin(method, path, body)
                self.assertEqual(got[0], status, got[1])
                self.assertIn("error", got[1])
        # Once the other account's record is gone for real, the ID is free.
        self.assertEqual(self.admin(
            "DELETE", f"/accounts/other%40example.com/records/hubs/{HUB['id']}")[0], 204)
        self.assertEqual(self.admin("PUT", f"{base}/records/hubs", HUB)[0], 201)

