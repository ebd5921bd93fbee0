"""The platform's assets, workflow runs and results, and the object store behind the presigned
upload addresses of assets.

Platform API (bearer; each account sees its own):

    POST   /v1/api/assets/upload-url          UploadAssetRequest -> {"assetId","expiresAt",
                                              "uploadUrl"}: a new asset and its presigned PUT
                                              address on the object store (valid 10 minutes)
    GET    /v1/api/assets[?page&pageSize]     the account's assets (not deleted), newest first
    GET    /v1/api/assets/{assetId}           one asset; 404 for an unknown or deleted one
    DELETE /v1/api/assets/{assetId}           200; 404 likewise; its object goes too
    GET    /v1/api/assets/{assetId}/download-url
                                              {"url","expiresAt"}; 404 likewise
    POST   /v1/api/workflows/{workflowId}/execute
                                              ExecuteWorkflowRequest -> one run of one of the
                                              account's workflows (modules/workflows.py) on
                                              the account's assets: a new session and a
                                              "Pending" result; 404 for an unknown workflow
                                              or asset
    GET    /v1/api/results[?page&pageSize&assetId&status]
    GET    /v1/api/workflows/{workflowId}/results[?...]
                                              the results of the account's runs, as
                                              AnalysisResultDtoPaginationResultDto

A run's result stays "Pending" unless a script was set for its workflow when it started (POST
/accounts/{email}/workflows/{id}/script, modules/workflows.py). Then, once every asset of the
run is stored in the object store and the script's afterMs have passed since the later of the
run's start and the last of those stores, the result is "Success" with the script's
"analysisResultJSON" as its "analysisResultJson" (status "completed"), or "Failed" with its
"errorMessage" (status "failed"); its "duration" is the milliseconds from the start to then.

The object store (HTTPS with the same certificate, on its own port, "storage_port" in
ready.json): GET /objects/{assetId}?X-Amz-Signature=S (the download address) answers the
stored bytes of an asset with their Content-Type, 404 NoSuchKey before they are stored.
PUT /objects/{assetId}?X-Amz-Expires=600&X-Amz-Signature=S stores the body of a
request whose signature is the asset's, with a Content-Length equal to the announced
expectedSizeBytes (no chunked body), Content-Type "video/mp4" for a video asset and
"image/..." for an image, and the header x-amz-meta-asset-metadata equal to the announced
metadata text. It answers 200 with an ETag, or an XML error as such stores do: 403
SignatureDoesNotMatch, 404 NoSuchKey (unknown or deleted asset), 411 MissingContentLength, 400
for a wrong length, type or metadata. Stored bytes are kept under DIR/objects/.

Administration API ({email} percent-encoded; errors are {"error":"..."}):

    GET    /accounts/{email}/assets           {"assets":[{"assetId","fileName","metadata",
                                              "type","expectedSizeBytes","createdAt",
                                              "deleted","stored","size","sha256",
                                              "contentType","puts","path"}]}: every asset
                                              since the start, oldest first; "stored" once a
                                              PUT was accepted ("puts" counts those)
    GET    /accounts/{email}/workflow-runs    {"runs":[{"workflowId","assetIds","sessionId"}]}
    POST   /storage/faults                    {"failNext"?:N,"status"?:500,"downForMs"?:M,
                                              "thenDownForMs"?:T}: the next N PUTs are
                                              answered with status (500 by default), and the
                                              store is down for T ms once they are; for M ms
                                              from now every connection to the store is closed
                                              at once, unanswered
    GET    /storage/stats                     {"accepted","refused","dropped"}: PUTs stored,
                                              answered with an error, connections dropped
"""

import datetime
import hashlib
import hmac
import json
import os
import secrets
import socketserver
import threading
import time
import urllib.parse
import uuid

from .. import http11
from ..http11 import Reply, json_reply
from .accounts import BodyError, admin_account_route, json_object

URL_LIFETIME = datetime.timedelta(minutes=10)


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def _xml_error(status, code, message):
    body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message></Error>").encode("utf-8")
    return Reply(status=status, headers=[("Content-Type", "application/xml")], body=body)


class _Asset:
    def __init__(self, account, body):
        self.id = str(uuid.uuid4())
        self.account = account.email
        self.file_name = body["fileName"]
        self.metadata = body.get("metadata")
        self.type = body["type"]
        self.expected = body["expectedSizeBytes"]
        self.created = _now()
        self.signature = secrets.token_hex(16)
        self.deleted = False
        self.stored = None  # {"size","sha256","contentType"} of the last accepted PUT
        self.puts = 0

    def dto(self):
        out = {"assetId": self.id, "createdAt": _rfc3339(self.created),
               "fileName": self.file_name, "type": self.type, "source": "Upload",
               "status": "Uploaded" if self.stored else "Pending"}
        if self.stored:
            out["size"] = self.stored["size"]
        try:
            out["metadata"] = json.loads(self.metadata) if self.metadata else None
        except ValueError:
            out["metadata"] = None
        return out


class _StoreConnection(http11._Connection):
    """A connection to the object store, dropped unanswered while the store is down."""

    def handle(self):
        if self.server.store.down():
            self.server.store.count("dropped")
            try:
                self.request.close()
            except OSError:
                pass
            return
        super().handle()


class _StoreServer(http11.Server):
    def __init__(self, store, tls_context, stop_event):
        self.store = store
        self.api = "storage"
        self.dispatch = store.dispatch
        self.stop_event = stop_event
        self.tls_context = tls_context
        socketserver.TCPServer.__init__(self, ("127.0.0.1", 0), _StoreConnection)


class _Store:
    """The object store and the faults tests set on it."""

    def __init__(self, state, objects_dir):
        self._state = state
        self._dir = objects_dir
        self._lock = threading.Lock()
        self._fail_next = 0
        self._fail_status = 500
        self._down_until = 0.0
        self._then_down_ms = None  # an outage that starts once the scripted failures are used up
        self._stats = {"accepted": 0, "refused": 0, "dropped": 0}
        os.makedirs(objects_dir, exist_ok=True)

    def count(self, what):
        with self._lock:
            self._stats[what] += 1

    def stats(self):
        with self._lock:
            return dict(self._stats)

    def down(self):
        with self._lock:
            return time.monotonic() < self._down_until

    def set_faults(self, fail_next, status, down_ms, then_down_ms):
        with self._lock:
            if fail_next is not None:
                self._fail_next = fail_next
                self._fail_status = status
                self._then_down_ms = then_down_ms
            if down_ms is not None:
                self._down_until = time.monotonic() + down_ms / 1000.0

    def _take_fault(self):
        with self._lock:
            if self._fail_next > 0:
                self._fail_next -= 1
                if self._fail_next == 0 and self._then_down_ms is not None:
                    self._down_until = time.monotonic() + self._then_down_ms / 1000.0
                    self._then_down_ms = None
                return self._fail_status
            return None

    def dispatch(self, req):
        segments = req.path.split("/")
        if req.method == "GET" and len(segments) == 3 and segments[1] == "objects":
            return self._get(req, urllib.parse.unquote(segments[2]))
        reply = self._put(req)
        self.count("accepted" if reply.status == 200 else "refused")
        return reply

    def _put(self, req):
        segments = req.path.split("/")
        if req.method != "PUT" or len(segments) != 3 or segments[1] != "objects":
            return _xml_error(405, "MethodNotAllowed",
                              "only GET and PUT /objects/{key} are served")
        fault = self._take_fault()
        if fault is not None:
            return _xml_error(fault, "InternalError", "scripted failure")
        query = urllib.parse.parse_qs(req.query)
        asset = self._state.asset(urllib.parse.unquote(segments[2]))
        if asset is None or asset.deleted:
            return _xml_error(404, "NoSuchKey", "the key does not exist")
        signature = query.get("X-Amz-Signature", [""])[-1]
        if not hmac.compare_digest(signature, asset.signature):
            return _xml_error(403, "SignatureDoesNotMatch", "the signature does not match")
        if req.header("Transfer-Encoding") is not None or req.header("Content-Length") is None:
            return _xml_error(411, "MissingContentLength", "a Content-Length is required")
        if len(req.body) != asset.expected:
            return _xml_error(400, "BadRequest",
                              f"{len(req.body)} bytes sent, {asset.expected} announced")
        content_type = req.header("Content-Type") or ""
        wanted = "image/" if str(asset.type).lower() == "image" else "video/mp4"
        if not (content_type.startswith(wanted) if wanted.endswith("/")
                else content_type == wanted):
            return _xml_error(400, "BadRequest", f"Content-Type {content_type!r} for a "
                                                 f"{asset.type} asset")
        if req.header("x-amz-meta-asset-metadata") != (asset.metadata or ""):
            return _xml_error(400, "BadRequest", "x-amz-meta-asset-metadata does not match")
        path = os.path.join(self._dir, asset.id)
        with open(path + ".tmp", "wb") as f:
            f.write(req.body)
        os.replace(path + ".tmp", path)
        digest = hashlib.sha256(req.body).hexdigest()
        self._state.stored(asset, {"size": len(req.body), "sha256": digest,
                                   "contentType": content_type, "path": path})
        return Reply(status=200, headers=[("ETag", f'"{digest[:32]}"')])


    def _get(self, req, key):
        """The stored bytes of an asset, for a request signed with its signature."""
        query = urllib.parse.parse_qs(req.query)
        asset = self._state.asset(key)
        if asset is None or asset.deleted or asset.stored is None:
            return _xml_error(404, "NoSuchKey", "the key does not exist")
        signature = query.get("X-Amz-Signature", [""])[-1]
        if not hmac.compare_digest(signature, asset.signature):
            return _xml_error(403, "SignatureDoesNotMatch", "the signature does not match")
        with open(asset.stored["path"], "rb") as f:
            body = f.read()
        return Reply(status=200, headers=[("Content-Type", asset.stored["contentType"])],
                     body=body)


class _State:
    """Assets, runs and results of every account, under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.assets = {}     # asset ID -> _Asset
        self.runs = []       # {"workflowId","assetIds","sessionId","account"}, oldest first
        # AnalysisResultDto records with "account" and, while one is "Pending" with a script,
        # "_script" and "_started" (Unix seconds).
        self.results = []

    def asset(self, asset_id):
        with self.lock:
            return self.assets.get(asset_id.lower())

    def stored(self, asset, info):
        with self.lock:
            asset.stored = dict(info, at=time.time())
            asset.puts += 1

    def settle(self, result, now):
        """Gives a "Pending" result of a scripted run what its script says once every asset of
        the run is stored and afterMs have passed since the later of the run's start and the
        last of those stores. Under the lock."""
        script = result.get("_script")
        if script is None:
            return
        assets = [self.assets.get(a) for a in result["assetIds"]]
        if any(a is None or a.stored is None for a in assets):
            return
        ready = max([result["_started"]] + [a.stored["at"] for a in assets])
        ready += script["afterMs"] / 1000.0
        if now < ready:
            return
        completed = script["status"] == "completed"
        result.update(status="Success" if completed else "Failed",
                      analysisResultJson=script["analysisResultJSON"],
                      errorMessage=None if completed else script["errorMessage"],
                      duration=int((ready - result["_started"]) * 1000))
        del result["_script"], result["_started"]


def _page_params(req):
    q = urllib.parse.parse_qs(req.query)

    def number(name, default):
        try:
            return max(int(q.get(name, [default])[-1]), 0)
        except ValueError:
            raise BodyError(f"{name} must be a number")
    return q, number("page", 1), number("pageSize", 20)


def register(cloud):
    accounts = cloud.accounts
    state = _State()
    store = _Store(state, os.path.join(cloud.state_dir, "objects"))
    tls = http11.server_tls_context(os.path.join(cloud.state_dir, "server.pem"),
                                    os.path.join(cloud.state_dir, "server.key"))
    server = _StoreServer(store, tls, cloud.stop_event)
    cloud.ready_info["storage_port"] = server.port
    threading.Thread(target=server.serve_forever, name="serve-storage", daemon=True).start()
    stopper = threading.Thread(target=lambda: (cloud.stop_event.wait(), server.shutdown(),
                                               server.server_close()),
                               name="stop-storage", daemon=True)
    stopper.start()

    def own_asset(account, asset_id):
        with state.lock:
            asset = state.assets.get(asset_id.lower())
            if asset is None or asset.deleted or asset.account != account.email:
                return None
            return asset

    def not_found(what):
        return json_reply(404, {"errorCode": 404, "errorMessage": f"{what} not found"})

    def upload_url(req, params, account):
        body = json_object(req, ("fileName",))
        size = body.get("expectedSizeBytes")
        if not isinstance(size, int) or isinstance(size, bool) or size < 0:
            raise BodyError("expectedSizeBytes must be a whole number")
        if body.get("type") is None:
            raise BodyError("type is required")
        if body.get("metadata") is not None and not isinstance(body["metadata"], str):
            raise BodyError("metadata must be a text")
        asset = _Asset(account, body)
        with state.lock:
            state.assets[asset.id] = asset
        expires = asset.created + URL_LIFETIME
        url = (f"https://localhost:{server.port}/objects/{asset.id}?X-Amz-Expires="
               f"{int(URL_LIFETIME.total_seconds())}&X-Amz-Signature={asset.signature}")
        return json_reply(200, {"assetId": asset.id, "expiresAt": _rfc3339(expires),
                                "uploadUrl": url})

    def list_assets(req, params, account):
        _, page, size = _page_params(req)
        with state.lock:
            mine = [a for a in state.assets.values()
                    if a.account == account.email and not a.deleted]
            mine.sort(key=lambda a: a.created, reverse=True)
            listed = [a.dto() for a in mine[(max(page, 1) - 1) * size:][:size]]
        return json_reply(200, listed)

    def get_asset(req, params, account):
        asset = own_asset(account, params["asset_id"])
        if asset is None:
            return not_found("asset")
        with state.lock:
            return json_reply(200, asset.dto())

    def delete_asset(req, params, account):
        asset = own_asset(account, params["asset_id"])
        if asset is None:
            return not_found("asset")
        with state.lock:
            asset.deleted = True
            path = (asset.stored or {}).get("path")
        if path:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        return Reply(status=200)

    def download_url(req, params, account):
        asset = own_asset(account, params["asset_id"])
        if asset is None:
            return not_found("asset")
        return json_reply(200, {"url": f"https://localhost:{server.port}/objects/{asset.id}"
                                       f"?X-Amz-Signature={asset.signature}",
                                "expiresAt": _rfc3339(_now() + URL_LIFETIME)})

    def execute(req, params, account):
        body = json_object(req)
        asset_ids = body.get("assetIds") or []
        if not isinstance(asset_ids, list) or not all(isinstance(a, str) for a in asset_ids):
            raise BodyError("assetIds must be a list of texts")
        workflow_id = params["workflow_id"].lower()
        workflow = cloud.workflows.find(account, workflow_id)
        if workflow is None:
            return not_found("workflow")
        script = cloud.workflows.script(account, workflow_id)
        assets = [own_asset(account, a) for a in asset_ids]
        if any(a is None for a in assets):
            return not_found("asset")
        session = str(uuid.uuid4())
        now = _now()
        ids = [a.id for a in assets]
        result = {"id": str(uuid.uuid4()), "resultId": str(uuid.uuid4()),
                  "workflowId": workflow_id, "sessionId": session, "assetIds": ids,
                  "status": "Pending", "name": workflow["name"], "userId": account.user_id,
                  "time": int(now.timestamp() * 1000), "duration": 0,
                  "analysisResultJson": None, "errorMessage": None,
                  "account": account.email}
        if script is not None:
            result |= {"_script": script, "_started": now.timestamp()}
        with state.lock:
            state.runs.append({"workflowId": workflow_id, "assetIds": ids,
                               "sessionId": session, "account": account.email})
            state.results.append(result)
        return json_reply(200, {"assetIds": ids, "messageIndex": 0, "sessionId": session,
                                "status": "Pending", "timestamp": _rfc3339(now)})

    def results(req, params, account):
        q, page, size = _page_params(req)
        asset_id = q.get("assetId", [None])[-1]
        status = q.get("status", [None])[-1]
        workflow_id = params.get("workflow_id")
        now = time.time()
        with state.lock:
            for r in state.results:
                state.settle(r, now)
            items = [{k: v for k, v in r.items() if k != "account" and not k.startswith("_")}
                     for r in state.results if r["account"] == account.email
                     and (workflow_id is None or r["workflowId"] == workflow_id.lower())
                     and (asset_id is None or asset_id.lower() in r["assetIds"])
                     and (status is None or r["status"] == status)]
        items.reverse()
        start = (max(page, 1) - 1) * size
        return json_reply(200, {"items": items[start:start + size], "page": page,
                                "pageSize": size, "totalItems": len(items),
                                "totalPages": (len(items) + size - 1) // size if size else 0})

    platform = [
        ("POST", "/v1/api/assets/upload-url", upload_url),
        ("GET", "/v1/api/assets", list_assets),
        ("GET", "/v1/api/assets/{asset_id}", get_asset),
        ("DELETE", "/v1/api/assets/{asset_id}", delete_asset),
        ("GET", "/v1/api/assets/{asset_id}/download-url", download_url),
        ("POST", "/v1/api/workflows/{workflow_id}/execute", execute),
        ("GET", "/v1/api/results", results),
        ("GET", "/v1/api/workflows/{workflow_id}/results", results),
    ]
    for method, path, handler in platform:
        cloud.routes.add("platform", method, path, accounts.authenticated(handler))

    def admin_assets(req, account):
        with state.lock:
            listed = []
            for a in sorted(state.assets.values(), key=lambda a: a.created):
                if a.account != account.email:
                    continue
                stored = a.stored or {}
                listed.append({"assetId": a.id, "fileName": a.file_name,
                               "metadata": a.metadata, "type": a.type,
                               "expectedSizeBytes": a.expected,
                               "createdAt": _rfc3339(a.created), "deleted": a.deleted,
                               "stored": a.stored is not None, "size": stored.get("size"),
                               "sha256": stored.get("sha256"),
                               "contentType": stored.get("contentType"), "puts": a.puts,
                               "path": stored.get("path")})
        return json_reply(200, {"assets": listed})

    def admin_runs(req, account):
        with state.lock:
            runs = [{k: v for k, v in r.items() if k != "account"} for r in state.runs
                    if r["account"] == account.email]
        return json_reply(200, {"runs": runs})

    for method, path, handler in [
        ("GET", "/accounts/{email}/assets", admin_assets),
        ("GET", "/accounts/{email}/workflow-runs", admin_runs),
    ]:
        cloud.routes.add("admin", method, path, admin_account_route(accounts, handler))

    def faults(req, params):
        try:
            body = json_object(req)
            fail_next = body.get("failNext")
            status = body.get("status", 500)
            down_ms = body.get("downForMs")
            then_down_ms = body.get("thenDownForMs")
            for name, value in (("failNext", fail_next), ("downForMs", down_ms),
                                ("thenDownForMs", then_down_ms)):
                if value is not None and (not isinstance(value, int) or value < 0):
                    raise BodyError(f"{name} must be a whole number")
            if not isinstance(status, int) or not 100 <= status <= 599:
                raise BodyError("status must be an HTTP status")
        except BodyError as e:
            return json_reply(400, {"error": str(e)})
        store.set_faults(fail_next, status, down_ms, then_down_ms)
        return json_reply(200, {})

    cloud.routes.add("admin", "POST", "/storage/faults", faults)
    cloud.routes.add("admin", "GET", "/storage/stats",
                     lambda req, params: json_reply(200, store.stats()))
