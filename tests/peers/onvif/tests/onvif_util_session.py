"""Run inside a fresh network namespace by test_onvif_util.py (python3 -m
onvif.tests.onvif_util_session SHIM COMMANDS): brings up its loopback, makes sure no other
interface is there, starts a camera and runs Debian's onvif-util against 127.0.0.1 with the
shim that turns its discovery probe into a unicast datagram to the camera. Prints
{"output","requests"} as JSON; exits 3 when the namespace has more than loopback."""

import json
import os
import subprocess
import sys

from onvif.app import Camera
from onvif.tests.support import IDENTITY, PASSWORD, PROFILES, USER


def main(shim, commands):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    if [line.split(":")[1].strip() for line in links] != ["lo"]:
        print("the namespace has interfaces other than lo", file=sys.stderr)
        return 3
    camera = Camera(PROFILES, USER, PASSWORD, "ws-security", IDENTITY, name="Util Camera")
    camera.start()
    try:
        run = subprocess.run(["onvif-util", "-u", USER, "-p", PASSWORD, "127.0.0.1"],
                             input=commands + "\nquit\n", text=True, capture_output=True,
                             timeout=60, env=dict(os.environ, LD_PRELOAD=shim,
                                                  PROBE_PORT=str(camera.discovery.port)))
        requests = camera._requests
    finally:
        camera.stop()
    print(json.dumps({"output": run.stdout + run.stderr, "requests": requests,
                      "probes": camera.discovery.probes}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
