"""The signalling hub: the WebSocket through which viewers and hubs that registered under a peer
ID pass each other WebRTC offers, answers and ICE candidates.

Core API:

    GET /api/hub/connect   bearer (the Authorization header, or the query parameter
                           "access_token" from a browser); a WebSocket upgrade (401 before it
                           for an unknown or expired access token)

The session speaks the JSON hub protocol (hub_protocol.py: records ended by 0x1E, the handshake
{"protocol":"json","version":1} answered with {}, a ping every 15 s). Invocations (type 1):

    registerClient        ["<peer ID>"]: the connection is that peer from now on (a later
                          registration of the same ID, on any connection, takes it over)
    exchangeSdp           [{"targetPeerId","channelId"?,"sdp":{"sdp","type"}}]: delivered to the
                          connection registered as targetPeerId as
                          {"type":1,"target":"exchangeSdp","arguments":[{"sdp",
                          "channelId" (as sent, null when absent),"sourcePeerId"}]}
    exchangeIceCandidate  likewise with "iceCandidate" ({"candidate","sdpMLineIndex","sdpMid"})

A relay reaches only peers of the sender's account. What cannot be done (no registration yet, an
unknown or closed target, a bad argument, an unknown target name) is answered with the
invocation {"type":1,"target":"error","arguments":["<why>"]}; an invocation that carried an
"invocationId" also gets its completion {"type":3,"invocationId"} (with "error" when refused).
Pings (type 6) are ignored; a close record (type 7) ends the session. Every record a connection
sends is kept, as its text.

Administration API (errors are {"error":"..."}; {peer_id} is percent-encoded):

    GET    /signaling/peers                    {"peers":[{"peerId","account","connection"}]}:
                                               the peers registered on an open connection
    GET    /signaling/peers/{peer_id}[?wait_ms=N]
                                               that peer, once registered (waiting up to N ms,
                                               at most 60 s); 404 when it is not
    POST   /signaling/peers/{peer_id}/webrtc-config {"iceServers":[IceServer]}
                                               -> {"sent":1}: the peer got {"type":1,"target":
                                               "webRTCConfig","arguments":[{"iceServers"}]};
                                               addresses on 127.0.0.1 or localhost only (400)
    DELETE /signaling/peers/{peer_id}/connection
                                               {"closed":1}: its connection is closed
    GET    /signaling/connections              {"connections":[{"id","account","peerId","open",
                                               "records":[text]}]}: every connection since the
                                               start, oldest first ("peerId" null until it
                                               registered)
"""

import threading
import time
import urllib.parse

from .. import hub_protocol, websocket
from ..http11 import json_reply
from .accounts import admin_route, ice_servers, json_object

MAX_WAIT_MS = 60_000
RELAYS = {"exchangeSdp": "sdp", "exchangeIceCandidate": "iceCandidate"}


class _Refused(Exception):
    """An invocation the hub cannot carry out; its text goes back to the sender."""


class _Connection:
    """One signalling connection: its account, the peer ID it registered and what it sent."""

    def __init__(self, connection_id, account, ws):
        self.id = connection_id
        self.account = account
        self.ws = ws
        self.peer_id = None  # guarded by the module's lock, as are the records
        self.records = []

    @property
    def open(self):
        return not self.ws.closed


def _first_argument(record):
    arguments = record.get("arguments")
    if not isinstance(arguments, list) or not arguments:
        raise _Refused("missing arguments")
    return arguments[0]


def register(cloud):
    accounts = cloud.accounts
    lock = threading.Condition()
    connections = []  # every connection since the start, oldest first; guarded by lock
    peers = {}  # peer ID -> the _Connection that registered it last; guarded by lock

    def registered(peer_id, account=None):
        """The open connection registered as peer_id (of account, when given), or None."""
        with lock:
            conn = peers.get(peer_id)
        if conn is None or not conn.open or (account is not None and conn.account is not account):
            return None
        return conn

    def register_client(conn, record):
        peer_id = _first_argument(record)
        if not isinstance(peer_id, str) or not peer_id:
            raise _Refused("registerClient takes a peer ID")
        with lock:
            if conn.peer_id is not None and peers.get(conn.peer_id) is conn:
                del peers[conn.peer_id]
            conn.peer_id = peer_id
            peers[peer_id] = conn
            lock.notify_all()

    def relay(conn, record, member):
        argument = _first_argument(record)
        if not isinstance(argument, dict) or not isinstance(argument.get("targetPeerId"), str) \
                or not isinstance(argument.get(member), dict):
            raise _Refused(f"{record['target']} takes {{\"targetPeerId\",\"{member}\"}}")
        channel_id = argument.get("channelId")
        if channel_id is not None and not isinstance(channel_id, str):
            raise _Refused("channelId must be a text")
        with lock:
            source = conn.peer_id
        if source is None:
            raise _Refused("registerClient first")
        target_id = argument["targetPeerId"]
        target = registered(target_id, conn.account)
        if target is None:
            raise _Refused(f"peer {target_id} is not connected")
        try:
            target.ws.send_text(hub_protocol.invocation(record["target"], [
                {member: argument[member], "channelId": channel_id, "sourcePeerId": source}]))
        except websocket.ConnectionClosed:
            raise _Refused(f"peer {target_id} is not connected") from None

    def answer(conn, record):
        if not isinstance(record, dict):
            return True
        kind = record.get("type")
        if kind == hub_protocol.TYPE_CLOSE:
            return False
        if kind != hub_protocol.TYPE_INVOCATION:
            return True
        target = record.get("target")
        error = None
        try:
            if target == "registerClient":
                register_client(conn, record)
            elif target in RELAYS:
                relay(conn, record, RELAYS[target])
            else:
                raise _Refused(f"unknown target {target!r}")
        except _Refused as e:
            error = str(e)
            conn.ws.send_text(hub_protocol.invocation("error", [error]))
        invocation_id = record.get("invocationId")
        if isinstance(invocation_id, str):
            completion = {"type": hub_protocol.TYPE_COMPLETION, "invocationId": invocation_id}
            if error is not None:
                completion["error"] = error
            conn.ws.send_text(hub_protocol.encode(completion))
        return True

    def session(account, ws):
        with lock:
            conn = _Connection(len(connections) + 1, account, ws)
            connections.append(conn)

        def keep(text):
            with lock:
                conn.records.append(text)

        try:
            hub_protocol.serve(ws, cloud.stop_event, lambda record, text: answer(conn, record),
                               keep)
        finally:
            with lock:
                if conn.peer_id is not None and peers.get(conn.peer_id) is conn:
                    del peers[conn.peer_id]
                lock.notify_all()

    def connect(req, params, account):
        return websocket.accept(req, lambda ws: session(account, ws))

    cloud.routes.add("core", "GET", "/api/hub/connect",
                     accounts.authenticated(connect, query_token=True))

    def peer_view(conn):
        return {"peerId": conn.peer_id, "account": conn.account.email, "connection": conn.id}

    def list_peers(req, params):
        with lock:
            listed = sorted((c for c in peers.values() if c.open), key=lambda c: c.id)
            return json_reply(200, {"peers": [peer_view(c) for c in listed]})

    def get_peer(req, params):
        query = urllib.parse.parse_qs(req.query)
        try:
            wait_ms = min(int(query.get("wait_ms", ["0"])[-1]), MAX_WAIT_MS)
        except ValueError:
            return json_reply(400, {"error": "wait_ms must be a number"})
        deadline = time.monotonic() + max(wait_ms, 0) / 1000.0
        peer_id = params["peer_id"]
        with lock:
            while (conn := registered(peer_id)) is None and not cloud.stop_event.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                lock.wait(min(left, 0.2))  # a connection that closes without notice too
            if conn is None:
                return json_reply(404, {"error": f"peer {peer_id} is not registered"})
            return json_reply(200, peer_view(conn))

    def on_peer(handler):
        return admin_route(lambda params: registered(params["peer_id"]),
                           lambda params: f"peer {params['peer_id']} is not registered", handler)

    def push_config(req, conn):
        servers = ice_servers(json_object(req))
        try:
            conn.ws.send_text(hub_protocol.invocation("webRTCConfig", [{"iceServers": servers}]))
        except websocket.ConnectionClosed:
            return json_reply(404, {"error": f"peer {conn.peer_id} is not connected"})
        return json_reply(200, {"sent": 1})

    def close_peer(req, conn):
        conn.ws.close(1000, "closed by the administration")
        return json_reply(200, {"closed": 1})

    def list_connections(req, params):
        with lock:
            listed = [peer_view(c) | {"id": c.id, "open": c.open, "records": list(c.records)}
                      for c in connections]
        for c in listed:
            del c["connection"]
        return json_reply(200, {"connections": listed})

    admin = [
        ("GET", "/signaling/peers", list_peers),
        ("GET", "/signaling/peers/{peer_id}", get_peer),
        ("POST", "/signaling/peers/{peer_id}/webrtc-config", on_peer(push_config)),
        ("DELETE", "/signaling/peers/{peer_id}/connection", on_peer(close_peer)),
        ("GET", "/signaling/connections", list_connections),
    ]
    for method, path, handler in admin:
        cloud.routes.add("admin", method, path, handler)
