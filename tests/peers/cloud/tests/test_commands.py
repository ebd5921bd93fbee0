"""Tests of the command channel: the WebSocket upgrade, its framing and its administration. Run
from tests/peers (see test_cloud.py)."""

import struct
import urllib.parse

from cloud.tests.support import HANDSHAKE, SEP, Client, CloudApiTestCase


class CommandsTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]
        self.path = f"/accounts/{urllib.parse.quote(self.demo['email'])}/commands"

    def connect(self, **kw):
        client = Client(self, self.token, **kw)
        self.addCleanup(client.close)
        return client

    def channel(self):
        status, got, _ = self.admin("GET", self.path)
        self.assertEqual(status, 200, got)
        return got

    def test_upgrade_is_refused_without_a_valid_token_or_a_proper_request(self):
        status, _, _ = self.admin("POST", f"/accounts/"
                                  f"{urllib.parse.quote(self.demo['email'])}/expire-access-tokens")
        self.assertEqual(status, 200)
        expired, self.token = self.token, self.sign_in()["accessToken"]
        cases = [
            ("no token", dict(token=None), 401),
            ("unknown token", dict(token="nope"), 401),
            ("expired token", dict(token=expired), 401),
            ("wrong version", dict(token=self.token, version="8"), 426),
        ]
        for name, kw, want in cases:
            with self.subTest(name):
                token = kw.pop("token")
                client = Client(self, token, **kw)
                self.addCleanup(client.close)
                self.assertEqual(client.status, want)
        got = self.call("GET", "/api/hub/commands", token=self.token)
        self.assertEqual(got[0], 400, got[1])
        self.assertEqual(self.channel(), {"connected": 0, "connections": []})

    def test_handshake_commands_completions_and_the_record(self):
        client = self.connect()
        self.assertEqual(client.status, 101)
        self.assertEqual(client.headers["Upgrade"], "websocket")
        # Two records in one message, the second an alert expecting a completion.
        alert = '{"arguments":["cam-1"],"invocationId":"motionDetected-1",' \
                '"target":"motionDetected","type":1}'
        client.send(HANDSHAKE + alert + SEP)
        self.assertEqual(client.record(), {})
        self.assertEqual(client.record(), {"type": 3, "invocationId": "motionDetected-1"})

        status, got, _ = self.admin("POST", self.path, {"target": "Sync"})
        self.assertEqual((status, got), (200, {"sent": 1}))
        self.assertEqual(client.record(), {"type": 1, "target": "Sync", "arguments": []})
        status, got, _ = self.admin("POST", self.path,
                                    {"target": "Other", "arguments": ["a", 2]})
        self.assertEqual(client.record(), {"type": 1, "target": "Other", "arguments": ["a", 2]})

        # A fragmented message with a ping in between is one message.
        client.send_frame(0x1, b'{"type":1,"target":', fin=False)
        client.send_frame(0x9, b"hi")
        self.assertEqual(client.frame(), (0xA, b"hi"))
        client.send_frame(0x0, b'"x"}' + SEP.encode())
        client.send_frame(0x8, struct.pack("!H", 1000))
        self.assertEqual(client.record(), ("close", 1000))

        def closed():
            got = self.channel()
            return got if got["connected"] == 0 else None
        got = self.eventually(closed)
        self.assertEqual(got["connections"][0]["records"],
                         [HANDSHAKE[:-1], alert, '{"type":1,"target":"x"}'])
        self.assertEqual(self.admin("POST", self.path, {"target": "Sync"})[0], 409)

    def test_a_first_record_that_is_no_handshake_is_refused(self):
        client = self.connect()
        client.send('{"type":1,"target":"motionDetected"}' + SEP)
        self.assertIn("error", client.record())
        self.assertEqual(client.record(), ("close", 1002))

    def test_commands_reach_every_open_hub_of_the_account_only(self):
        other = self.admin("POST", "/accounts", {"email": "other@example.com"})[1]
        other_token = self.sign_in(other["email"], other["password"])["accessToken"]
        clients = [self.connect(), self.connect(), Client(self, other_token)]
        self.addCleanup(clients[2].close)
        for c in clients:
            c.send(HANDSHAKE)
            self.assertEqual(c.record(), {})
        status, got, _ = self.admin("POST", self.path, {"target": "Logout"})
        self.assertEqual((status, got), (200, {"sent": 2}))
        for c in clients[:2]:
            self.assertEqual(c.record()["target"], "Logout")

        status, got, _ = self.admin("DELETE", self.path + "/connections")
        self.assertEqual((status, got), (200, {"closed": 2}))
        for c in clients[:2]:
            self.assertEqual(c.record(), ("close", 1000))
        self.assertEqual(self.channel()["connected"], 0)
        other_path = f"/accounts/{urllib.parse.quote(other['email'])}/commands"
        self.assertEqual(self.admin("GET", other_path)[1]["connected"], 1)

    def test_bad_administration_requests(self):
        cases = [
            ("POST", self.path, {"arguments": []}, 400),
            ("POST", self.path, {"target": "Sync", "arguments": "x"}, 400),
            ("GET", "/accounts/nobody%40example.com/commands", None, 404),
        ]
        for method, path, body, want in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(self.admin(method, path, body)[0], want)
