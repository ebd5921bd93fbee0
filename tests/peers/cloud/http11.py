"""HTTP/1.1 on a stream socket: requests read with the bytes as sent, replies written exactly
as given, keep-alive, Content-Length and chunked request bodies.

One Server per port (TLS or plain); each connection runs on a thread of its own and hands
every request to the server's dispatch function, which returns the Reply to send.
"""

import base64
import http
import json
import os
import re
import shutil
import socketserver
import ssl
from dataclasses import dataclass, field

MAX_LINE = 64 * 1024  # request line, header line or chunk-size line
MAX_HEADERS = 256
MAX_BODY = 1 << 30
HANDSHAKE_TIMEOUT = 10.0  # seconds
IDLE_TIMEOUT = 60.0  # a kept-alive connection with nothing to read is closed after this

_HEX = re.compile(rb"[0-9A-Fa-f]+")
_DIGITS = re.compile(r"[0-9]+")
_TOKEN_CHARS = frozenset(b"!#$%&'*+-.^_`|~0123456789"
                         b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


def is_token(text):
    """True for a non-empty RFC 9110 token (a method or a header name)."""
    return bool(text) and all(c in _TOKEN_CHARS for c in text.encode("latin-1", "replace"))


@dataclass
class Request:
    api: str  # the port it came in on: "core", "platform", "update" or "admin"
    method: str
    path: str  # as sent, still percent-encoded
    query: str  # as sent, without "?"; "" when there was none
    version: str  # "HTTP/1.1"
    headers: list  # [(name, value)] in order, names as sent, latin-1 text
    body: bytes = b""

    def header(self, name):
        """The value of the first header called name (ASCII case-insensitive), or None."""
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    def to_json(self):
        return {"api": self.api, "method": self.method, "path": self.path, "query": self.query,
                "headers": [[k, v] for k, v in self.headers],
                "body": base64.b64encode(self.body).decode("ascii")}


@dataclass
class Reply:
    status: int = 200
    reason: str = None  # None: the standard phrase of the status ("" for an unknown one)
    headers: list = field(default_factory=list)  # [(name, value)], sent as given
    body: bytes = b""
    # A file whose bytes are sent in place of body, streamed from disk.
    body_file: str = None
    # False: no Content-Length is added, so the body ends where the connection does (the
    # reply should carry "Connection: close").
    content_length: bool = True
    delay_ms: int = 0  # wait this long before answering
    # With a 101 reply: upgrade(sock, rfile) then owns the connection (the socket and what is
    # buffered of it) until it returns; the connection is closed after.
    upgrade: object = None


def json_reply(status, value, headers=()):
    """A reply with value as its JSON body and Content-Type application/json."""
    return Reply(status=status,
                 headers=[("Content-Type", "application/json")] + list(headers),
                 body=json.dumps(value, separators=(",", ":")).encode("utf-8"))


class ProtocolError(Exception):
    """The peer sent something that is not HTTP/1.1; answered with status, then closed."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _read_line(rfile):
    line = rfile.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise ProtocolError(431 if line else 400, "line too long")
    return line


def _read_exact(rfile, n):
    data = rfile.read(n)
    if len(data) != n:
        raise EOFError("connection closed within a body")
    return data


def _read_chunked(rfile):
    body = bytearray()
    while True:
        line = _read_line(rfile)
        if not line:
            raise EOFError("connection closed within a chunked body")
        size_text = line.split(b";", 1)[0].strip(b" \t\r\n")
        if not _HEX.fullmatch(size_text):
            raise ProtocolError(400, "bad chunk size")
        size = int(size_text, 16)
        if size == 0:
            break
        if len(body) + size > MAX_BODY:
            raise ProtocolError(413, "body too large")
        body += _read_exact(rfile, size)
        if _read_exact(rfile, 2) != b"\r\n":
            raise ProtocolError(400, "chunk not followed by CRLF")
    # Trailer fields, read and dropped.
    for _ in range(MAX_HEADERS + 1):
        line = _read_line(rfile)
        if line in (b"\r\n", b"\n"):
            return bytes(body)
        if not line:
            raise EOFError("connection closed within a trailer")
    raise ProtocolError(431, "too many trailer fields")


def read_request(rfile, wfile, api):
    """The next request on the connection, or None at a clean end of the stream before one."""
    line = _read_line(rfile)
    while line in (b"\r\n", b"\n"):  # empty lines before a request are allowed
        line = _read_line(rfile)
    if not line:
        return None
    parts = line.rstrip(b"\r\n").decode("latin-1").split(" ")
    if len(parts) != 3 or not is_token(parts[0]) or not parts[1] or \
            not parts[2].startswith("HTTP/1."):
        raise ProtocolError(400, "bad request line")
    method, target, version = parts
    path, sep, query = target.partition("?")

    headers = []
    while True:
        line = _read_line(rfile)
        if not line:
            raise EOFError("connection closed within the header")
        if line in (b"\r\n", b"\n"):
            break
        if len(headers) >= MAX_HEADERS:
            raise ProtocolError(431, "too many header fields")
        text = line.rstrip(b"\r\n").decode("latin-1")
        name, colon, value = text.partition(":")
        if not colon or not is_token(name):
            raise ProtocolError(400, "bad header field")
        headers.append((name, value.strip(" \t")))
    req = Request(api=api, method=method, path=path, query=query, version=version,
                  headers=headers)

    if (req.header("Expect") or "").lower() == "100-continue" and version == "HTTP/1.1":
        wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        wfile.flush()
    te = req.header("Transfer-Encoding")
    lengths = {v.strip() for k, v in headers if k.lower() == "content-length"}
    if te is not None:
        if te.split(",")[-1].strip().lower() != "chunked":
            raise ProtocolError(400, "unsupported transfer coding")
        req.body = _read_chunked(rfile)
    elif lengths:
        if len(lengths) != 1 or not _DIGITS.fullmatch(next(iter(lengths))):
            raise ProtocolError(400, "bad Content-Length")
        n = int(next(iter(lengths)))
        if n > MAX_BODY:
            raise ProtocolError(413, "body too large")
        req.body = _read_exact(rfile, n)
    return req


def keeps_alive(req):
    """Whether the connection stays open after answering req, as the client asked."""
    tokens = {t.strip().lower() for t in (req.header("Connection") or "").split(",")}
    if req.version == "HTTP/1.0":
        return "keep-alive" in tokens
    return "close" not in tokens


def write_reply(wfile, req, reply, keep_alive):
    """Writes reply: the status line, the reply's headers as given, a Content-Length unless the
    reply has one (or a Transfer-Encoding) or asks for none, and the body or the bytes of its
    body_file (not for HEAD, 1xx, 204 or 304)."""
    reason = reply.reason
    if reason is None:
        try:
            reason = http.HTTPStatus(reply.status).phrase
        except ValueError:
            reason = ""
    out = [f"HTTP/1.1 {reply.status} {reason}\r\n".encode("latin-1")]
    names = {k.lower() for k, _ in reply.headers}
    for name, value in reply.headers:
        out.append(f"{name}: {value}\r\n".encode("latin-1"))
    bodyless = reply.status < 200 or reply.status in (204, 304)
    if not bodyless and reply.content_length and "content-length" not in names and \
            "transfer-encoding" not in names:
        size = len(reply.body) if reply.body_file is None else os.path.getsize(reply.body_file)
        out.append(f"Content-Length: {size}\r\n".encode("ascii"))
    if not keep_alive and "connection" not in names:
        out.append(b"Connection: close\r\n")
    out.append(b"\r\n")
    sends_body = not bodyless and req.method != "HEAD"
    if sends_body and reply.body_file is None:
        out.append(reply.body)
    wfile.write(b"".join(out))
    if sends_body and reply.body_file is not None:
        with open(reply.body_file, "rb") as f:
            shutil.copyfileobj(f, wfile)
    wfile.flush()


class _Connection(socketserver.BaseRequestHandler):
    """Serves the requests of one connection in turn until either side ends it."""

    def handle(self):
        server = self.server
        sock = self.request
        try:
            if server.tls_context is not None:
                sock.settimeout(HANDSHAKE_TIMEOUT)
                sock = server.tls_context.wrap_socket(sock, server_side=True)
            sock.settimeout(IDLE_TIMEOUT)
            rfile = sock.makefile("rb")
            wfile = sock.makefile("wb")
            try:
                self._serve(sock, rfile, wfile)
            finally:
                rfile.close()
                wfile.close()
        except (OSError, EOFError, ssl.SSLError):
            pass  # the peer went away, stalled or failed the handshake
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _serve(self, sock, rfile, wfile):
        server = self.server
        while not server.stop_event.is_set():
            try:
                req = read_request(rfile, wfile, server.api)
            except ProtocolError as e:
                bad = Request(api=server.api, method="GET", path="", query="",
                              version="HTTP/1.1", headers=[])
                write_reply(wfile, bad, json_reply(e.status, {"error": str(e)}), False)
                return
            if req is None:
                return
            reply = server.dispatch(req)
            if reply.delay_ms > 0 and server.stop_event.wait(reply.delay_ms / 1000.0):
                return  # stopping: the delayed reply is never sent
            keep = keeps_alive(req) and "close" not in {
                v.strip().lower() for k, v in reply.headers if k.lower() == "connection"}
            write_reply(wfile, req, reply, keep)
            if reply.upgrade is not None and reply.status == 101:
                reply.upgrade(sock, rfile)
                return
            if not keep:
                return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """A threaded HTTP/1.1 server on 127.0.0.1:port (0: a free port), TLS when tls_context is
    given. dispatch(Request) -> Reply runs on the connection's thread."""

    daemon_threads = True  # a stalled connection does not hold up the exit
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, api, port, dispatch, stop_event, tls_context=None):
        self.api = api
        self.dispatch = dispatch
        self.stop_event = stop_event
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", port), _Connection)

    @property
    def port(self):
        return self.server_address[1]


def server_tls_context(cert_file, key_file):
    """A server context for TLS 1.2 and later with the given certificate chain and key."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert_file, key_file)
    return ctx
