"""Tests of the signalling hub: the upgrade, the relay of offers, answers and candidates between
registered peers, its refusals and its administration. Run from tests/peers (see
test_cloud.py)."""

import json
import threading
import time
import urllib.parse

from cloud.tests.support import HANDSHAKE, SEP, Client, CloudApiTestCase

PATH = "/api/hub/connect"
OFFER = {"sdp": "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n", "type": "offer"}
CANDIDATE = {"candidate": "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
             "sdpMLineIndex": None, "sdpMid": "0"}


def invocation(target, *arguments, **extra):
    return {"type": 1, "target": target, "arguments": list(arguments), **extra}


class SignalingTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]

    def connect(self, token=None, path=PATH):
        client = Client(self, token or self.token, path=path)
        self.addCleanup(client.close)
        return client

    def peer(self, peer_id, token=None):
        """A connection that did the handshake and registered as peer_id."""
        client = self.connect(token)
        self.assertEqual(client.status, 101)
        client.send(HANDSHAKE)
        self.assertEqual(client.record(), {})
        self.send(client, invocation("registerClient", peer_id))
        self.assertEqual(self.admin("GET", f"/signaling/peers/{peer_id}?wait_ms=10000")[0], 200)
        return client

    def send(self, client, record):
        client.send(json.dumps(record) + SEP)

    def test_upgrade_takes_the_token_from_the_header_or_the_query_only_when_valid(self):
        cases = [
            ("header", dict(token=self.token), 101),
            ("query", dict(token=None, query={"access_token": self.token}), 101),
            ("no token", dict(token=None), 401),
            ("unknown token in the header", dict(token="nope"), 401),
            ("unknown token in the query", dict(token=None, query={"access_token": "nope"}),
             401),
            # The header, when there is one, is the one taken.
            ("bad header, good query", dict(token="nope", query={"access_token": self.token}),
             401),
        ]
        for what, kw, want in cases:
            with self.subTest(what):
                query = kw.get("query")
                path = PATH + ("?" + urllib.parse.urlencode(query) if query else "")
                client = Client(self, kw["token"], path=path)
                self.addCleanup(client.close)
                self.assertEqual(client.status, want)

    def test_offers_answers_and_candidates_reach_the_registered_target(self):
        hub = self.peer("hub-1")
        viewer = self.peer("viewer-1")
        offer = invocation("exchangeSdp",
                           {"targetPeerId": "hub-1", "channelId": "profile-1", "sdp": OFFER})
        self.send(viewer, offer)
        self.assertEqual(hub.record(), invocation(
            "exchangeSdp", {"sdp": OFFER, "channelId": "profile-1", "sourcePeerId": "viewer-1"}))
        # Keys in the order of the protocol's records.
        answer = {"sdp": "v=0\r\n", "type": "answer"}
        self.send(hub, invocation("exchangeSdp", {"targetPeerId": "viewer-1", "sdp": answer}))
        got = viewer.record()
        self.assertEqual(list(got["arguments"][0]), ["sdp", "channelId", "sourcePeerId"])
        self.assertEqual(got, invocation(
            "exchangeSdp", {"sdp": answer, "channelId": None, "sourcePeerId": "hub-1"}))
        for sender, receiver, source, target in ((viewer, hub, "viewer-1", "hub-1"),
                                                 (hub, viewer, "hub-1", "viewer-1")):
            self.send(sender, invocation("exchangeIceCandidate", {
                "targetPeerId": target, "channelId": "profile-1", "iceCandidate": CANDIDATE}))
            self.assertEqual(receiver.record(), invocation("exchangeIceCandidate", {
                "iceCandidate": CANDIDATE, "channelId": "profile-1", "sourcePeerId": source}))
        # Pings are ignored, and an invocation ID gets its completion.
        viewer.send('{"type":6}' + SEP)
        self.send(viewer, invocation("exchangeSdp", {"targetPeerId": "hub-1", "sdp": OFFER},
                                     invocationId="7"))
        self.assertEqual(viewer.record(), {"type": 3, "invocationId": "7"})
        self.assertEqual(hub.record()["arguments"][0]["sourcePeerId"], "viewer-1")

        connections = self.admin("GET", "/signaling/connections")[1]["connections"]
        self.assertEqual([(c["id"], c["peerId"], c["account"], c["open"]) for c in connections],
                         [(1, "hub-1", self.demo["email"], True),
                          (2, "viewer-1", self.demo["email"], True)])
        self.assertEqual(connections[0]["records"][:2],
                         [HANDSHAKE[:-1], '{"type": 1, "target": "registerClient", '
                                          '"arguments": ["hub-1"]}'])
        self.assertEqual(len(connections[1]["records"]), 6)

    def test_what_cannot_be_relayed_is_answered_with_an_error_to_the_sender(self):
        other = self.admin("POST", "/accounts", {"email": "other@example.com"})[1]
        other_token = self.sign_in(other["email"], other["password"])["accessToken"]
        hub = self.peer("hub-1")
        self.peer("elsewhere", token=other_token)
        unregistered = self.connect()
        unregistered.send(HANDSHAKE)
        self.assertEqual(unregistered.record(), {})
        viewer = self.peer("viewer-1")

        def sdp_to(target, **argument):
            return invocation("exchangeSdp", {"targetPeerId": target, "sdp": OFFER, **argument})
        cases = [
            ("not registered yet", unregistered, sdp_to("hub-1"), "registerClient first"),
            ("unknown target", viewer, sdp_to("nobody"), "peer nobody is not connected"),
            ("target of another account", viewer, sdp_to("elsewhere"),
             "peer elsewhere is not connected"),
            ("no arguments", viewer, invocation("exchangeSdp"), "missing arguments"),
            ("no SDP", viewer, invocation("exchangeSdp", {"targetPeerId": "hub-1"}),
             'exchangeSdp takes {"targetPeerId","sdp"}'),
            ("candidate not an object", viewer, invocation("exchangeIceCandidate", {
                "targetPeerId": "hub-1", "iceCandidate": "candidate:1"}),
             'exchangeIceCandidate takes {"targetPeerId","iceCandidate"}'),
            ("channelId not a text", viewer, sdp_to("hub-1", channelId=5),
             "channelId must be a text"),
            ("empty peer ID", viewer, invocation("registerClient", ""),
             "registerClient takes a peer ID"),
            ("unknown target name", viewer, invocation("joinGroup", "x"),
             "unknown target 'joinGroup'"),
        ]
        for what, sender, record, error in cases:
            with self.subTest(what):
                self.send(sender, record)
                self.assertEqual(sender.record(), invocation("error", error))
        self.send(viewer, dict(sdp_to("nobody"), invocationId="9"))
        self.assertEqual(viewer.record(), invocation("error", "peer nobody is not connected"))
        self.assertEqual(viewer.record(), {"type": 3, "invocationId": "9",
                                           "error": "peer nobody is not connected"})
        # Nothing of it reached the hub, which still gets what is right.
        self.send(viewer, sdp_to("hub-1"))
        self.assertEqual(hub.record()["arguments"][0]["sourcePeerId"], "viewer-1")
        # A close record ends the session.
        viewer.send('{"type":7}' + SEP)
        self.assertEqual(viewer.record(), ("close", 1000))

    def test_administration_lists_waits_for_pushes_to_and_closes_peers(self):
        self.assertEqual(self.admin("GET", "/signaling/peers")[1], {"peers": []})
        started = time.monotonic()
        self.assertEqual(self.admin("GET", "/signaling/peers/hub-1?wait_ms=200")[0], 404)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)

        waited = {}

        def wait():
            waited["got"] = self.admin("GET", "/signaling/peers/hub-1?wait_ms=20000")
        waiter = threading.Thread(target=wait)
        waiter.start()
        hub = self.peer("hub-1")
        waiter.join()
        self.assertEqual(waited["got"][:2], (200, {"peerId": "hub-1",
                                                   "account": self.demo["email"],
                                                   "connection": 1}))

        servers = [{"urls": ["turn:127.0.0.1:3478"], "username": "u", "credential": "c"}]
        path = "/signaling/peers/hub-1/webrtc-config"
        self.assertEqual(self.admin("POST", path, {"iceServers": servers})[1], {"sent": 1})
        self.assertEqual(hub.record(), invocation("webRTCConfig", {"iceServers": servers}))
        cases = [
            ("POST", path, {"iceServers": [{"urls": ["stun:198.51.100.1:3478"]}]}, 400),
            ("POST", path, {"iceServers": "none"}, 400),
            ("POST", "/signaling/peers/nobody/webrtc-config", {"iceServers": []}, 404),
            ("DELETE", "/signaling/peers/nobody/connection", None, 404),
            ("GET", "/signaling/peers/hub-1?wait_ms=soon", None, 400),
        ]
        for method, target, body, want in cases:
            with self.subTest(target=target, body=body):
                self.assertEqual(self.admin(method, target, body)[0], want)

        # A second registration of the same ID takes it over; the first stays connected.
        second = self.peer("hub-1")
        viewer = self.peer("viewer-1")
        self.send(viewer, invocation("exchangeSdp", {"targetPeerId": "hub-1", "sdp": OFFER}))
        self.assertEqual(second.record()["target"], "exchangeSdp")
        self.assertEqual(self.admin("GET", "/signaling/peers")[1]["peers"],
                         [{"peerId": "hub-1", "account": self.demo["email"], "connection": 2},
                          {"peerId": "viewer-1", "account": self.demo["email"],
                           "connection": 3}])

        self.assertEqual(self.admin("DELETE", "/signaling/peers/hub-1/connection")[1],
                         {"closed": 1})
        self.assertEqual(second.record(), ("close", 1000))
        self.eventually(lambda: True if [p["peerId"] for p in self.admin(
            "GET", "/signaling/peers")[1]["peers"]] == ["viewer-1"] else None)
        self.send(viewer, invocation("exchangeSdp", {"targetPeerId": "hub-1", "sdp": OFFER}))
        self.assertEqual(viewer.record(), invocation("error", "peer hub-1 is not connected"))
        # The first connection is open but no longer the peer.
        hub.send('{"type":6}' + SEP)
        connections = self.admin("GET", "/signaling/connections")[1]["connections"]
        self.assertEqual([c["open"] for c in connections], [True, False, True])
