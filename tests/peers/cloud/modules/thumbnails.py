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

import re
import urllib.parse
import uuid

from ..presigned import PresignedStore
from ..http11 import json_reply
from .accounts import error_reply

PREFIX = "thumbnail-uploads"
_PLAIN_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}")


def _query(req):
    return urllib.parse.parse_qs(req.query, keep_blank_values=True)


def register(cloud):
    store = PresignedStore(cloud, PREFIX)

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
        url = store.address(f"{ids['deviceId']}/{ids['channelId']}/{file_name}",
                            {"account": account.email, **ids})
        return json_reply(200, url)

    def rest_of(params):
        return f"{params['device_id']}/{params['channel_id']}/{params['name']}"

    def put_object(req, params):
        return store.put(req, rest_of(params))

    def list_uploads(req, params):
        return store.list_reply()

    def get_upload(req, params):
        return store.get_reply(rest_of(params))

    route = f"/{PREFIX}/{{device_id}}/{{channel_id}}/{{name}}"
    cloud.routes.add("core", "GET", "/api/thumbnails/upload-url",
                     cloud.accounts.authenticated(upload_url))
    cloud.routes.add("core", "PUT", route, put_object)
    cloud.routes.add("admin", "GET", f"/{PREFIX}", list_uploads)
    cloud.routes.add("admin", "GET", route, get_upload)
