"""The object store behind presigned upload addresses that the core API hands out (diagnostics
archives, thumbnails): an address is a key on the core port with a random signature, a PUT
with that signature alone stores the body under the state folder, and the administration API
lists and reads what was put.
"""

import hashlib
import os
import secrets
import threading
import urllib.parse

from .http11 import Reply, json_reply


class PresignedStore:
    def __init__(self, cloud, prefix):
        self.cloud = cloud
        self.prefix = prefix  # first segment of every key
        self.folder = os.path.join(cloud.state_dir, prefix)
        self.lock = threading.Lock()
        self.issued = {}  # (key, signature) -> grant fields; guarded by lock
        self.uploads = []  # grant fields with "key", "contentType", "size", in order

    def address(self, rest, grant):
        """The presigned PUT address of prefix/rest, valid for 15 minutes; grant's fields are
        recorded with what is put there. rest must already be made of safe segments."""
        key = f"{self.prefix}/{rest}"
        signature = secrets.token_hex(32)
        with self.lock:
            self.issued[(key, signature)] = dict(grant)
        return (f"https://localhost:{self.cloud.core.port}/{key}?X-Amz-Expires=900"
                f"&X-Amz-Signature={signature}")

    def put(self, req, rest):
        """Answers the PUT of prefix/rest: 403 without a signature handed out for it, 400 with
        an Authorization header as well, else 200 with an ETag, the body kept."""
        key = f"{self.prefix}/{rest}"
        query = urllib.parse.parse_qs(req.query, keep_blank_values=True)
        signature = query.get("X-Amz-Signature", [""])[-1]
        with self.lock:
            grant = self.issued.get((key, signature))
        if grant is None:
            return Reply(status=403, headers=[("Content-Type", "text/plain")],
                         body=b"SignatureDoesNotMatch")
        if req.header("Authorization") is not None:
            return Reply(status=400, headers=[("Content-Type", "text/plain")],
                         body=b"only one authorisation mechanism is allowed")
        # The key was handed out, so its segments are safe.
        path = os.path.join(self.folder, rest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(req.body)
        record = {"key": key, **grant, "contentType": req.header("Content-Type"),
                  "size": len(req.body)}
        with self.lock:
            self.uploads[:] = [u for u in self.uploads if u["key"] != key] + [record]
        etag = hashlib.md5(req.body).hexdigest()
        return Reply(status=200, headers=[("ETag", f'"{etag}"')])

    def list_reply(self):
        with self.lock:
            return json_reply(200, {"uploads": list(self.uploads)})

    def get_reply(self, rest):
        key = f"{self.prefix}/{rest}"
        with self.lock:
            known = any(u["key"] == key for u in self.uploads)
        if not known:
            return json_reply(404, {"error": f"nothing was put at {key}"})
        with open(os.path.join(self.folder, rest), "rb") as f:
            data = f.read()
        return Reply(status=200, headers=[("Content-Type", "application/octet-stream")],
                     body=data)
