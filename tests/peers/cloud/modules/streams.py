"""Platform streams: the cloud streams that hubs publish their cameras to over RTSP, with the
ingest they are published to.

Platform API (the records of the platform API's description; errors are the API's ErrorDto):

    POST /v1/api/streams    bearer; a CreateStreamRequest {"metadata": text or null, "name":
                            text or null} -> 201 a StreamDto: a new "streamId" (UUID),
                            "publishUrls" {"rtsp": "rtsp://127.0.0.1:<ingest port>/<streamId>",
                            "webRtc", "hls", "rtmp"} and the same "playbackUrls", "name",
                            "metadata" (the metadata text read as JSON when it is a JSON
                            object, else null), "isStreaming" false, "createdAt"; "rtsp" is null
                            while no ingest port is set. 400 for a body that is not such a
                            record.

The ingest port comes from --ingest-port or the administration API; the ingest itself (an RTSP
server taking published streams on 127.0.0.1) is the test's own.

Administration API (errors are {"error":"..."}; {email} is percent-encoded):

    GET    /ingest                       {"port": N or null}
    PUT    /ingest  {"port": N or null}  204; the port of the RTSP URLs handed out from now on
    GET    /accounts/{email}/streams     {"streams":[StreamDto]}, in the order created
"""

import datetime
import json
import threading
import uuid

from ..http11 import Reply, json_reply
from .accounts import BodyError, json_object

HLS_URL = "https://127.0.0.1:{port}/v1/media/{stream_id}/index.m3u8"
WEBRTC_URL = "https://127.0.0.1:{port}/v1/media/{stream_id}/whep"


def _body(req):
    value = json_object(req)
    for key in ("metadata", "name"):
        if value.get(key) is not None and not isinstance(value[key], str):
            raise BodyError(f"{key} must be a string or null")
    return value


def _metadata(text):
    try:
        value = json.loads(text) if text is not None else None
    except json.JSONDecodeError:
        return None
    return value if isinstance(value, dict) else None


def register(cloud):
    accounts = cloud.accounts
    lock = threading.Lock()
    ingest = {"port": cloud.options.get("ingest_port")}  # guarded by lock
    streams = {}  # the account's e-mail -> [StreamDto], in the order created; guarded by lock

    def create(req, params, account):
        body = _body(req)
        stream_id = str(uuid.uuid4())
        with lock:
            port = ingest["port"]
        media = {"port": cloud.platform.port, "stream_id": stream_id}
        urls = {"hls": HLS_URL.format(**media),
                "rtmp": None,
                "rtsp": f"rtsp://127.0.0.1:{port}/{stream_id}" if port else None,
                "webRtc": WEBRTC_URL.format(**media)}
        created = datetime.datetime.now(datetime.timezone.utc)
        stream = {"createdAt": created.isoformat(timespec="milliseconds").replace("+00:00", "Z"),
                  "isStreaming": False,
                  "lastSeenAt": None,
                  "metadata": _metadata(body.get("metadata")),
                  "name": body.get("name"),
                  "playbackUrls": dict(urls),
                  "publishUrls": urls,
                  "streamId": stream_id}
        with lock:
            streams.setdefault(account.email, []).append(stream)
        return json_reply(201, stream)

    cloud.routes.add("platform", "POST", "/v1/api/streams", accounts.authenticated(create))

    def get_ingest(req, params):
        with lock:
            return json_reply(200, {"port": ingest["port"]})

    def put_ingest(req, params):
        try:
            port = json.loads(req.body.decode("utf-8")).get("port")
        except (UnicodeDecodeError, json.JSONDecodeError, AttributeError):
            return json_reply(400, {"error": "body must be {\"port\": N or null}"})
        if port is not None and (not isinstance(port, int) or isinstance(port, bool) or
                                 not 0 < port < 65536):
            return json_reply(400, {"error": "port must be a port number or null"})
        with lock:
            ingest["port"] = port
        return Reply(status=204)

    def list_streams(req, params):
        account = accounts.find(params["email"])
        if account is None:
            return json_reply(404, {"error": f"no account for {params['email']}"})
        with lock:
            return json_reply(200, {"streams": list(streams.get(account.email, []))})

    cloud.routes.add("admin", "GET", "/ingest", get_ingest)
    cloud.routes.add("admin", "PUT", "/ingest", put_ingest)
    cloud.routes.add("admin", "GET", "/accounts/{email}/streams", list_streams)
