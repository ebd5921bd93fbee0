"""The record of every request that reached the core, platform and update ports, in arrival order."""

import threading


class Recorder:
    """Thread-safe: connections add, the administration API reads and clears."""

    def __init__(self):
        self._lock = threading.Lock()
        self._requests = []

    def add(self, req):
        with self._lock:
            self._requests.append(req)

    def list(self, api=None):
        """The recorded requests, oldest first; only those of one API when api is given."""
        with self._lock:
            return [r for r in self._requests if api is None or r.api == api]

    def clear(self):
        with self._lock:
            self._requests.clear()
