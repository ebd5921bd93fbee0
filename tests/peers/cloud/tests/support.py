"""The fixture of the stand-in's tests: a Cloud on free ports in a temporary state folder."""

import ssl
import tempfile
import unittest

from cloud.app import Cloud


class CloudTestCase(unittest.TestCase):
    """Starts self.cloud before each test and stops it after; self.tls trusts its CA."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="cloud_test.")
        self.cloud = Cloud(self._dir.name, 0, 0, 0)
        self.cloud.start()
        self.addCleanup(self._dir.cleanup)
        self.addCleanup(self.cloud.stop)
        self.tls = ssl.create_default_context(cafile=self.cloud.ca_file)
