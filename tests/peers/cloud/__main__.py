"""Entry point: /usr/bin/python3 tests/peers/cloud --state-dir DIR [--core-port N] ...

Run as a folder (the path above) or as a package from tests/peers (python3 -m cloud); either
way the code below imports the package as "cloud".
"""

import os
import sys

if not __package__:
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from cloud.app import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
