"""The camera records of each account and the second-version sync exchange through which a hub
keeps its copy of them in step.

An account holds records of seven kinds, named by their member of the sync bodies: "devices",
"channels", "profiles", "layouts", "hubs", "hubChannels" and "hubProfiles". A record is a JSON
object with an "id" (a UUID), kept as it was last sent (camera credentials included), together
with the sync time at which it was stored. Records are kept in the order they were first stored.

Sync time: each account has a clock of Unix milliseconds that never goes back and moves on by at
least 1 with every sync and every administrative change, so that "changed after T" is exact.

Core API:

    POST /api/v2/sync   bearer; a SyncRequestModelV2
                        {"channels","devices","hubChannels","hubProfiles","hubs","layouts",
                        "profiles","timestamp"}, every member optional (null as absent)
                        -> 200 a SyncDtoV2

A sync stores each record sent, replacing the account's record of the same kind and ID, and
answers with
  - "timestamp": the sync time of this exchange, to be sent back as "timestamp" next time;
  - the seven record lists: every record of the account stored after the request's
    "timestamp" (all of them for 0), but for those this request itself stored;
  - the seven ID lists ("deviceIds", ...): the ID of every record the account keeps, soft
    deleted ones ("deleted": true) included, lower case;
  - "errors": one ErrorDto per refused record, in the order sent, with "additionalInfo"
    {"kind","index"} and "id" when the record had one. A record is refused with 400 when it
    is not an object or has no UUID "id", with 403 when another account holds a record of
    that kind and ID, and with the error a test set for its kind and ID (see below). A
    refused record changes nothing;
  - "user": the account's UserDtoV2, and empty "resourceUsers" and "resourceUserIds".
A body that is not a JSON object, a list member that is not a list (or null), or a
"timestamp" that is not an integer is answered with 400 and nothing is stored.

Administration API ({email} percent-encoded; {kind} one of the seven names; errors are
{"error":"..."}; an unknown account or kind gets 404):

    GET    /accounts/{email}/records/{kind}          {"records":[record, ...]}, in order
    PUT    /accounts/{email}/records/{kind}          a record with a UUID "id": stored as by a
                                                     sync -> 201 {"id"} when new, 200 {"id"}
                                                     when it replaced one; 409 when another
                                                     account holds that ID
    DELETE /accounts/{email}/records/{kind}/{id}     204; the record is gone (a real delete:
                                                     it leaves the ID lists); 404 when none
    PUT    /accounts/{email}/refusals/{kind}/{id}    {"errorCode","errorMessage",
                                                     "additionalInfo"?} -> 204: a sync
                                                     refuses the record of that kind and ID
                                                     with this error until it is deleted
    DELETE /accounts/{email}/refusals/{kind}/{id}    204; 404 when none was set

GET /accounts/{email} shows "records": {"timestamp": the account's sync time, kind: [record,
...] for each kind}.

Records are never printed: a refusal names a record by kind, index and ID only.

Every account's records, with their sync times, its clock and its refusals are kept in the
state file (state.py) as the part "sync", so a stand-in started again on the same state folder
answers the hubs' next sync as if it had never stopped.
"""

import json
import math
import time
import uuid

from ..http11 import Reply, json_reply
from .accounts import BodyError, user_record

KINDS = ("devices", "channels", "profiles", "layouts", "hubs", "hubChannels", "hubProfiles")
# The ID list of each kind in a reply.
ID_LISTS = {"devices": "deviceIds", "channels": "channelIds", "profiles": "profileIds",
            "layouts": "layoutIds", "hubs": "hubIds", "hubChannels": "hubChannelIds",
            "hubProfiles": "hubProfileIds"}


class _Stored:
    def __init__(self, record, stored_at):
        self.record = record
        self.stored_at = stored_at


class _AccountRecords:
    """An account's part: its records by kind and canonical ID, its clock and the refusals."""

    def __init__(self):
        self.kinds = {kind: {} for kind in KINDS}  # kind -> {id: _Stored}, in order
        self.clock = 0
        self.refusals = {}  # (kind, id) -> ErrorDto

    def tick(self, state):
        """Moves the clock on; state (state.State) writes it with its next write."""
        self.clock = max(int(time.time() * 1000), self.clock + 1)
        state.touched()
        return self.clock

    def to_json(self):
        return {"clock": self.clock,
                "kinds": {kind: [{"record": s.record, "storedAt": s.stored_at}
                                 for s in stored.values()]
                          for kind, stored in self.kinds.items()},
                "refusals": [{"kind": kind, "id": record_id, "error": error}
                             for (kind, record_id), error in self.refusals.items()]}

    @classmethod
    def from_json(cls, value):
        part = cls()
        part.clock = value["clock"]
        for kind, stored in value["kinds"].items():
            part.kinds[kind] = {_canonical_id(s["record"]["id"]): _Stored(s["record"],
                                                                          s["storedAt"])
                                for s in stored}
        part.refusals = {(r["kind"], r["id"]): r["error"] for r in value["refusals"]}
        return part


def _canonical_id(value):
    """The lower-case text of a UUID "id", or None."""
    if not isinstance(value, str):
        return None
    try:
        return str(uuid.UUID(value))
    except ValueError:
        return None


def _reject_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def _json_body(req):
    """The request body as a JSON object; NaN and Infinity are refused."""
    try:
        value = json.loads(req.body.decode("utf-8"), parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError):
        raise BodyError("body is not JSON") from None
    if not isinstance(value, dict):
        raise BodyError("body is not a JSON object")
    return value


def _refusal(status, message, kind, index, record_id):
    info = {"kind": kind, "index": index}
    if record_id is not None:
        info["id"] = record_id
    return {"additionalInfo": info, "errorCode": status, "errorMessage": message}


class Records:
    """Every account's records. Guarded by the accounts' lock, as Account.parts is."""

    def __init__(self, accounts, state):
        self._accounts = accounts
        self._state = state
        self._owners = {}  # (kind, id) -> Account holding it

    def part(self, account):
        with self._accounts.lock:
            return account.parts.setdefault("sync", _AccountRecords())

    def dump(self):
        """Every account's part, by e-mail address."""
        with self._accounts.lock:
            return {a.email: a.parts["sync"].to_json() for a in self._accounts.all()
                    if "sync" in a.parts}

    def load(self, saved):
        """Restores the parts of dump to the accounts of those addresses."""
        with self._accounts.lock:
            self._owners = {}
            for email, value in (saved or {}).items():
                account = self._accounts.find(email)
                if account is None:
                    continue
                part = account.parts["sync"] = _AccountRecords.from_json(value)
                for kind, stored in part.kinds.items():
                    self._owners |= {(kind, record_id): account for record_id in stored}

    def store(self, account, kind, record_id, record, stored_at):
        """Stores record; False when another account holds (kind, record_id)."""
        with self._accounts.lock:
            owner = self._owners.setdefault((kind, record_id), account)
            if owner is not account:
                return False
            stored = self.part(account).kinds[kind]
            if record_id in stored:
                stored[record_id].record, stored[record_id].stored_at = record, stored_at
            else:
                stored[record_id] = _Stored(record, stored_at)
            self._accounts.changed()
            return True

    def delete(self, account, kind, record_id):
        with self._accounts.lock:
            if self.part(account).kinds[kind].pop(record_id, None) is None:
                return False
            del self._owners[(kind, record_id)]
            self._accounts.changed()
            return True

    def sync(self, account, body):
        """The SyncDtoV2 answering a SyncRequestModelV2 (validated by the caller)."""
        since = body.get("timestamp") or 0
        with self._accounts.lock:
            part = self.part(account)
            now = part.tick(self._state)
            errors, stored_now = [], set()
            for kind in KINDS:
                for index, record in enumerate(body.get(kind) or []):
                    record_id = _canonical_id(record.get("id")) \
                        if isinstance(record, dict) else None
                    if record_id is None:
                        errors.append(_refusal(400, "the record has no UUID id", kind, index,
                                               None))
                    elif (kind, record_id) in part.refusals:
                        set_ = part.refusals[(kind, record_id)]
                        refusal = _refusal(set_["errorCode"], set_["errorMessage"], kind, index,
                                           record_id)
                        refusal["additionalInfo"] = {**(set_["additionalInfo"] or {}),
                                                     **refusal["additionalInfo"]}
                        errors.append(refusal)
                    elif not self.store(account, kind, record_id, record, now):
                        errors.append(_refusal(403, "the record belongs to another account",
                                               kind, index, record_id))
                    else:
                        stored_now.add((kind, record_id))
            reply = {"errors": errors, "resourceUserIds": [], "resourceUsers": [],
                     "timestamp": now, "user": user_record(account)}
            for kind in KINDS:
                reply[kind] = [s.record for rid, s in part.kinds[kind].items()
                               if s.stored_at > since and (kind, rid) not in stored_now]
                reply[ID_LISTS[kind]] = list(part.kinds[kind])
            return dict(sorted(reply.items()))

    def state(self, account):
        with self._accounts.lock:
            part = self.part(account)
            out = {"timestamp": part.clock}
            for kind in KINDS:
                out[kind] = [s.record for s in part.kinds[kind].values()]
            return out


def _sync_body(req):
    """The SyncRequestModelV2 of req, or a BodyError."""
    body = _json_body(req)
    for kind in KINDS:
        if body.get(kind) is not None and not isinstance(body[kind], list):
            raise BodyError(f"{kind} must be a list")
    stamp = body.get("timestamp")
    if stamp is not None and (not isinstance(stamp, int) or isinstance(stamp, bool)):
        raise BodyError("timestamp must be an integer")
    return body


def _admin_error(status, message):
    return json_reply(status, {"error": message})


def register(cloud):
    accounts = cloud.accounts
    records = Records(accounts, cloud.state)
    cloud.records = records
    cloud.state.register("sync", records.dump, records.load)
    accounts.add_state_view("records", records.state)

    def sync(req, params, account):
        return json_reply(200, records.sync(account, _sync_body(req)))

    cloud.routes.add("core", "POST", "/api/v2/sync", accounts.authenticated(sync))

    def admin_kind(handler):
        """A route on {email} and {kind}; handler(req, account, kind, params)."""
        def route(req, params):
            account = accounts.find(params["email"])
            if account is None:
                return _admin_error(404, f"no account for {params['email']}")
            if params["kind"] not in KINDS:
                return _admin_error(404, f"no record kind {params['kind']}; one of {KINDS}")
            try:
                return handler(req, account, params["kind"], params)
            except BodyError as e:
                return _admin_error(400, str(e))
        return route

    def list_records(req, account, kind, params):
        with accounts.lock:
            listed = [s.record for s in records.part(account).kinds[kind].values()]
        return json_reply(200, {"records": listed})

    def put_record(req, account, kind, params):
        record = _json_body(req)
        record_id = _canonical_id(record.get("id"))
        if record_id is None:
            raise BodyError("the record needs a UUID id")
        with accounts.lock:
            new = record_id not in records.part(account).kinds[kind]
            stored_at = records.part(account).tick(cloud.state)
            if not records.store(account, kind, record_id, record, stored_at):
                return _admin_error(409, f"another account holds {kind} {record_id}")
        return json_reply(201 if new else 200, {"id": record_id})

    def path_id(params):
        record_id = _canonical_id(params["id"])
        if record_id is None:
            raise BodyError(f"{params['id']} is not a UUID")
        return record_id

    def delete_record(req, account, kind, params):
        record_id = path_id(params)
        with accounts.lock:
            if not records.delete(account, kind, record_id):
                return _admin_error(404, f"no {kind} record {record_id}")
            records.part(account).tick(cloud.state)
        return Reply(status=204)

    def put_refusal(req, account, kind, params):
        record_id = path_id(params)
        body = _json_body(req)
        code, message = body.get("errorCode"), body.get("errorMessage")
        info = body.get("additionalInfo")
        if not isinstance(code, int) or isinstance(code, bool) or not isinstance(message, str) \
                or not isinstance(info, (dict, type(None))):
            raise BodyError("a refusal is {\"errorCode\":N,\"errorMessage\":\"...\","
                            "\"additionalInfo\"?:{...}}")
        with accounts.lock:
            records.part(account).refusals[(kind, record_id)] = {
                "additionalInfo": info, "errorCode": code, "errorMessage": message}
        accounts.changed()
        return Reply(status=204)

    def delete_refusal(req, account, kind, params):
        record_id = path_id(params)
        with accounts.lock:
            if records.part(account).refusals.pop((kind, record_id), None) is None:
                return _admin_error(404, f"no refusal of {kind} {record_id}")
        accounts.changed()
        return Reply(status=204)

    admin = [
        ("GET", "/accounts/{email}/records/{kind}", list_records),
        ("PUT", "/accounts/{email}/records/{kind}", put_record),
        ("DELETE", "/accounts/{email}/records/{kind}/{id}", delete_record),
        ("PUT", "/accounts/{email}/refusals/{kind}/{id}", put_refusal),
        ("DELETE", "/accounts/{email}/refusals/{kind}/{id}", delete_refusal),
    ]
    for method, path, handler in admin:
        cloud.routes.add("admin", method, path, admin_kind(handler))
