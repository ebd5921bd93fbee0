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

import hashlib
import os
import secrets
import threading
import time
import urllib.parse
import uuid

from ..http11 import Reply, json_reply
from .accounts import error_reply

PREFIX = "log-uploads"


def _query(req):
    return urllib.parse.parse_qs(req.query, keep_blank_values=True)


def register(cloud):
    accounts = cloud.accounts
    lock = threading.Lock()
    issued = {}  # key -> {"signature", "account", "installationId"}; guarded by lock
    uploads = []  # {"key", "account", "installationId", "contentType", "size"}, in order
    folder = os.path.join(cloud.state_dir, PREFIX)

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
        key = f"{PREFIX}/{installation_id}/{name}"
        signature = secrets.token_hex(32)
        with lock:
            issued[key] = {"signature": signature, "account": account.email,
                           "installationId": installation_id}
        url = (f"https://localhost:{cloud.core.port}/{key}?X-Amz-Expires=900"
               f"&X-Amz-Signature={signature}")
        return json_reply(200, url)

    def put_object(req, params):
        key = f"{PREFIX}/{params['installation_id']}/{params['name']}"
        signature = _query(req).get("X-Amz-Signature", [""])[-1]
        with lock:
            grant = issued.get(key)
        if grant is None or not secrets.compare_digest(signature, grant["signature"]):
            return Reply(status=403, headers=[("Content-Type", "text/plain")],
                         body=b"SignatureDoesNotMatch")
        if req.header("Authorization") is not None:
            return Reply(status=400, headers=[("Content-Type", "text/plain")],
                         body=b"only one authorisation mechanism is allowed")
        path = os.path.join(folder, params["installation_id"], params["name"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(req.body)
        record = {"key": key, "account": grant["account"],
                  "installationId": grant["installationId"],
                  "contentType": req.header("Content-Type"), "size": len(req.body)}
        with lock:
            uploads[:] = [u for u in uploads if u["key"] != key] + [record]
        etag = hashlib.md5(req.body).hexdigest()
        return Reply(status=200, headers=[("ETag", f'"{etag}"')])

    def list_uploads(req, params):
        with lock:
            return json_reply(200, {"uploads": list(uploads)})

    def get_upload(req, params):
        key = f"{PREFIX}/{params['installation_id']}/{params['name']}"
        with lock:
            known = any(u["key"] == key for u in uploads)
        if not known:
            return json_reply(404, {"error": f"nothing was put at {key}"})
        with open(os.path.join(folder, params["installation_id"], params["name"]), "rb") as f:
            data = f.read()
        return Reply(status=200, headers=[("Content-Type", "application/octet-stream")],
                     body=data)

    cloud.routes.add("core", "GET", "/api/logs/upload-url", accounts.authenticated(upload_url))
    cloud.routes.add("core", "PUT", f"/{PREFIX}/{{installation_id}}/{{name}}", put_object)
    cloud.routes.add("admin", "GET", f"/{PREFIX}", list_uploads)
    cloud.routes.add("admin", "GET", f"/{PREFIX}/{{installation_id}}/{{name}}", get_upload)

