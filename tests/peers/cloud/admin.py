"""The administration API (plain HTTP on 127.0.0.1) through which tests drive the stand-in.

    GET    /health              {"ok":true}
    GET    /requests[?api=A]    {"requests":[recorded request, ...]}, oldest first
    DELETE /requests            204; forgets the recorded requests
    POST   /script              one scripted reply or a list of them (see script.py);
                                {"scripted":N}, or 400 {"error":"..."} adding none
    DELETE /script              204; drops every scripted reply not yet used up

Stateful modules add routes of their own (see modules/).

A recorded request: {"api","method","path","query","headers":[[name,value],...],"body"}, with
the path and query as sent and the body in base64. Errors are {"error":"..."}.
"""

import json
import urllib.parse

from .http11 import Reply, json_reply
from .routes import APIS
from .script import ScriptError


def _error(status, message):
    return json_reply(status, {"error": message})


class Admin:
    def __init__(self, cloud):
        self._cloud = cloud

    def dispatch(self, req):
        route = (req.method, req.path)
        if route == ("GET", "/health"):
            return json_reply(200, {"ok": True})
        if route == ("GET", "/requests"):
            return self._requests(req)
        if route == ("DELETE", "/requests"):
            self._cloud.recorder.clear()
            return Reply(status=204)
        if route == ("POST", "/script"):
            return self._script(req)
        if route == ("DELETE", "/script"):
            self._cloud.script.clear()
            return Reply(status=204)
        reply = self._cloud.routes.answer(req)
        if reply is not None:
            return reply
        return _error(404, "no such administration route")

    def _requests(self, req):
        params = urllib.parse.parse_qs(req.query, keep_blank_values=True)
        api = params.get("api", [None])[-1]
        if api is not None and api not in APIS:
            return _error(400, f"api must be one of {list(APIS)}")
        return json_reply(200, {"requests": [r.to_json() for r in
                                             self._cloud.recorder.list(api)]})

    def _script(self, req):
        try:
            specs = json.loads(req.body.decode("utf-8"))
            n = self._cloud.script.add(specs)
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            return _error(400, f"body is not JSON: {e}")
        except ScriptError as e:
            return _error(400, str(e))
        return json_reply(200, {"scripted": n})
