"""The two ways a client proves the camera's password: a WS-Security UsernameToken with a
password digest in the SOAP header, and HTTP Digest authentication (MD5, qop=auth).

Authenticator.check(req, header) -> Verdict says whether a request may be served and, when
not, how the camera refuses it: a SOAP fault ter:NotAuthorized with HTTP 400, or HTTP 401 with
a fresh Digest challenge. The mode is "ws-security", "digest" or "either" (whichever the
client brings; a client that brings neither is challenged for Digest).
"""

import base64
import binascii
import datetime
import hashlib
import hmac
import re
import secrets
import threading
import time
from dataclasses import dataclass

from . import soap

MODES = ("ws-security", "digest", "either")
PASSWORD_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/"
                   "oasis-200401-wss-username-token-profile-1.0#PasswordDigest")
REALM = "onvif-camera"
NONCE_LIFETIME = 300.0  # seconds a Digest nonce may be used; after that the answer is stale


@dataclass
class Verdict:
    ok: bool
    how: str  # "ws-security", "digest" or "none"
    refusal: str = ""  # when not ok: "fault" (400 ter:NotAuthorized) or "challenge" (401)
    why: str = ""
    stale: bool = False  # the challenge follows a nonce that expired


def _b64(value):
    try:
        return base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        return None


def parse_created(value):
    """A wsu:Created time (xsd:dateTime with a zone) as a Unix time, or None."""
    try:
        when = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    except ValueError:
        return None
    if when.tzinfo is None:
        return None
    return when.timestamp()


def password_digest(nonce, created, password):
    """Base64 of SHA-1 over the nonce bytes, the Created text and the password."""
    raw = hashlib.sha1(nonce + created.encode("utf-8") + password.encode("utf-8")).digest()
    return base64.b64encode(raw).decode("ascii")


_DIGEST_PARAM = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^\s,]*)\s*(,|$)')


def parse_digest(value):
    """The parameters of an "Authorization: Digest ..." value, or None for another scheme."""
    scheme, _, rest = (value or "").strip().partition(" ")
    if scheme.lower() != "digest":
        return None
    params, pos = {}, 0
    rest = rest.strip()
    while pos < len(rest):
        m = _DIGEST_PARAM.match(rest, pos)
        if not m or m.end() == pos:
            return None
        quoted = m.group(3)
        params[m.group(1).lower()] = (re.sub(r"\\(.)", r"\1", quoted) if quoted is not None
                                      else m.group(2))
        pos = m.end()
    return params


def _md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def digest_response(user, password, realm, method, uri, nonce, nc, cnonce, qop="auth"):
    """The Digest "response" for MD5 with qop=auth."""
    ha1 = _md5(f"{user}:{realm}:{password}")
    ha2 = _md5(f"{method}:{uri}")
    return _md5(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")


class Authenticator:
    def __init__(self, user, password, mode="either", max_skew=300.0, now=time.time):
        if mode not in MODES:
            raise ValueError(f"auth mode must be one of {MODES}")
        self.user = user
        self.password = password
        self.mode = mode
        self.max_skew = max_skew
        self._now = now
        self._lock = threading.Lock()
        self._digest_nonces = {}  # nonce -> [issued at, highest nc seen]
        self.opaque = secrets.token_hex(16)

    def challenge(self, stale=False):
        """The WWW-Authenticate value of a 401, with a nonce of its own."""
        nonce = secrets.token_hex(16)
        with self._lock:
            self._digest_nonces[nonce] = [self._now(), 0]
        return (f'Digest realm="{REALM}", qop="auth", algorithm=MD5, nonce="{nonce}", '
                f'opaque="{self.opaque}", stale={"true" if stale else "false"}')

    def check(self, req, header):
        token = soap.find(header, "Security", "UsernameToken")
        digest = parse_digest(req.header("Authorization"))
        if self.mode in ("digest", "either") and digest is not None:
            ok, why, stale = self._check_digest(req, digest)
            if ok or self.mode == "digest":
                return Verdict(ok, "digest", "" if ok else "challenge", why, stale)
        if self.mode in ("ws-security", "either") and token is not None:
            ok, why = self._check_token(token)
            if ok or digest is None:
                return Verdict(ok, "ws-security", "" if ok else "fault", why)
        if self.mode == "ws-security":
            return Verdict(False, "none", "fault", "no UsernameToken")
        if digest is not None:  # "either", both brought and both wrong
            return Verdict(False, "digest", "challenge", "wrong credentials")
        return Verdict(False, "none", "challenge", "no credentials")

    def _check_token(self, token):
        user = soap.text(token, "Username")
        password = soap.find(token, "Password")
        nonce = _b64(soap.text(token, "Nonce"))
        created = soap.text(token, "Created")
        if password is None or password.get("Type", PASSWORD_DIGEST) != PASSWORD_DIGEST:
            return False, "the password is not a digest"
        if not nonce:
            return False, "no nonce"
        when = parse_created(created)
        now = self._now()
        if when is None or abs(now - when) > self.max_skew:
            return False, "Created is missing or out of the time window"
        expected = password_digest(nonce, created, self.password)
        if not (hmac.compare_digest(user.encode(), self.user.encode()) and
                hmac.compare_digest((password.text or "").strip().encode(), expected.encode())):
            return False, "wrong user name or password"
        # A token may come again: clients send one nonce and Created with several requests,
        # and cameras take them.
        return True, ""

    def _check_digest(self, req, p):
        if p.get("username") != self.user or p.get("realm") != REALM:
            return False, "wrong user name or realm", False
        if p.get("algorithm", "MD5").upper() != "MD5" or p.get("qop") != "auth":
            return False, "not MD5 with qop=auth", False
        target = req.path + (f"?{req.query}" if req.query else "")
        if p.get("uri") != target:
            return False, "uri is not the request's", False
        nonce, nc_text, cnonce = p.get("nonce", ""), p.get("nc", ""), p.get("cnonce", "")
        if not re.fullmatch(r"[0-9a-fA-F]{8}", nc_text) or not cnonce:
            return False, "bad nc or cnonce", False
        expected = digest_response(self.user, self.password, REALM, req.method, p["uri"], nonce,
                                   nc_text, cnonce)
        if not hmac.compare_digest(p.get("response", "").encode(), expected.encode()):
            return False, "wrong response", False
        with self._lock:
            issued = self._digest_nonces.get(nonce)
            if issued is None:
                return False, "nonce not issued", False
            if self._now() - issued[0] > NONCE_LIFETIME:
                del self._digest_nonces[nonce]
                return False, "nonce expired", True
            nc = int(nc_text, 16)
            if nc <= issued[1]:
                return False, "nc used before", False
            issued[1] = nc
        return True, "", False
