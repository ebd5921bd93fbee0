"""Going offline and coming back, and the command line a test starts the camera with."""

import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from onvif.tests.support import CameraTestCase, PASSWORD, USER, request, username_token

PEERS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INFO = "<tds:GetDeviceInformation/>"


class OfflineTest(CameraTestCase):

    def test_offline_refuses_and_drops_connections_then_answers_on_the_same_port(self):
        port = self.camera.http_port
        kept = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        self.addCleanup(kept.close)
        self.assertEqual(self.call(INFO)[0], 200)
        self.assertEqual(self.post("/onvif/device_service",
                                   request(INFO, username_token(USER, PASSWORD)),
                                   conn=kept)[0], 200)

        self.assertEqual(self.admin("POST", "/offline")[0], 204)
        self.assertEqual(json.loads(self.admin("GET", "/state")[1])["online"], False)
        with self.assertRaises(ConnectionRefusedError):
            self.call(INFO)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.post("/onvif/device_service", request(INFO, username_token(USER, PASSWORD)),
                      conn=kept)

        self.assertEqual(self.admin("POST", "/online")[0], 204)
        self.assertEqual(self.camera.http_port, port)
        self.assertEqual(self.call(INFO)[0], 200)

    def test_requests_are_recorded_with_how_they_were_authenticated(self):
        self.call(INFO, how="digest")
        self.call(INFO, password="wrong")
        self.call("<tds:GetSystemDateAndTime/>", how="none")
        got = json.loads(self.admin("GET", "/requests")[1])["requests"]
        self.assertEqual([(r["operation"], r["auth"], r["status"]) for r in got], [
            ("GetDeviceInformation", "none", 401), ("GetDeviceInformation", "digest", 200),
            ("GetDeviceInformation", "ws-security", 400), ("GetSystemDateAndTime", "none", 200)])
        self.assertEqual(self.admin("DELETE", "/requests")[0], 204)
        self.assertEqual(json.loads(self.admin("GET", "/requests")[1])["requests"], [])


class CommandLineTest(unittest.TestCase):

    def test_ready_line_ready_file_profiles_and_clean_stop(self):
        with tempfile.TemporaryDirectory() as tmp:
            ready = os.path.join(tmp, "ready.json")
            proc = subprocess.Popen(
                [sys.executable, os.path.join(PEERS, "onvif_camera.py"), "--ready-file", ready,
                 "--user", USER, "--password", PASSWORD, "--auth", "ws-security",
                 "--model", "XY,1", "--profile",
                 "name=hd,size=1280x720,encoding=H265,uri=rtsp://127.0.0.1:9/a?x=1,y=2,source=3"],
                stdout=subprocess.PIPE, text=True)
            try:
                line = proc.stdout.readline().split()
                with open(ready) as f:
                    info = json.load(f)
                self.assertEqual(line, ["ready", str(info["http_port"])])
                self.assertEqual(info["pid"], proc.pid)
                conn = http.client.HTTPConnection("127.0.0.1", info["http_port"], timeout=20)
                conn.request("POST", "/onvif/media_service", request(
                    "<trt:GetStreamUri><trt:ProfileToken>Profile_1</trt:ProfileToken>"
                    "</trt:GetStreamUri>", username_token(USER, PASSWORD)))
                body = conn.getresponse().read()
                conn.close()
                self.assertIn(b"<tt:Uri>rtsp://127.0.0.1:9/a?x=1,y=2</tt:Uri>", body)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=20), 0)
                proc.stdout.close()
            self.assertFalse(os.path.exists(ready))
