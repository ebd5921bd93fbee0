"""The fixtures of the camera stand-in's tests: a Camera on free loopback ports, SOAP calls to
it, and the client side of both authentications, computed here from their definitions."""

import base64
import datetime
import hashlib
import http.client
import os
import re
import socket
import unittest
import xml.etree.ElementTree as ET

from onvif.app import Camera
from onvif.services import Identity, Profile

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "d": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tr2": "http://www.onvif.org/ver20/media/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "ter": "http://www.onvif.org/ver10/error",
}
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST_TYPE = ("http://docs.oasis-open.org/wss/2004/01/"
               "oasis-200401-wss-username-token-profile-1.0#PasswordDigest")
TEXT_TYPE = ("http://docs.oasis-open.org/wss/2004/01/"
             "oasis-200401-wss-username-token-profile-1.0#PasswordText")

USER, PASSWORD = "operator", "s3cret pass"
PROFILES = [
    Profile("main", 1920, 1080, "H264", "rtsp://127.0.0.1:8554/main", source="1",
            token="Profile_1", snapshot="http://127.0.0.1:8554/snap.jpg"),
    Profile("sub", 640, 360, "H265", "rtsp://127.0.0.1:8554/sub", source="1", token="Profile_2"),
    Profile("second", 1280, 720, "H264", "rtsp://127.0.0.1:8555/cam2", source="2",
            token="Profile_3"),
]
IDENTITY = Identity("Acme Optics", "AO-42", "4.2.1", "SN-777", "HW-9")


def created_now(offset_s=0.0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_s)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def username_token(user, password, created=None, nonce=None, kind=DIGEST_TYPE, send_nonce=True):
    """A wsse:Security header holding a UsernameToken with a password digest: base64 of
    SHA-1 over nonce, Created and password (the nonce left out unless send_nonce)."""
    nonce = nonce or os.urandom(16)
    created = created or created_now()
    secret = (base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode())
                               .digest()).decode() if kind == DIGEST_TYPE else password)
    return (f'<wsse:Security xmlns:wsse="{WSSE}" xmlns:wsu="{WSU}" s:mustUnderstand="1">'
            f"<wsse:UsernameToken><wsse:Username>{user}</wsse:Username>"
            f'<wsse:Password Type="{kind}">{secret}</wsse:Password>'
            + (f"<wsse:Nonce>{base64.b64encode(nonce).decode()}</wsse:Nonce>" if send_nonce
               else "") +
            f"<wsu:Created>{created}</wsu:Created></wsse:UsernameToken></wsse:Security>")


def request(body, header=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="{NS["s"]}" '
            f'xmlns:tds="{NS["tds"]}" xmlns:trt="{NS["trt"]}" xmlns:tr2="{NS["tr2"]}" '
            f'xmlns:tt="{NS["tt"]}"><s:Header>{header}</s:Header><s:Body>{body}</s:Body>'
            "</s:Envelope>").encode()


def challenge_params(value):
    assert value.startswith("Digest "), value
    return {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:])}


def digest_header(user, password, method, uri, challenge, nc=1, cnonce="0a4f113b"):
    """The Authorization value answering a Digest challenge (MD5, qop=auth)."""
    def md5(t):
        return hashlib.md5(t.encode()).hexdigest()
    c = challenge_params(challenge)
    ha1 = md5(f"{user}:{c['realm']}:{password}")
    ha2 = md5(f"{method}:{uri}")
    ncs = f"{nc:08x}"
    response = md5(f"{ha1}:{c['nonce']}:{ncs}:{cnonce}:auth:{ha2}")
    return (f'Digest username="{user}", realm="{c["realm"]}", nonce="{c["nonce"]}", '
            f'uri="{uri}", algorithm=MD5, qop=auth, nc={ncs}, cnonce="{cnonce}", '
            f'response="{response}", opaque="{c.get("opaque", "")}"')


class CameraTestCase(unittest.TestCase):
    """Starts self.camera before each test (options from camera_options()) and stops it
    after."""

    auth_mode = "either"

    def camera_options(self):
        return {}

    def setUp(self):
        options = dict(profiles=PROFILES, user=USER, password=PASSWORD,
                       auth_mode=self.auth_mode, identity=IDENTITY)
        options.update(self.camera_options())
        self.camera = Camera(**options)
        self.camera.start()
        self.addCleanup(self.camera.stop)

    def post(self, path, body, headers=None, conn=None):
        """(status, reply headers, body bytes) of one POST to the camera's HTTP port."""
        own = conn is None
        conn = conn or http.client.HTTPConnection("127.0.0.1", self.camera.http_port,
                                                  timeout=20)
        try:
            conn.request("POST", path, body=body, headers={
                "Content-Type": "application/soap+xml; charset=utf-8", **(headers or {})})
            res = conn.getresponse()
            return res.status, res, res.read()
        finally:
            if own:
                conn.close()

    def call(self, op_xml, path="/onvif/device_service", how="ws-security", password=PASSWORD):
        """(status, parsed body element) of one operation, authenticated as how says
        ("ws-security", "digest" or "none")."""
        header = username_token(USER, password) if how == "ws-security" else ""
        body = request(op_xml, header)
        status, res, raw = self.post(path, body)
        if how == "digest" and status == 401:
            auth = digest_header(USER, password, "POST", path, res.getheader("WWW-Authenticate"))
            status, res, raw = self.post(path, body, {"Authorization": auth})
        root = ET.fromstring(raw)
        return status, root.find("s:Body", NS)

    def fault_subcodes(self, body):
        return [e.text for e in body.iter(f"{{{NS['s']}}}Value")]

    def admin(self, method, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.camera.admin.port, timeout=20)
        try:
            conn.request(method, path)
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()


def probe(message_id, types="dn:NetworkVideoTransmitter", scopes=""):
    """A Probe datagram as a hub sends it."""
    scope_xml = f"<d:Scopes>{scopes}</d:Scopes>" if scopes else ""
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<s:Envelope xmlns:s="{NS["s"]}" '
            f'xmlns:a="{NS["a"]}" xmlns:d="{NS["d"]}" '
            'xmlns:dn="http://www.onvif.org/ver10/network/wsdl">\n\t<s:Header>'
            f'<a:Action s:mustUnderstand="1">{NS["d"]}/Probe</a:Action>'
            f"<a:MessageID>{message_id}</a:MessageID><a:ReplyTo><a:Address>"
            f"{NS['a']}/role/anonymous</a:Address></a:ReplyTo>"
            '<a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
            f"</s:Header>\n\t<s:Body><d:Probe><d:Types>{types}</d:Types>{scope_xml}</d:Probe>"
            "</s:Body></s:Envelope>").encode()


def loopback_udp(timeout=3.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(timeout)
    return sock
