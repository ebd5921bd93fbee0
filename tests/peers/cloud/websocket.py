"""The server side of WebSocket connections (RFC 6455) upgraded from a request of http11.

    reply = websocket.accept(req, session)   # a 101 Reply, or a 400/426 one
    ...
    def session(ws):                          # on the connection's thread, once upgraded
        while (message := ws.receive(stop_event)) is not None:
            ws.send_text(message.decode())

A Connection reads on the thread of its session; send_text and close may be called from any
thread. Every use of the socket holds one lock, so reads and writes never overlap on a TLS
socket: the reader waits for data outside the lock and lets writers in meanwhile.
"""

import base64
import hashlib
import select
import socket
import struct
import threading

from .http11 import Reply, json_reply

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_MESSAGE = 16 << 20
POLL_SECONDS = 0.1  # how long the reader waits for data at a time
WRITE_TIMEOUT = 10.0

OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def _tokens(req, name):
    return {t.strip().lower() for t in (req.header(name) or "").split(",")}


def accept(req, session):
    """The reply to an opening handshake: 101 handing the connection to session(Connection),
    426 for a WebSocket version other than 13, 400 for a request that is no upgrade."""
    if req.method != "GET" or "websocket" not in _tokens(req, "Upgrade") or \
            "upgrade" not in _tokens(req, "Connection"):
        return json_reply(400, {"error": "not a WebSocket upgrade"})
    if (req.header("Sec-WebSocket-Version") or "").strip() != "13":
        return json_reply(426, {"error": "WebSocket version 13 only"},
                          [("Sec-WebSocket-Version", "13")])
    key = (req.header("Sec-WebSocket-Key") or "").strip()
    try:
        valid_key = len(base64.b64decode(key, validate=True)) == 16
    except ValueError:
        valid_key = False
    if not valid_key:
        return json_reply(400, {"error": "bad Sec-WebSocket-Key"})
    digest = hashlib.sha1((key + GUID).encode("ascii")).digest()
    return Reply(status=101,
                 headers=[("Upgrade", "websocket"), ("Connection", "Upgrade"),
                          ("Sec-WebSocket-Accept", base64.b64encode(digest).decode("ascii"))],
                 upgrade=lambda sock, rfile: session(Connection(sock, rfile)))


class ConnectionClosed(Exception):
    """The peer closed the connection, broke the framing or went away."""


class Connection:
    def __init__(self, sock, rfile):
        self._sock = sock
        self._lock = threading.Lock()
        self._closed = False
        sock.settimeout(POLL_SECONDS)
        # What the request's reader already holds of the stream. The reader is not used after.
        try:
            self._buffer = bytearray(rfile.read1(1 << 16))
        except (TimeoutError, socket.timeout):
            self._buffer = bytearray()

    @property
    def closed(self):
        with self._lock:
            return self._closed

    def send_text(self, text):
        """Sends one text message; raises ConnectionClosed once the connection is closed."""
        self._send(OP_TEXT, text.encode("utf-8"))

    def close(self, code=1000, reason=""):
        """Sends a close frame (once); the session's receive then ends."""
        try:
            self._send(OP_CLOSE, struct.pack("!H", code) + reason.encode("utf-8"))
        except ConnectionClosed:
            pass
        with self._lock:
            self._closed = True

    def _send(self, opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        with self._lock:
            if self._closed:
                raise ConnectionClosed("closed")
            try:
                self._sock.settimeout(WRITE_TIMEOUT)
                self._sock.sendall(head + payload)
            except OSError as e:
                self._closed = True
                raise ConnectionClosed(str(e)) from None
            finally:
                self._sock.settimeout(POLL_SECONDS)

    def _pending(self):
        """Whether TLS holds decrypted bytes not read yet, which select does not see."""
        pending = getattr(self._sock, "pending", None)
        return pending is not None and pending() > 0

    def _take(self, n, stop_event):
        """The next n bytes of the stream."""
        while len(self._buffer) < n:
            if stop_event.is_set():
                raise ConnectionClosed("stopping")
            # Waits outside the lock, so that writers get in meanwhile.
            with self._lock:
                pending = not self._closed and self._pending()
            if not pending and not select.select([self._sock], [], [], POLL_SECONDS)[0]:
                continue
            with self._lock:
                if self._closed:
                    raise ConnectionClosed("closed")
                try:
                    chunk = self._sock.recv(1 << 16)
                except (TimeoutError, socket.timeout):
                    continue
                except OSError as e:
                    self._closed = True
                    raise ConnectionClosed(str(e)) from None
            if not chunk:
                raise ConnectionClosed("end of stream")
            self._buffer += chunk
        data = bytes(self._buffer[:n])
        del self._buffer[:n]
        return data

    def _frame(self, stop_event):
        """(fin, opcode, payload) of the next frame, unmasked."""
        b0, b1 = self._take(2, stop_event)
        if b0 & 0x70:
            raise self._fail(1002, "reserved bits set")
        if not b1 & 0x80:
            raise self._fail(1002, "client frames are masked")
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._take(2, stop_event))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._take(8, stop_event))
        if n > MAX_MESSAGE:
            raise self._fail(1009, "message too big")
        mask = self._take(4, stop_event)
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._take(n, stop_event)))
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def _fail(self, code, reason):
        self.close(code, reason)
        return ConnectionClosed(reason)

    def receive(self, stop_event):
        """The payload of the next text or binary message; None once the peer closed, the
        connection failed or stop_event is set. Pings are answered, pongs dropped."""
        message, kind = bytearray(), None
        try:
            while True:
                fin, opcode, payload = self._frame(stop_event)
                if opcode == OP_PING:
                    self._send(OP_PONG, payload)
                elif opcode == OP_PONG:
                    pass
                elif opcode == OP_CLOSE:
                    self.close(struct.unpack("!H", payload[:2])[0] if len(payload) >= 2
                               else 1000)
                    return None
                elif opcode in (OP_TEXT, OP_BINARY) and kind is None or \
                        opcode == OP_CONTINUATION and kind is not None:
                    kind = kind if opcode == OP_CONTINUATION else opcode
                    message += payload
                    if len(message) > MAX_MESSAGE:
                        raise self._fail(1009, "message too big")
                    if fin:
                        return bytes(message)
                else:
                    raise self._fail(1002, f"unexpected opcode {opcode}")
        except ConnectionClosed:
            with self._lock:
                self._closed = True
            return None
