"""Diagnostics archives: the presigned upload address the core API hands a hub for its logs, and
the storage behind it, which keeps what is put there.

Core API:

    GET /api/logs/upload-url?installationId=<UUID>
        bearer; 200 a JSON text, the presigned address
        https://localhost:<core port>/log-uploads/<installation ID>/<name>.zip?X-Amz-Expires=900
        &X-Amz-Signature=<random>; 404 when the account has no installation of that ID
        (POST /api/users/installation registers one), 400 without a UUID
    PUT /log-uploads/{installation_id}/{name}?...X-Amz-Signature=<as handed out>
        no bearer: the signature in the address is the authorisation. 200 with an "ETag"; the
        body is kept (a later PUT to the same address replaces it). 403 for an address not
        handed out or a wrong signature; 400 for a request that carries an "Authorization"
        header as well (storage takes one kind of authorisation)

Administration API:

    GET /log-uploads                    {"uploads":[{"key","account","installationId",
                                        "contentType","size"}]}, oldest first; key is the path
                                        without its leading "/"
    GET /log-uploads/{installation_id}/{name}
                                        the bytes as put (Content-Type application/octet-stream);
                                        404 {"error"} when nothing was put there

The bytes are kept under the state folder (log-uploads/), not in memory.
"""

import secrets
import time
import urllib.parse
import uuid

from ..presigned import PresignedStore
from ..http11 import json_reply
from .accounts import error_reply

PREFIX = "log-uploads"


def _query(req):
    return urllib.parse.parse_qs(req.query, keep_blank_values=True)


def register(cloud):
    accounts = cloud.accounts
    store = PresignedStore(cloud, PREFIX)

    def upload_url(req, params, account):
        values = _query(req).get("installationId", [""])
        try:
            installation_id = str(uuid.UUID(values[-1]))
        except ValueError:
            return error_reply(400, "installationId must be a UUID")
        with accounts.lock:
            known = installation_id in account.installations
        if not known:
            return error_reply(404, f"installation {installation_id} not found")
        name = f"{time.strftime('%Y%m%dT%H%M%S', time.gmtime())}-{secrets.token_hex(4)}.zip"
        url = store.address(f"{installation_id}/{name}",
                            {"account": account.email, "installationId": installation_id})
        return json_reply(200, url)

    def put_object(req, params):
        return store.put(req, f"{params['installation_id']}/{params['name']}")

    def list_uploads(req, params):
        return store.list_reply()

    def get_upload(req, params):
        return store.get_reply(f"{params['installation_id']}/{params['name']}")

    cloud.routes.add("core", "GET", "/api/logs/upload-url", accounts.authenticated(upload_url))
    cloud.routes.add("core", "PUT", f"/{PREFIX}/{{installation_id}}/{{name}}", put_object)
    cloud.routes.add("admin", "GET", f"/{PREFIX}", list_uploads)
    cloud.routes.add("admin", "GET", f"/{PREFIX}/{{installation_id}}/{{name}}", get_upload)

