"""Channel thumbnails: the presigned upload address the core API hands a hub for the latest
picture of a camera channel, and the storage behind it, which keeps what is put there.

Core API:

    GET /api/thumbnails/upload-url?deviceId=<UUID>&channelId=<UUID>&fileName=<name>
        bearer; 200 a JSON text, the presigned address
        https://localhost:<core port>/thumbnail-uploads/<device ID>/<channel ID>/<name>
        ?X-Amz-Expires=900&X-Amz-Signature=<random>; 400 when an ID is no UUID or the file name
        is missing or not a plain name (letters, digits, ".", "-", "_"; no leading ".")
    PUT /thumbnail-uploads/{device_id}/{channel_id}/{name}?...X-Amz-Signature=<as handed out>
        no bearer: the signature in the address is the authorisation. 200 with an "ETag"; the
        body is kept (a later PUT to the same path replaces it). 403 for an address not handed
        out or a wrong signature; 400 for a request that carries an "Authorization" header too

Administration API:

    GET /thumbnail-uploads              {"uploads":[{"key","account","deviceId","channelId",
                                        "contentType","size"}]}, oldest first; key is the path
                                        without its leading "/"
    GET /thumbnail-uploads/{device_id}/{channel_id}/{name}
                                        the bytes as put (Content-Type application/octet-stream);
                                        404 {"error"} when nothing was put there

The bytes are kept under the state folder (thumbnail-uploads/), not in memory.
"""

import hashlib
import os
import re
import secrets
import threading
import urllib.parse
import uuid

from ..http11 import Reply, json_reply
from .accounts import error_reply

PREFIX = "thumbnail-uploads"
_PLAIN_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}")


def _query(req):
    return urllib.parse.parse_qs(req.query, keep_blank_values=True)


def register(cloud):
    lock = threading.Lock()
    issued = {}  # (key, signature) -> {"account", "deviceId", "channelId"}; guarded by lock
    uploads = []  # {"key", "account", "deviceId", "channelId", "contentType", "size"}, in order
    folder = os.path.join(cloud.state_dir, PREFIX)

    def upload_url(req, params, account):
        query = _query(req)
        ids = {}
        for name in ("deviceId", "channelId"):
            try:
                ids[name] = str(uuid.UUID(query.get(name, [""])[-1]))
            except ValueError:
                return error_reply(400, f"{name} must be a UUID")
        file_name = query.get("fileName", [""])[-1]
        if not _PLAIN_NAME.fullmatch(file_name):
            return error_reply(400, "fileName must be a plain file name")
        key = f"{PREFIX}/{ids['deviceId']}/{ids['channelId']}/{file_name}"
        signature = secrets.token_hex(32)
        with lock:
            issued[(key, signature)] = {"account": account.email, **ids}
        url = (f"https://localhost:{cloud.core.port}/{key}?X-Amz-Expires=900"
               f"&X-Amz-Signature={signature}")
        return json_reply(200, url)

    def key_of(params):
        return f"{PREFIX}/{params['device_id']}/{params['channel_id']}/{params['name']}"

    def put_object(req, params):
        key = key_of(params)
        signature = _query(req).get("X-Amz-Signature", [""])[-1]
        with lock:
            grant = issued.get((key, signature))
        if grant is None:
            return Reply(status=403, headers=[("Content-Type", "text/plain")],
                         body=b"SignatureDoesNotMatch")
        if req.header("Authorization") is not None:
            return Reply(status=400, headers=[("Content-Type", "text/plain")],
                         body=b"only one authorisation mechanism is allowed")
        # The key was handed out, so its parts are UUIDs and a plain name.
        path = os.path.join(folder, key[len(PREFIX) + 1:])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(req.body)
        record = {"key": key, "account": grant["account"], "deviceId": grant["deviceId"],
                  "channelId": grant["channelId"], "contentType": req.header("Content-Type"),
                  "size": len(req.body)}
        with lock:
            uploads[:] = [u for u in uploads if u["key"] != key] + [record]
        etag = hashlib.md5(req.body).hexdigest()
        return Reply(status=200, headers=[("ETag", f'"{etag}"')])

    def list_uploads(req, params):
        with lock:
            return json_reply(200, {"uploads": list(uploads)})

    def get_upload(req, params):
        key = key_of(params)
        with lock:
            known = any(u["key"] == key for u in uploads)
        if not known:
            return json_reply(404, {"error": f"nothing was put at {key}"})
        with open(os.path.join(folder, key[len(PREFIX) + 1:]), "rb") as f:
            data = f.read()
        return Reply(status=200, headers=[("Content-Type", "application/octet-stream")],
                     body=data)

    route = f"/{PREFIX}/{{device_id}}/{{channel_id}}/{{name}}"
    cloud.routes.add("core", "GET", "/api/thumbnails/upload-url",
                     cloud.accounts.authenticated(upload_url))
    cloud.routes.add("core", "PUT", route, put_object)
    cloud.routes.add("admin", "GET", f"/{PREFIX}", list_uploads)
    cloud.routes.add("admin", "GET", route, get_upload)
