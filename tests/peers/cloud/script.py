"""Scripted replies: what tests tell the stand-in to answer, ahead of any module's route.

A scripted reply (JSON, as POSTed to the administration API's /script):

    {"method": "GET", "path": "/api/hubs", "query": "page=2", "api": "core",
     "status": 503, "reason": "Busy", "headers": [["Retry-After", "1"]],
     "body": "text" | "body_base64": "AAE=", "delay_ms": 0, "times": 1}

"path" is required and compared with the path as sent (still percent-encoded); "method"
defaults to GET. "query", when given, must equal the raw query as sent (without "?"); without
it any query matches. "api" ("core", "platform" or "update") limits the reply to one port. "times" is how
many requests the reply answers (default 1); null keeps it until the script is cleared.
No header is added to the reply but Content-Length (and Connection: close when the connection
ends).

When several replies match, those of the latest POST win; within one POSTed list the first
one left wins, so a list scripts a sequence of answers.
"""

import base64
import binascii
import threading

from .http11 import Reply, is_token
from .routes import APIS

_FIELDS = {"method", "path", "query", "api", "status", "reason", "headers", "body",
           "body_base64", "delay_ms", "times"}


class ScriptError(ValueError):
    """A scripted reply that cannot be used; its text says why."""


class _Entry:
    def __init__(self, spec, batch, index):
        unknown = set(spec) - _FIELDS
        if unknown:
            raise ScriptError(f"unknown fields {sorted(unknown)}")
        self.method = _text(spec, "method", "GET")
        if not is_token(self.method):
            raise ScriptError("method must be a token")
        self.path = _text(spec, "path", None)
        if self.path is None or not self.path.startswith("/"):
            raise ScriptError("path must start with /")
        self.query = _text(spec, "query", None)
        self.api = _text(spec, "api", None)
        if self.api is not None and self.api not in APIS:
            raise ScriptError(f"api must be one of {list(APIS)}")
        status = spec.get("status", 200)
        if not _is_int(status) or not 200 <= status <= 999:
            raise ScriptError("status must be an integer from 200 to 999")
        reason = _text(spec, "reason", None)
        if reason is not None and not _is_field_text(reason):
            raise ScriptError("reason must be one line of Latin-1 text")
        headers = spec.get("headers", [])
        if not isinstance(headers, list) or not all(_is_header(h) for h in headers):
            raise ScriptError(
                "headers must be a list of [name, value] pairs, values one line of Latin-1 text")
        if "body" in spec and "body_base64" in spec:
            raise ScriptError("give body or body_base64, not both")
        if "body_base64" in spec:
            try:
                body = base64.b64decode(_text(spec, "body_base64", ""), validate=True)
            except binascii.Error:
                raise ScriptError("body_base64 is not base64") from None
        else:
            body = _text(spec, "body", "").encode("utf-8")
        delay_ms = spec.get("delay_ms", 0)
        if not _is_int(delay_ms) or delay_ms < 0:
            raise ScriptError("delay_ms must be a non-negative integer")
        self.times = spec.get("times", 1)
        if self.times is not None and (not _is_int(self.times) or self.times < 1):
            raise ScriptError("times must be a positive integer or null")
        self.reply = Reply(status=status, reason=reason, headers=[tuple(h) for h in headers],
                           body=body, delay_ms=delay_ms)
        self.order = (-batch, index)

    def matches(self, req):
        return (self.method == req.method and self.path == req.path and
                (self.query is None or self.query == req.query) and
                (self.api is None or self.api == req.api))


def _text(spec, name, default):
    value = spec.get(name, default)
    if value is not default and not isinstance(value, str):
        raise ScriptError(f"{name} must be a string")
    return value


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_field_text(text):
    """Text that goes on the wire as one line, one byte a character."""
    return "\r" not in text and "\n" not in text and "\0" not in text and \
        all(ord(c) <= 0xFF for c in text)


def _is_header(h):
    return (isinstance(h, list) and len(h) == 2 and all(isinstance(x, str) for x in h) and
            is_token(h[0]) and _is_field_text(h[1]))


class Script:
    """Thread-safe: the administration API adds and clears, connections take replies."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []
        self._batches = 0

    def add(self, specs):
        """Adds one reply (a dict) or a list of them; all or none. Returns how many."""
        if isinstance(specs, dict):
            specs = [specs]
        if not isinstance(specs, list) or not all(isinstance(s, dict) for s in specs):
            raise ScriptError("expected a reply object or a list of them")
        with self._lock:
            self._batches += 1
            entries = [_Entry(s, self._batches, i) for i, s in enumerate(specs)]
            self._entries.extend(entries)
            self._entries.sort(key=lambda e: e.order)
        return len(entries)

    def clear(self):
        with self._lock:
            self._entries.clear()

    def take(self, req):
        """The reply scripted for req, counting one use of it, or None."""
        with self._lock:
            for i, entry in enumerate(self._entries):
                if entry.matches(req):
                    if entry.times is not None:
                        entry.times -= 1
                        if entry.times == 0:
                            del self._entries[i]
                    return entry.reply
        return None
