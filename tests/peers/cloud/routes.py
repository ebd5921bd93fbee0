"""Routes that the stateful modules of the stand-in register (see modules/__init__.py).

A pattern is a path whose segments are literal or "{name}"; a "{name}" segment matches one
non-empty segment of the request path and is handed to the handler percent-decoded:

    routes.add("core", "GET", "/api/hubs/{hub_id}", get_hub)
    def get_hub(req, params): return json_reply(200, {"id": params["hub_id"]})

A module may also add routes to the administration API (api "admin"), through which tests
read and change its state; they are looked at after the administration API's own routes.

Handlers run on the connection's thread, so a module guards its own state.
"""

import sys
import threading
import traceback
import urllib.parse

from .http11 import json_reply

APIS = ("core", "platform", "update")  # the HTTPS ports, which the script and the record know
ROUTE_APIS = APIS + ("admin",)


class Routes:
    def __init__(self):
        self._lock = threading.Lock()
        self._routes = []  # (api, method, segments, handler), in registration order

    def add(self, api, method, pattern, handler):
        """Registers handler(req, params) -> Reply for method and pattern on api."""
        if api not in ROUTE_APIS:
            raise ValueError(f"unknown api {api!r}")
        if not pattern.startswith("/"):
            raise ValueError(f"pattern {pattern!r} does not start with /")
        with self._lock:
            self._routes.append((api, method, pattern.split("/")[1:], handler))

    def find(self, req):
        """(handler, params) of the first route matching req, or None."""
        segments = req.path.split("/")[1:]
        with self._lock:
            routes = list(self._routes)
        for api, method, pattern, handler in routes:
            if api != req.api or method != req.method or len(pattern) != len(segments):
                continue
            params = {}
            for want, got in zip(pattern, segments):
                if want.startswith("{") and want.endswith("}"):
                    if not got:
                        break
                    params[want[1:-1]] = urllib.parse.unquote(got)
                elif want != got:
                    break
            else:
                return handler, params
        return None

    def answer(self, req):
        """The reply of the route matching req, or None when none does. A handler that raises
        is answered with 500 and its traceback goes to standard error."""
        found = self.find(req)
        if found is None:
            return None
        handler, params = found
        try:
            return handler(req, params)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            return json_reply(500, {"errorCode": 500, "errorMessage": "route failed"})
