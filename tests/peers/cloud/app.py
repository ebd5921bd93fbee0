"""The running stand-in: its servers, the shared record, script and routes, and main()."""

import argparse
import importlib
import json
import os
import signal
import sys
import threading

from . import certs
from .admin import Admin
from .http11 import Server, json_reply, server_tls_context
from .modules import MODULES
from .recorder import Recorder
from .routes import Routes
from .script import Script
from .state import State, StateError

READY_FILE = "ready.json"


class Cloud:
    """The servers on the core, platform, update and administration ports and the state they
    share. Requests on the HTTPS ports are recorded, then answered by the script, else by a module's
    route, else with 404. The modules' state is kept in the state folder (see state.py): loaded
    at start, and written again after the modules change it."""

    def __init__(self, state_dir, core_port=9990, platform_port=9980, admin_port=9989,
                 options=None, update_port=0):
        self.state_dir = os.path.abspath(state_dir)
        # What the modules read of the command line (e.g. "demo_password"), and what they add
        # to ready.json and print on standard output once the stand-in serves.
        self.options = dict(options or {})
        self.ready_info = {}
        self.notices = []
        self.stop_event = threading.Event()
        self.recorder = Recorder()
        self.script = Script()
        self.routes = Routes()
        self.state = State(self.state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        self._remove_ready()
        self.ca_file, cert_file, key_file = certs.ensure(self.state_dir)
        tls = server_tls_context(cert_file, key_file)
        for name in MODULES:
            importlib.import_module(f"{__package__}.modules.{name}").register(self)
        self.state.load()
        self._servers = []
        try:
            self.core = self._listen(Server("core", core_port, self.dispatch, self.stop_event,
                                            tls))
            self.platform = self._listen(Server("platform", platform_port, self.dispatch,
                                                self.stop_event, tls))
            self.update = self._listen(Server("update", update_port, self.dispatch,
                                              self.stop_event, tls))
            self.admin = self._listen(Server("admin", admin_port, Admin(self).dispatch,
                                             self.stop_event))
        except BaseException:
            self._close()
            raise
        self._threads = []

    def _listen(self, server):
        self._servers.append(server)
        return server

    def dispatch(self, req):
        self.recorder.add(req)
        reply = self.script.take(req)
        if reply is not None:
            return reply
        reply = self.routes.answer(req)
        if reply is not None:
            return reply
        return json_reply(404, {"errorCode": 404, "errorMessage": "no route"})

    def start(self):
        """Serves on threads of its own and writes ready.json."""
        self.state.start()
        for server in self._servers:
            t = threading.Thread(target=server.serve_forever, name=f"serve-{server.api}",
                                 daemon=True)
            t.start()
            self._threads.append(t)
        self._write_ready()

    def stop(self):
        """Stops serving: delayed replies are dropped, listening sockets closed, the state
        written."""
        self.stop_event.set()
        # shutdown() waits for the server's next poll: wait for all of them at once.
        stoppers = [threading.Thread(target=s.shutdown) for s in self._servers]
        for t in stoppers:
            t.start()
        for t in stoppers + self._threads:
            t.join()
        self._close()
        self.state.close()
        self._remove_ready()

    def _close(self):
        for server in self._servers:
            server.server_close()

    def _write_ready(self):
        info = dict(self.ready_info)
        info |= {"core_port": self.core.port, "platform_port": self.platform.port,
                "admin_port": self.admin.port, "update_port": self.update.port, "ca": self.ca_file,
                 "pid": os.getpid()}
        path = os.path.join(self.state_dir, READY_FILE)
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(tmp, "w") as f:
            json.dump(info, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)

    def _remove_ready(self):
        try:
            os.remove(os.path.join(self.state_dir, READY_FILE))
        except FileNotFoundError:
            pass


def _port(text):
    port = int(text)
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port {text} out of range")
    return port


def main(argv):
    p = argparse.ArgumentParser(prog="cloud", description=__doc__)
    p.add_argument("--state-dir", required=True)
    p.add_argument("--core-port", type=_port, default=9990)
    p.add_argument("--platform-port", type=_port, default=9980)
    p.add_argument("--admin-port", type=_port, default=9989)
    p.add_argument("--update-port", type=_port, default=9970)
    p.add_argument("--demo-email", help="the demo account's e-mail address")
    p.add_argument("--demo-password", help="the demo account's password (default: random)")
    p.add_argument("--ingest-port", type=_port,
                   help="the port of the RTSP ingest on 127.0.0.1 that created streams name")
    a = p.parse_args(argv)
    options = {k: v for k, v in (("demo_email", a.demo_email),
                                 ("demo_password", a.demo_password),
                                 ("ingest_port", a.ingest_port)) if v is not None}

    stop = threading.Event()
    for signo in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signo, lambda *_: stop.set())
    try:
        cloud = Cloud(a.state_dir, a.core_port, a.platform_port, a.admin_port, options,
                      a.update_port)
    except (OSError, certs.CertError, StateError) as e:
        print(f"cloud stand-in: {e}", file=sys.stderr, flush=True)
        return 1
    cloud.start()
    print(f"cloud stand-in: core https://localhost:{cloud.core.port}, platform "
          f"https://localhost:{cloud.platform.port}, update "
          f"https://127.0.0.1:{cloud.update.port}, admin http://127.0.0.1:{cloud.admin.port}",
          file=sys.stderr, flush=True)
    for line in cloud.notices:
        print(f"cloud stand-in: {line}", flush=True)
    while not stop.wait(1.0):
        pass
    cloud.stop()
    return 0
