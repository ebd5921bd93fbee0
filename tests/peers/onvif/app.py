"""The running camera: its discovery responder, its SOAP services over HTTP, the
administration port through which tests take it offline and back, ready.json, and main()."""

import argparse
import json
import os
import re
import signal
import socket
import sys
import threading
import time
import uuid

from cloud.app import _port  # the command-line port type the peers share
from cloud.http11 import Reply, Server, json_reply

from . import services, soap
from .auth import MODES, Authenticator
from .discovery import Responder, scope_list
from .services import Fault, Identity, Profile, Settings

LOOPBACK = "127.0.0.1"
_PROFILE_KEYS = ("name", "size", "encoding", "uri", "snapshot", "source", "token", "fps")
_PROFILE_SPLIT = re.compile(r",(?=(?:%s)=)" % "|".join(_PROFILE_KEYS))


def parse_profile(text, index):
    """A Profile from "name=main,size=1920x1080,encoding=H264,uri=rtsp://...[,snapshot=URL]
    [,source=1][,token=T][,fps=25]". Raises ValueError."""
    fields = {}
    for part in _PROFILE_SPLIT.split(text):
        key, eq, value = part.partition("=")
        if not eq or key not in _PROFILE_KEYS:
            raise ValueError(f"profile field {part!r} is not one of {', '.join(_PROFILE_KEYS)}")
        fields[key] = value
    size = re.fullmatch(r"(\d+)x(\d+)", fields.get("size", "640x480"))
    if not size or "uri" not in fields:
        raise ValueError(f"profile {text!r} needs uri= and a size WIDTHxHEIGHT")
    return Profile(name=fields.get("name", f"Profile {index}"), width=int(size.group(1)),
                   height=int(size.group(2)), encoding=fields.get("encoding", "H264"),
                   uri=fields["uri"], snapshot=fields.get("snapshot", ""),
                   source=fields.get("source", "1"),
                   token=fields.get("token", f"Profile_{index}"),
                   fps=int(fields.get("fps", "25")))


class Camera:
    """The camera on 127.0.0.1: SOAP services on http_port, discovery on discovery_port (None:
    no discovery) and the administration API on admin_port (0: a free port each)."""

    def __init__(self, profiles, user="admin", password="admin", auth_mode="either",
                 identity=None, http_port=0, discovery_port=0, admin_port=0, hello_port=None,
                 urn=None, name="Test Camera", location="", mac="", extra_scopes=(),
                 max_skew=300.0):
        profiles = list(profiles)
        for i, p in enumerate(profiles):
            p.token = p.token or f"Profile_{i + 1}"
        self.settings = Settings(identity=identity or Identity(), profiles=profiles)
        self.auth = Authenticator(user, password, auth_mode, max_skew)
        self.urn = urn or f"urn:uuid:{uuid.uuid4()}"
        self.scopes = scope_list(name, location, self.settings.identity.hardware, mac,
                                 extra_scopes)
        self.online = True
        self._lock = threading.Lock()  # the request record
        self._switch = threading.Lock()  # going offline and coming back
        self._requests = []
        self._http = None
        self._http_thread = None
        self._placeholder = None  # holds the HTTP port while offline
        self._servers = []
        self.http_port = http_port
        self._listen_http()
        self.settings.base = (f"http://{LOOPBACK}" +
                              ("" if self.http_port == 80 else f":{self.http_port}"))
        self.discovery = (Responder(self, discovery_port, hello_port)
                          if discovery_port is not None else None)
        self.admin_stop = threading.Event()
        self.admin = Server("admin", admin_port, self._admin, self.admin_stop)

    def xaddrs(self):
        return [self.settings.xaddr("device")]

    # Serving.

    def _listen_http(self):
        stop = threading.Event()
        self._http = Server("soap", self.http_port, self._soap, stop)
        self.http_port = self._http.port
        self._http_thread = threading.Thread(target=self._http.serve_forever,
                                             name="serve-soap", daemon=True)

    def _close_http(self):
        self._http.stop_event.set()
        self._http.shutdown()
        self._http.server_close()
        self._http_thread.join()
        # The port stays ours while offline: bound without listening, it refuses connections,
        # and no other program on the machine can take it before the camera comes back.
        self._placeholder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._placeholder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._placeholder.bind((LOOPBACK, self.http_port))

    def _reopen_http(self):
        """Listens again on the port the placeholder held (a moment's retry, as the kernel may
        still be letting go of the old listener)."""
        self._placeholder.close()
        self._placeholder = None
        for attempt in range(50):
            try:
                self._listen_http()
                return
            except OSError:
                if attempt == 49:
                    raise
                time.sleep(0.05)

    def start(self):
        self._http_thread.start()
        self._admin_thread = threading.Thread(target=self.admin.serve_forever,
                                              name="serve-admin", daemon=True)
        self._admin_thread.start()
        if self.discovery:
            self.discovery.start()
            self.discovery.announce(hello=True)

    def stop(self):
        self.go_offline()
        if self._placeholder is not None:
            self._placeholder.close()
        if self.discovery:
            self.discovery.stop()
        self.admin_stop.set()
        self.admin.shutdown()
        self.admin.server_close()

    def go_offline(self):
        """Stops answering: the HTTP port refuses connections, open ones are dropped at their
        next request, probes go unanswered; a Bye is sent."""
        with self._switch:
            if not self.online:
                return
            self.online = False
            self._close_http()
        if self.discovery:
            self.discovery.announce(hello=False)

    def come_back(self):
        """Answers again on the same ports; a Hello is sent."""
        with self._switch:
            if self.online:
                return
            self._reopen_http()
            self._http_thread.start()
            self.online = True
        if self.discovery:
            self.discovery.announce(hello=True)

    # The SOAP services.

    def _record(self, service, operation, how, status):
        with self._lock:
            self._requests.append({"service": service, "operation": operation, "auth": how,
                                   "status": status})

    def _soap(self, req):
        if not self.online:
            raise ConnectionAbortedError("the camera is offline")
        service = next((k for k, v in services.PATHS.items() if v == req.path), None)
        if service is None:
            return Reply(status=404, headers=[("Content-Type", "text/plain")],
                         body=b"no such service\n")
        if req.method != "POST":
            return Reply(status=405, headers=[("Allow", "POST")])
        try:
            header, body = soap.parse(req.body)
        except soap.BadEnvelope as e:
            return self._fault(service, "", "none", Fault("Sender", ["WellFormed"], str(e)))
        op = next(iter(body), None)
        name = soap.local(op.tag) if op is not None else ""
        handler = services.OPERATIONS[service].get(name)
        if handler is None:
            return self._fault(service, name, "none", Fault(
                "Receiver", ["ActionNotSupported"], f"{name or 'nothing'} is not offered here"))
        how = "none"
        if name not in services.PRE_AUTH:
            verdict = self.auth.check(req, header)
            how = verdict.how
            if not verdict.ok:
                return self._refuse(service, name, verdict)
        try:
            out = handler(self.settings, op)
        except Fault as f:
            return self._fault(service, name, how, f)
        self._record(service, name, how, 200)
        return Reply(status=200, headers=[("Content-Type", soap.CONTENT_TYPE)],
                     body=soap.envelope(out))

    def _fault(self, service, name, how, f, status=None, headers=()):
        status = status or (400 if f.code == "Sender" else 500)
        self._record(service, name, how, status)
        return Reply(status=status, headers=[("Content-Type", soap.CONTENT_TYPE)] +
                     list(headers), body=soap.fault(f.code, f.subcodes, f.reason))

    def _refuse(self, service, name, verdict):
        f = Fault("Sender", ["NotAuthorized"], "Sender not Authorized")
        if verdict.refusal == "fault":
            return self._fault(service, name, verdict.how, f)
        return self._fault(service, name, verdict.how, f, 401,
                           [("WWW-Authenticate", self.auth.challenge(verdict.stale))])

    # The administration API.

    def _admin(self, req):
        route = (req.method, req.path)
        if route == ("GET", "/health"):
            return json_reply(200, {"ok": True})
        if route == ("GET", "/state"):
            return json_reply(200, {"online": self.online,
                                    "probes": self.discovery.probes if self.discovery else 0})
        if route == ("POST", "/offline"):
            self.go_offline()
            return Reply(status=204)
        if route == ("POST", "/online"):
            self.come_back()
            return Reply(status=204)
        if route == ("GET", "/requests"):
            with self._lock:
                return json_reply(200, {"requests": list(self._requests)})
        if route == ("DELETE", "/requests"):
            with self._lock:
                self._requests.clear()
            return Reply(status=204)
        return json_reply(404, {"error": "no such administration route"})

    def ready_info(self):
        return {"http_port": self.http_port,
                "discovery_port": self.discovery.port if self.discovery else None,
                "admin_port": self.admin.port, "urn": self.urn, "xaddr": self.xaddrs()[0],
                "pid": os.getpid()}


def write_ready(path, info):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, path)


def main(argv):
    p = argparse.ArgumentParser(prog="onvif_camera.py", description=__doc__)
    p.add_argument("--http-port", type=_port, default=0)
    p.add_argument("--discovery-port", type=_port, default=0)
    p.add_argument("--no-discovery", action="store_true")
    p.add_argument("--admin-port", type=_port, default=0)
    p.add_argument("--hello-port", type=_port, help="send Hello and Bye to 127.0.0.1:PORT")
    p.add_argument("--ready-file", help="where to write ready.json once serving")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="admin")
    p.add_argument("--auth", choices=MODES, default="either")
    p.add_argument("--max-clock-skew", type=float, default=300.0,
                   help="seconds a UsernameToken's Created may be off (default 300)")
    p.add_argument("--profile", action="append", default=[],
                   help="name=N,size=WxH,encoding=E,uri=RTSP-URI[,snapshot=URL][,source=S]"
                        "[,token=T][,fps=F]; repeatable")
    defaults = Identity()
    for field in ("manufacturer", "model", "firmware", "serial", "hardware"):
        p.add_argument(f"--{field}" if field != "hardware" else "--hardware-id", dest=field,
                       default=getattr(defaults, field))
    p.add_argument("--urn", help="the endpoint address (default: a random urn:uuid)")
    p.add_argument("--name", default="Test Camera")
    p.add_argument("--location", default="")
    p.add_argument("--mac", default="")
    p.add_argument("--scope", action="append", default=[], help="one more scope URI")
    a = p.parse_args(argv)
    try:
        profiles = [parse_profile(t, i + 1) for i, t in enumerate(a.profile)] or \
            [parse_profile("name=main,size=640x480,encoding=H264,"
                           "uri=rtsp://127.0.0.1:8554/stream", 1)]
    except ValueError as e:
        p.error(str(e))

    stop = threading.Event()
    for signo in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signo, lambda *_: stop.set())
    try:
        camera = Camera(profiles, a.user, a.password, a.auth,
                        Identity(a.manufacturer, a.model, a.firmware, a.serial, a.hardware),
                        a.http_port, None if a.no_discovery else a.discovery_port,
                        a.admin_port, a.hello_port, a.urn, a.name, a.location, a.mac, a.scope,
                        a.max_clock_skew)
    except OSError as e:
        print(f"onvif camera: {e}", file=sys.stderr, flush=True)
        return 1
    camera.start()
    if a.ready_file:
        write_ready(a.ready_file, camera.ready_info())
    print(f"ready {camera.http_port}", flush=True)
    print(f"onvif camera: {camera.xaddrs()[0]}, discovery "
          f"{camera.discovery.port if camera.discovery else 'off'}, admin "
          f"http://{LOOPBACK}:{camera.admin.port}", file=sys.stderr, flush=True)
    while not stop.wait(0.5):
        pass
    camera.stop()
    if a.ready_file:
        try:
            os.remove(a.ready_file)
        except FileNotFoundError:
            pass
    return 0
