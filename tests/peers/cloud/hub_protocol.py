"""The JSON hub protocol that the command channel and the signalling hub speak over a WebSocket.

Every record is a JSON object followed by the byte 0x1E; a message may carry several. The
client opens with the handshake {"protocol":"json","version":1}, answered with {} (or with
{"error":"..."} and a close when its first record is anything else). Records are told apart by
"type": 1 an invocation of "target" with "arguments", 3 the completion of one that carried an
"invocationId", 6 a ping, 7 a close.

    def on_record(record, text):   # record: the parsed JSON (None when it is no JSON)
        ...                        # returns False to end the session
    hub_protocol.serve(ws, cloud.stop_event, on_record, keep=records.append)
"""

import json
import threading

from . import websocket

SEPARATOR = "\x1e"
HANDSHAKE = {"protocol": "json", "version": 1}
PING_SECONDS = 15.0
TYPE_INVOCATION, TYPE_COMPLETION, TYPE_PING, TYPE_CLOSE = 1, 3, 6, 7


def encode(value):
    """The record of value: its compact JSON text and the separator."""
    return json.dumps(value, separators=(",", ":")) + SEPARATOR


def invocation(target, arguments):
    return encode({"type": TYPE_INVOCATION, "target": target, "arguments": arguments})


def serve(ws, stop_event, on_record, keep, ping_seconds=PING_SECONDS):
    """Runs one session on the connection's thread until either side closes it or stop_event
    is set: answers the handshake, pings every ping_seconds, hands every later record to
    on_record(record, text) and every record's text (the handshake's too) to keep(text) first.
    Closes the connection when it returns (1001 when stopping)."""
    done = threading.Event()

    def pinger():
        while not done.wait(ping_seconds) and not stop_event.is_set():
            try:
                ws.send_text(encode({"type": TYPE_PING}))
            except websocket.ConnectionClosed:
                return

    ping = threading.Thread(target=pinger, name="hub-protocol-ping", daemon=True)
    ping.start()
    handshaken = False
    try:
        while (message := ws.receive(stop_event)) is not None:
            for part in message.decode("utf-8", "replace").split(SEPARATOR):
                part = part.strip()
                if not part:
                    continue
                keep(part)
                try:
                    record = json.loads(part)
                except json.JSONDecodeError:
                    record = None
                try:
                    if not handshaken:
                        if record != HANDSHAKE:
                            ws.send_text(encode({"error": "expected the handshake first"}))
                            ws.close(1002, "no handshake")
                            return
                        handshaken = True
                        ws.send_text(encode({}))
                    elif on_record(record, part) is False:
                        return
                except websocket.ConnectionClosed:
                    return
    finally:
        done.set()
        ws.close(1001 if stop_event.is_set() else 1000)
        ping.join()
