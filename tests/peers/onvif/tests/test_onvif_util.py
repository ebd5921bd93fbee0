"""The stand-in as Debian's onvif-util sees it. onvif-util finds even a camera given by address
with a discovery probe to the multicast group, so it runs here only in a network namespace of
its own that holds nothing but loopback, with a shim (probe_to_loopback.c) that sends that probe
to the camera's discovery port on 127.0.0.1 instead: no packet leaves loopback, none is
multicast. Skips when onvif-util, a C compiler or such a namespace is not at hand."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from onvif.tests.support import IDENTITY, PROFILES

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.dirname(os.path.dirname(HERE))


class OnvifUtilTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for tool in ("onvif-util", "cc", "unshare", "ip"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed")
        if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("cannot make a network namespace (unshare -rn)")
        cls._dir = tempfile.TemporaryDirectory(prefix="onvif_util.")
        cls.shim = os.path.join(cls._dir.name, "probe_to_loopback.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", cls.shim,
                        os.path.join(HERE, "probe_to_loopback.c"), "-ldl"], check=True)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def session(self, commands):
        run = subprocess.run(
            ["unshare", "-rn", "/usr/bin/python3", "-m", "onvif.tests.onvif_util_session",
             self.shim, "\n".join(commands)], cwd=PEERS, capture_output=True, text=True,
            timeout=120, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def test_onvif_util_finds_the_camera_and_reads_it(self):
        got = self.session(["get capabilities", "get profiles", "get rtsp", "get time"])
        out = got["output"]
        self.assertGreaterEqual(got["probes"], 1)
        self.assertIn("successfully connected to host", out)
        self.assertIn(f"serial: {IDENTITY.serial}", out)
        for p in PROFILES:
            self.assertIn(p.token, out)
        self.assertIn(PROFILES[0].uri, out)
        self.assertIn("Timezone:    UTC0", out)
        self.assertNotIn("NotAuthorized", out)
        ops = {(r["operation"], r["status"]) for r in got["requests"]}
        self.assertIn(("GetDeviceInformation", 200), ops)
        self.assertIn(("GetStreamUri", 200), ops)
        self.assertEqual([r for r in got["requests"] if r["auth"] == "ws-security"
                          and r["status"] != 200], [])
