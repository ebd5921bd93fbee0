"""An ONVIF camera stand-in for tests, on 127.0.0.1 only (see onvif/README.md):

    /usr/bin/python3 tests/peers/onvif_camera.py [--http-port N] [--discovery-port N]
        [--admin-port N] [--hello-port N] [--ready-file PATH] [--user U --password P]
        [--auth ws-security|digest|either] [--profile name=...,size=WxH,encoding=E,uri=...]...
        [--manufacturer M] [--model M] [--firmware F] [--serial S] [--hardware-id H]

Prints "ready <http port>" once every port listens and stops cleanly on SIGTERM or SIGINT.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from onvif.app import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
