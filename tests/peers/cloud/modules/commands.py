"""The command channel: the WebSocket through which the cloud tells an account's hubs what to do
("Sync", "Logout", "DeleteAccount", ...), and over which the hubs send their motion alerts.

Core API:

    GET /api/hub/commands   bearer; a WebSocket upgrade (401 before it for an unknown or
                            expired access token, 400 for a request that is no upgrade)

Framing: every record is a JSON object followed by the byte 0x1E; a message may carry several.
The hub opens with the handshake {"protocol":"json","version":1}, answered with {} (or with
{"error":"..."} and a close when the first record is anything else). An invocation of the hub
(type 1) with an "invocationId" is answered with the completion {"type":3,"invocationId":...}.
The stand-in pings (type 6) every 15 s (hub_protocol.py). Every record a hub sends is kept, as
its text.

Administration API ({email} percent-encoded; errors are {"error":"..."}):

    POST   /accounts/{email}/commands   {"target","arguments"?} -> 200 {"sent":N}: the
                                        invocation {"type":1,"target","arguments"} went to the
                                        account's N open connections; 409 when none is open
    GET    /accounts/{email}/commands   {"connected":N,"connections":[{"id","open","records":
                                        [text, ...]}]}: every connection of the account since
                                        the start, oldest first, with the records it sent
    DELETE /accounts/{email}/commands/connections
                                        {"closed":N}: closes the account's open connections
"""

import threading

from .. import hub_protocol, websocket
from ..http11 import json_reply
from .accounts import BodyError, admin_account_route, json_object


class _Channel:
    """One hub connection of an account: its WebSocket and the records it sent."""

    def __init__(self, channel_id, ws):
        self.id = channel_id
        self.ws = ws
        self.records = []  # texts, guarded by the module's lock

    @property
    def open(self):
        return not self.ws.closed


def register(cloud):
    accounts = cloud.accounts
    lock = threading.Lock()
    channels = {}  # the account's e-mail -> [_Channel], oldest first; guarded by lock
    next_id = [0]

    def of(account):
        return channels.setdefault(account.email, [])

    def session(account, ws):
        with lock:
            next_id[0] += 1
            channel = _Channel(next_id[0], ws)
            of(account).append(channel)

        def keep(text):
            with lock:
                channel.records.append(text)

        def answer(record, text):
            if isinstance(record, dict) and record.get("type") == hub_protocol.TYPE_INVOCATION \
                    and isinstance(record.get("invocationId"), str):
                ws.send_text(hub_protocol.encode({"type": hub_protocol.TYPE_COMPLETION,
                                                  "invocationId": record["invocationId"]}))

        hub_protocol.serve(ws, cloud.stop_event, answer, keep)

    def connect(req, params, account):
        return websocket.accept(req, lambda ws: session(account, ws))

    cloud.routes.add("core", "GET", "/api/hub/commands", accounts.authenticated(connect))

    def send(req, account):
        body = json_object(req, ("target",))
        arguments = body.get("arguments", [])
        if not isinstance(arguments, list):
            raise BodyError("arguments must be a list")
        text = hub_protocol.invocation(body["target"], arguments)
        with lock:
            open_channels = [c for c in of(account) if c.open]
        sent = 0
        for channel in open_channels:
            try:
                channel.ws.send_text(text)
                sent += 1
            except websocket.ConnectionClosed:
                pass
        if sent == 0:
            return json_reply(409, {"error": f"no hub of {account.email} is connected"})
        return json_reply(200, {"sent": sent})

    def listing(req, account):
        with lock:
            listed = [{"id": c.id, "open": c.open, "records": list(c.records)}
                      for c in of(account)]
        return json_reply(200, {"connected": sum(c["open"] for c in listed),
                                "connections": listed})

    def close_all(req, account):
        with lock:
            open_channels = [c for c in of(account) if c.open]
        for channel in open_channels:
            channel.ws.close(1000, "closed by the administration")
        return json_reply(200, {"closed": len(open_channels)})

    admin = [
        ("POST", "/accounts/{email}/commands", send),
        ("GET", "/accounts/{email}/commands", listing),
        ("DELETE", "/accounts/{email}/commands/connections", close_all),
    ]
    for method, path, handler in admin:
        cloud.routes.add("admin", method, path, admin_account_route(accounts, handler))
