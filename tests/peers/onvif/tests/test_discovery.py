"""The WS-Discovery side: probes answered by unicast with RelatesTo the probe's MessageID,
Hello and Bye to the port a test names, and silence while the camera is offline."""

import socket
import uuid
import xml.etree.ElementTree as ET

from onvif.tests.support import NS, CameraTestCase, loopback_udp, probe


class DiscoveryTest(CameraTestCase):

    def setUp(self):
        self.hello = loopback_udp()
        self.addCleanup(self.hello.close)
        super().setUp()
        self.sock = loopback_udp()
        self.addCleanup(self.sock.close)

    def camera_options(self):
        return {"hello_port": self.hello.getsockname()[1], "name": "Front Door",
                "mac": "00:11:22:33:44:55"}

    def exchange(self, data, timeout=3.0):
        """The root of the answer to data, or None when none comes within timeout."""
        self.sock.settimeout(timeout)
        self.sock.sendto(data, ("127.0.0.1", self.camera.discovery.port))
        try:
            reply, addr = self.sock.recvfrom(65535)
        except socket.timeout:
            return None
        self.assertEqual(addr, ("127.0.0.1", self.camera.discovery.port))
        return ET.fromstring(reply)

    def test_probes_answered_with_a_match_relating_to_them(self):
        cases = [("dn:NetworkVideoTransmitter", True), ("dn:Device", True), ("", True),
                 ("dn:NetworkVideoDisplay", False),
                 ("dn:NetworkVideoTransmitter\n\tdn:Device", True)]
        for types, answered in cases:
            with self.subTest(types=types):
                message_id = f"urn:uuid:{uuid.uuid4()}"
                root = self.exchange(probe(message_id, types), 3.0 if answered else 0.5)
                if not answered:
                    self.assertIsNone(root)
                    continue
                self.assertIsNotNone(root)
                self.assertEqual(root.findtext("s:Header/a:RelatesTo", namespaces=NS),
                                 message_id)
                self.assertEqual(root.findtext("s:Header/a:Action", namespaces=NS),
                                 NS["d"] + "/ProbeMatches")
                match = root.find("s:Body/d:ProbeMatches/d:ProbeMatch", NS)
                self.assertEqual(match.findtext("a:EndpointReference/a:Address",
                                                namespaces=NS), self.camera.urn)
                self.assertEqual(match.findtext("d:XAddrs", namespaces=NS),
                                 f"http://127.0.0.1:{self.camera.http_port}"
                                 "/onvif/device_service")
                self.assertIn("NetworkVideoTransmitter", match.findtext("d:Types",
                                                                        namespaces=NS))
                scopes = match.findtext("d:Scopes", namespaces=NS).split(" ")
                self.assertIn("onvif://www.onvif.org/name/Front%20Door", scopes)
                self.assertIn("onvif://www.onvif.org/MAC/00%3A11%3A22%3A33%3A44%3A55", scopes)

    def test_probes_with_scopes_match_by_leading_path(self):
        cases = [("onvif://www.onvif.org/name", True),
                 ("onvif://www.onvif.org/name/Front%20Door", True),
                 ("onvif://www.onvif.org/name/Front", False),
                 ("onvif://www.onvif.org/location/attic", False)]
        for scopes, answered in cases:
            with self.subTest(scopes=scopes):
                root = self.exchange(probe(f"urn:uuid:{uuid.uuid4()}", scopes=scopes),
                                     3.0 if answered else 0.5)
                self.assertEqual(root is not None, answered)

    def test_what_is_no_probe_goes_unanswered(self):
        for data in (b"", b"<not-closed", b"<a/>",
                     probe("urn:uuid:1").replace(b"d:Probe>", b"d:Resolve>")):
            with self.subTest(data=data[:40]):
                self.assertIsNone(self.exchange(data, 0.3))
        self.assertIsNotNone(self.exchange(probe("urn:uuid:2")))  # still reading

    def test_hello_at_start_bye_offline_hello_back_and_silence_between(self):
        def announcement():
            reply, addr = self.hello.recvfrom(65535)
            root = ET.fromstring(reply)
            self.assertEqual(root.findtext("s:Header/a:To", namespaces=NS),
                             "urn:schemas-xmlsoap-org:ws:2005:04:discovery")
            body = root.find("s:Body", NS)[0]
            self.assertEqual(body.findtext("a:EndpointReference/a:Address", namespaces=NS),
                             self.camera.urn)
            return body.tag.rpartition("}")[2]

        self.assertEqual(announcement(), "Hello")
        self.assertEqual(self.admin("POST", "/offline")[0], 204)
        self.assertEqual(announcement(), "Bye")
        self.assertIsNone(self.exchange(probe("urn:uuid:3"), 0.5))
        self.assertEqual(self.admin("POST", "/online")[0], 204)
        self.assertEqual(announcement(), "Hello")
        self.assertIsNotNone(self.exchange(probe("urn:uuid:4")))

    def test_nothing_is_sent_beyond_loopback(self):
        self.assertFalse(self.camera.discovery.send(b"x", ("239.255.255.250", 3702)))
        self.assertFalse(self.camera.discovery.send(b"x", ("10.0.0.1", 3702)))
