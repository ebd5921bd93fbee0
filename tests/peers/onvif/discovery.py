"""The camera's WS-Discovery side, on 127.0.0.1 only: a UDP socket that answers each Probe with
a ProbeMatch sent by unicast to the prober, and Hello and Bye messages sent to a loopback port
a test names.

The socket never joins a multicast group, and send() refuses every address but 127.0.0.1:
nothing this stand-in does reaches beyond this machine.
"""

import socket
import threading
import urllib.parse
import uuid

from . import soap
from .soap import esc

DISCOVERY = soap.NS["d"]
ACTION_PROBE = DISCOVERY + "/Probe"
ACTION_PROBE_MATCHES = DISCOVERY + "/ProbeMatches"
ACTION_HELLO = DISCOVERY + "/Hello"
ACTION_BYE = DISCOVERY + "/Bye"
ANONYMOUS = soap.NS["a"] + "/role/anonymous"
WELL_KNOWN_TO = "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
# What the camera is, by local name: probes differ in the namespace they give "Device".
TYPES = ("NetworkVideoTransmitter", "Device")
TYPES_TEXT = "dn:NetworkVideoTransmitter tds:Device"
LOOPBACK = "127.0.0.1"
MAX_DATAGRAM = 65535


def scope_list(name="", location="", hardware="", mac="", extra=()):
    """The camera's scope URIs: its kind, profile, and the given name, place, hardware and MAC
    (each percent-encoded), then the extra ones as given."""
    base = "onvif://www.onvif.org/"
    out = [base + "type/video_encoder", base + "type/Network_Video_Transmitter",
           base + "Profile/Streaming"]
    for key, value in (("name", name), ("location", location), ("hardware", hardware),
                       ("MAC", mac)):
        if value:
            out.append(f"{base}{key}/{urllib.parse.quote(value, safe='')}")
    return out + list(extra)


def _types_match(wanted):
    """Whether a Probe's Types (QNames) ask for nothing or for something the camera is."""
    names = [t.rpartition(":")[2] for t in wanted.split()]
    return not names or any(n in TYPES for n in names)


def _scopes_match(wanted, scopes):
    """Whether each scope a Probe asks for is one of the camera's or a leading path of one
    (the default rule of matching)."""
    def covers(have, want):
        h, w = have.rstrip("/"), want.rstrip("/")
        return h.lower().startswith(w.lower()) and (len(h) == len(w) or h[len(w)] == "/")

    return all(any(covers(s, w) for s in scopes) for w in wanted.split())


class Responder:
    """The discovery socket on 127.0.0.1:port (0: a free port) and its reader thread.

    camera gives what the messages say: camera.urn, camera.scopes, camera.xaddrs() and
    camera.online (probes are dropped unaswered while it is false)."""

    def __init__(self, camera, port=0, hello_port=None):
        self._camera = camera
        self.hello_port = hello_port
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((LOOPBACK, port))
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._instance = 1
        self._number = 0
        self.probes = 0  # probes answered
        self._thread = threading.Thread(target=self._run, name="discovery", daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()

    def send(self, data, addr):
        """Sends one datagram to addr, which must be on 127.0.0.1 (otherwise it is dropped)."""
        if addr[0] != LOOPBACK:
            return False
        try:
            self._sock.sendto(data, (LOOPBACK, addr[1]))
        except OSError:
            return False
        return True

    def announce(self, hello):
        """Sends a Hello (or a Bye) to 127.0.0.1:hello_port, when a port was given."""
        if self.hello_port:
            self.send(self._message(ACTION_HELLO if hello else ACTION_BYE, WELL_KNOWN_TO, "",
                                    "Hello" if hello else "Bye"), (LOOPBACK, self.hello_port))

    def _app_sequence(self):
        with self._lock:
            self._number += 1
            return (f'<d:AppSequence InstanceId="{self._instance}" '
                    f'MessageNumber="{self._number}"/>')

    def _endpoint(self, full):
        cam = self._camera
        out = (f"<a:EndpointReference><a:Address>{esc(cam.urn)}</a:Address>"
               "</a:EndpointReference>")
        if full:
            out += (f"<d:Types>{TYPES_TEXT}</d:Types>"
                    f"<d:Scopes>{esc(' '.join(cam.scopes))}</d:Scopes>"
                    f"<d:XAddrs>{esc(' '.join(cam.xaddrs()))}</d:XAddrs>")
        return out + "<d:MetadataVersion>1</d:MetadataVersion>"

    def _message(self, action, to, relates_to, body_name):
        relates = f"<a:RelatesTo>{esc(relates_to)}</a:RelatesTo>" if relates_to else ""
        header = (f"<a:MessageID>urn:uuid:{uuid.uuid4()}</a:MessageID>{relates}"
                  f"<a:To>{esc(to)}</a:To><a:Action>{action}</a:Action>"
                  f"{self._app_sequence()}")
        if body_name == "ProbeMatches":
            body = (f"<d:ProbeMatches><d:ProbeMatch>{self._endpoint(True)}</d:ProbeMatch>"
                    "</d:ProbeMatches>")
        else:
            body = f"<d:{body_name}>{self._endpoint(body_name == 'Hello')}</d:{body_name}>"
        return soap.envelope(body, header, prefixes=["s", "a", "d", "dn", "tds"])

    def answer(self, data):
        """The ProbeMatches datagram answering data, or None when data is no Probe that the
        camera matches."""
        try:
            header, body = soap.parse(data)
        except soap.BadEnvelope:
            return None
        probe = soap.child(body, "Probe")
        if probe is None or soap.text(header, "Action") not in ("", ACTION_PROBE):
            return None
        if not _types_match(soap.text(probe, "Types")) or \
                not _scopes_match(soap.text(probe, "Scopes"), self._camera.scopes):
            return None
        reply_to = soap.text(header, "ReplyTo", "Address") or ANONYMOUS
        return self._message(ACTION_PROBE_MATCHES, reply_to, soap.text(header, "MessageID"),
                             "ProbeMatches")

    def _run(self):
        while not self._stop.is_set():
            try:
                data, addr = self._sock.recvfrom(MAX_DATAGRAM)
            except socket.timeout:
                continue
            except OSError:
                return
            if not self._camera.online:
                continue
            reply = self.answer(data)
            if reply is not None and self.send(reply, addr):
                with self._lock:
                    self.probes += 1
