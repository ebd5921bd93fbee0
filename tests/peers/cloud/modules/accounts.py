"""Accounts of the core API: sign-in with e-mail and password, bearer tokens, the profile, the
installations and the cloud configuration of each account, with a demo account made at start.

Core API (bodies and replies are the records of the core API's description; errors are
{"additionalInfo":null,"errorCode":N,"errorMessage":"..."}):

    POST /api/auth/signin            {"email","password"} -> 200 {"accessToken","email",
                                     "refreshToken"}; 401 for an unknown e-mail or a wrong
                                     password
    POST /api/auth/refresh-token     {"accessToken","refreshToken"} -> 200 a new pair; 401 for
                                     an unknown or revoked refresh token, or an access token
                                     (expired or not) not issued to the same account. The
                                     refresh token is used up; the old access token stays.
    POST /api/auth/password/change   bearer; {"currentPassword","newPassword"} -> 200; 400 for
                                     a wrong current password
    GET  /api/users/profile          bearer; 200 the account's UserDto
    POST /api/users/installation     bearer; an InstallationDto, stored by installationId
                                     (replacing one of the same ID) -> 200 echoing it
    GET  /api/config                 bearer; 200 a ConfigModel whose "webRTC" "iceServers" are
                                     the account's ICE servers: none unless set

A route marked bearer answers 401 unless the request has "Authorization: Bearer <token>" with
an access token issued and not expired. A body that is not a JSON object with the required
members of the right type is answered with 400. Tokens are random; access tokens expire only
on command. E-mail addresses are matched without regard to ASCII case.

Administration API (errors are {"error":"..."}; {email} is percent-encoded):

    GET    /accounts                              {"accounts":[{"email","userId","name"}]}
    POST   /accounts                              {"email","password"?,"name"?,"userId"?}
                                                  -> 201 {"email","password","userId","name"};
                                                  409 when the e-mail is taken
    GET    /accounts/{email}                      the account's state (see Accounts.state)
    PUT    /accounts/{email}/password             {"password"} -> 204
    POST   /accounts/{email}/expire-access-tokens 200 {"expired":N}, the tokens it expired
    POST   /accounts/{email}/revoke-refresh-tokens 200 {"revoked":N}
    POST   /accounts/{email}/tokens               201 {"accessToken","email","refreshToken"}: a
                                                  pair issued as by a sign-in (for a viewer)
    PUT    /accounts/{email}/ice-servers          {"iceServers":[IceServer]} -> 204; what
                                                  /api/config answers from now on. Every
                                                  address must be on 127.0.0.1 or localhost

The demo account ("demo_account" in ready.json, and printed on standard output) takes
--demo-email and --demo-password when given, else a fixed e-mail and a random password.

The accounts, with their password hashes, the tokens issued to them and whether those are still
valid, their installations and the ICE servers set for them, are kept in the state file (state.py) as the
part "accounts", so a stand-in started again on the same state folder knows the hubs' tokens.
The demo account and its password are kept there as well (they are in ready.json anyway), so a
start without --demo-password keeps the password of the last one.

Other modules keep their part of an account in Account.parts and add it to the state the
administration API shows with Accounts.add_state_view; their bearer routes take the account
from Accounts.authenticated.
"""

import hashlib
import hmac
import json
import secrets
import threading
import time
import urllib.parse
import uuid

from ..http11 import Reply, json_reply

DEMO_EMAIL = "demo@example.com"
DEMO_NAME = "Demo User"
LOOPBACK_HOSTS = ("127.0.0.1", "localhost")
_HASH_ROUNDS = 10_000


def error_reply(status, message, headers=()):
    """A reply with the core API's error record."""
    return json_reply(status, {"additionalInfo": None, "errorCode": status,
                               "errorMessage": message}, headers)


def unauthorized(message):
    return error_reply(401, message, [("WWW-Authenticate", "Bearer")])


class BodyError(Exception):
    """A request body that is not the record the route takes; answered with 400."""


def json_object(req, required=()):
    """The request body as a JSON object whose required members are strings."""
    try:
        value = json.loads(req.body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise BodyError(f"body is not JSON: {e}") from None
    if not isinstance(value, dict):
        raise BodyError("body is not a JSON object")
    for key in required:
        if not isinstance(value.get(key), str):
            raise BodyError(f"{key} is required and must be a string")
    return value


def _now_ms():
    return int(time.time() * 1000)


def _hash(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, _HASH_ROUNDS)


class Account:
    """One account. Guarded by Accounts.lock, as is everything modules keep in parts."""

    def __init__(self, email, password, name, user_id):
        self.email = email
        self.name = name
        self.user_id = user_id
        self.created_at = self.modified_at = _now_ms()
        self.set_password(password)
        self.installations = {}  # installationId (lower case) -> InstallationDto, in order
        self.access_tokens = []  # _Token, oldest first
        self.refresh_tokens = []  # _Token, oldest first
        self.ice_servers = []  # the IceServer records /api/config answers with
        self.parts = {}  # other modules' state of this account, by module name

    def set_password(self, password):
        self._salt = secrets.token_bytes(16)
        self._password_hash = _hash(password, self._salt)

    def to_json(self):
        """The account as kept in the state file, without the parts of other modules."""
        return {"email": self.email, "name": self.name, "userId": self.user_id,
                "createdAt": self.created_at, "modifiedAt": self.modified_at,
                "salt": self._salt.hex(), "passwordHash": self._password_hash.hex(),
                "installations": list(self.installations.values()),
                "accessTokens": [t.to_json() for t in self.access_tokens],
                "refreshTokens": [t.to_json() for t in self.refresh_tokens],
                "iceServers": list(self.ice_servers)}

    @classmethod
    def from_json(cls, value):
        """The account of to_json; what it does not hold is made anew, as for a new account."""
        account = cls(value["email"], secrets.token_urlsafe(12), value["name"], value["userId"])
        account.created_at, account.modified_at = value["createdAt"], value["modifiedAt"]
        account._salt = bytes.fromhex(value["salt"])
        account._password_hash = bytes.fromhex(value["passwordHash"])
        account.installations = {str(uuid.UUID(i["installationId"])): i
                                 for i in value["installations"]}
        account.access_tokens = [_Token.from_json(account, t) for t in value["accessTokens"]]
        account.refresh_tokens = [_Token.from_json(account, t) for t in value["refreshTokens"]]
        account.ice_servers = list(value.get("iceServers", []))
        return account

    def password_is(self, password):
        return hmac.compare_digest(_hash(password, self._salt), self._password_hash)


class _Token:
    """An access token (no longer valid once expired) or a refresh token (once used or
    revoked)."""

    def __init__(self, account):
        self.token = secrets.token_urlsafe(32)
        self.account = account
        self.valid = True

    def to_json(self):
        return {"token": self.token, "valid": self.valid}

    @classmethod
    def from_json(cls, account, value):
        token = cls.__new__(cls)
        token.token, token.account, token.valid = value["token"], account, value["valid"]
        return token


class AccountError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Accounts:
    """Every account of the stand-in and the tokens issued to them."""

    def __init__(self, changed=lambda: None):
        self.lock = threading.RLock()
        # Called after every change of an account (state.State.changed).
        self.changed = changed
        self._by_email = {}  # e-mail in lower case -> Account
        self._access = {}  # token -> _Token
        self._refresh = {}  # token -> _Token
        self._views = [("installations", lambda a: list(a.installations.values()))]

    def add(self, email, password=None, name="", user_id=None):
        """Makes an account; a password and a user ID are made up when not given."""
        if not isinstance(email, str) or "@" not in email:
            raise AccountError(400, "email must be an e-mail address")
        if password is None:
            password = secrets.token_urlsafe(12)
        if not isinstance(password, str) or not password:
            raise AccountError(400, "password must be a non-empty string")
        if not isinstance(name, str):
            raise AccountError(400, "name must be a string")
        try:
            user_id = str(uuid.UUID(user_id)) if user_id is not None else str(uuid.uuid4())
        except (TypeError, ValueError, AttributeError):
            raise AccountError(400, "userId must be a UUID") from None
        with self.lock:
            if email.lower() in self._by_email:
                raise AccountError(409, f"an account for {email} exists")
            account = Account(email, password, name, user_id)
            self._by_email[email.lower()] = account
        self.changed()
        return account, password

    def dump(self):
        """Every account as kept in the state file, in the order made."""
        with self.lock:
            return [a.to_json() for a in self._by_email.values()]

    def load(self, accounts):
        """Replaces every account with those of dump."""
        with self.lock:
            self._by_email, self._access, self._refresh = {}, {}, {}
            for value in accounts:
                account = Account.from_json(value)
                self._by_email[account.email.lower()] = account
                self._access |= {t.token: t for t in account.access_tokens}
                self._refresh |= {t.token: t for t in account.refresh_tokens}

    def find(self, email):
        with self.lock:
            return self._by_email.get(email.lower())

    def all(self):
        with self.lock:
            return list(self._by_email.values())

    def sign_in(self, email, password):
        """A new token pair, or None for an unknown e-mail or a wrong password."""
        account = self.find(email)
        if account is None or not account.password_is(password):
            return None
        return self._issue(account)

    def refresh(self, access_token, refresh_token):
        """A new pair for a refresh token in use, which is used up; or None."""
        with self.lock:
            refresh = self._refresh.get(refresh_token)
            access = self._access.get(access_token)
            if refresh is None or not refresh.valid or access is None or \
                    access.account is not refresh.account:
                return None
            refresh.valid = False
            return self._issue(refresh.account)

    def _issue(self, account):
        with self.lock:
            access, refresh = _Token(account), _Token(account)
            self._access[access.token] = access
            self._refresh[refresh.token] = refresh
            account.access_tokens.append(access)
            account.refresh_tokens.append(refresh)
            self.changed()
            return {"accessToken": access.token, "email": account.email,
                    "refreshToken": refresh.token}

    def bearer(self, req, query_token=False):
        """The account whose access token the request carries, or an error reply. With
        query_token, a request without an Authorization header may carry the token as its
        query parameter "access_token" instead (a browser cannot set headers on a WebSocket)."""
        header = req.header("Authorization")
        if header is None and query_token:
            token = urllib.parse.parse_qs(req.query).get("access_token", [""])[-1]
            header = f"Bearer {token}"
        if header is None:
            return unauthorized("no bearer token")
        scheme, _, token = header.strip().partition(" ")
        token = token.strip()
        if scheme.lower() != "bearer" or not token:
            return unauthorized("no bearer token")
        with self.lock:
            access = self._access.get(token)
            if access is None:
                return unauthorized("unknown access token")
            if not access.valid:
                return unauthorized("access token expired")
            return access.account

    def authenticated(self, handler, query_token=False):
        """A route handler that calls handler(req, params, account) for a valid bearer
        token and answers 401 otherwise, and 400 for a BodyError. query_token: see bearer."""
        def route(req, params):
            account = self.bearer(req, query_token)
            if not isinstance(account, Account):
                return account
            try:
                return handler(req, params, account)
            except BodyError as e:
                return error_reply(400, str(e))
        return route

    def issue(self, account):
        """A new token pair of the account, as a sign-in would give."""
        return self._issue(account)

    def expire_access_tokens(self, account):
        return self._invalidate(account.access_tokens)

    def revoke_refresh_tokens(self, account):
        return self._invalidate(account.refresh_tokens)

    def _invalidate(self, tokens):
        """Makes the tokens no longer valid; returns how many still were."""
        with self.lock:
            live = [t for t in tokens if t.valid]
            for t in live:
                t.valid = False
            self.changed()
            return len(live)

    def add_state_view(self, name, view):
        """Adds view(account) -> JSON value to the account's state as member name."""
        with self.lock:
            self._views.append((name, view))

    def state(self, account):
        """{"email","userId","name","accessTokens":[{"token","expired"}],
        "refreshTokens":[{"token","revoked"}],"installations":[InstallationDto], ...}"""
        with self.lock:
            out = {"email": account.email, "userId": account.user_id, "name": account.name,
                   "accessTokens": [{"token": t.token, "expired": not t.valid}
                                    for t in account.access_tokens],
                   "refreshTokens": [{"token": t.token, "revoked": not t.valid}
                                     for t in account.refresh_tokens]}
            for name, view in self._views:
                out[name] = view(account)
            return out


def user_record(account):
    """The account's UserDto (the user of a sync reply too)."""
    return {"address": None, "city": None, "country": None, "createdAt": account.created_at,
            "email": account.email, "id": account.user_id, "modifiedAt": account.modified_at,
            "name": account.name, "phoneNumber": None, "pictureUrl": None}


def _config(account):
    return {"aiAnalysis": {"systemPrompt": None},
            "webRTC": {"iceServers": list(account.ice_servers)}}


def _loopback_url(url):
    """Whether a STUN or TURN address ("stun:host:port?...") names 127.0.0.1 or localhost."""
    scheme, _, rest = url.partition(":")
    if scheme not in ("stun", "stuns", "turn", "turns"):
        return False
    host, _, port = rest.split("?", 1)[0].partition(":")
    return host.lower() in LOOPBACK_HOSTS and (not port or port.isdigit())


def ice_servers(body):
    """The "iceServers" list of a body: IceServer records ("urls" a list of texts, "username"
    and "credential" texts when present) whose addresses are all on this machine, so that
    nothing a test sets makes a peer reach beyond it."""
    servers = body.get("iceServers")
    if not isinstance(servers, list):
        raise BodyError("iceServers must be a list")
    for server in servers:
        if not isinstance(server, dict):
            raise BodyError("an ICE server must be an object")
        urls = server.get("urls")
        if not isinstance(urls, list) or not all(isinstance(u, str) for u in urls):
            raise BodyError("urls must be a list of texts")
        for key in ("username", "credential"):
            if key in server and not isinstance(server[key], str):
                raise BodyError(f"{key} must be a text")
        for url in urls:
            if not _loopback_url(url):
                raise BodyError(f"ICE server {url} is not a STUN or TURN address on "
                                f"127.0.0.1 or localhost")
    return servers


def _admin_error(status, message):
    return json_reply(status, {"error": message})


def admin_route(find, missing, handler):
    """An administration route that calls handler(req, found) with what find(params) returns,
    answers 404 {"error": missing(params)} when that is None, and 400 for a BodyError."""
    def route(req, params):
        found = find(params)
        if found is None:
            return _admin_error(404, missing(params))
        try:
            return handler(req, found)
        except BodyError as e:
            return _admin_error(400, str(e))
    return route


def admin_account_route(accounts, handler):
    """An administration route on the account named by the {email} segment."""
    return admin_route(lambda params: accounts.find(params["email"]),
                       lambda params: f"no account for {params['email']}", handler)


def register(cloud):
    accounts = Accounts(cloud.state.changed)
    cloud.accounts = accounts

    demo_info = {}  # the demo account of ready.json, with its password

    def load(saved):
        """The saved accounts, if any; then the demo account: made when it is not among them,
        else given the password of --demo-password, else keeping the one it had as the demo
        account (a password set since through the administration API stays), else given a new
        one."""
        saved = saved or {}
        accounts.load(saved.get("accounts", []))
        last = saved.get("demo") or {}
        email = cloud.options.get("demo_email", last.get("email", DEMO_EMAIL))
        password = cloud.options.get("demo_password")
        demo = accounts.find(email)
        if demo is None:
            demo, password = accounts.add(email, password, DEMO_NAME)
        elif password is None and last.get("email", "").lower() == email.lower():
            password = last["password"]
        else:
            password = password or secrets.token_urlsafe(12)
            if not demo.password_is(password):
                demo.set_password(password)
        demo_info.update(email=demo.email, password=password, userId=demo.user_id,
                         name=demo.name)
        cloud.ready_info["demo_account"] = dict(demo_info)
        cloud.notices.append(f"demo account e-mail {demo.email} password {password} "
                             f"user ID {demo.user_id}")

    cloud.state.register(
        "accounts", lambda: {"accounts": accounts.dump(), "demo": dict(demo_info)}, load)

    def body_route(handler, required):
        def route(req, params):
            try:
                return handler(json_object(req, required))
            except BodyError as e:
                return error_reply(400, str(e))
        return route

    def sign_in(body):
        pair = accounts.sign_in(body["email"], body["password"])
        if pair is None:
            return unauthorized("wrong e-mail or password")
        return json_reply(200, pair)

    def refresh(body):
        pair = accounts.refresh(body["accessToken"], body["refreshToken"])
        if pair is None:
            return unauthorized("refresh token not valid")
        return json_reply(200, pair)

    def change_password(req, params, account):
        body = json_object(req, ("currentPassword", "newPassword"))
        with accounts.lock:
            if not account.password_is(body["currentPassword"]):
                return error_reply(400, "wrong current password")
            if not body["newPassword"]:
                return error_reply(400, "the new password is empty")
            account.set_password(body["newPassword"])
            account.modified_at = _now_ms()
        accounts.changed()
        return Reply(status=200)

    def store_installation(req, params, account):
        body = json_object(req, ("installationId",))
        try:
            key = str(uuid.UUID(body["installationId"]))
        except ValueError:
            raise BodyError("installationId must be a UUID") from None
        with accounts.lock:
            account.installations.pop(key, None)
            account.installations[key] = body
        accounts.changed()
        return json_reply(200, body)

    core = [
        ("POST", "/api/auth/signin", body_route(sign_in, ("email", "password"))),
        ("POST", "/api/auth/refresh-token",
         body_route(refresh, ("accessToken", "refreshToken"))),
        ("POST", "/api/auth/password/change", accounts.authenticated(change_password)),
        ("GET", "/api/users/profile",
         accounts.authenticated(lambda req, params, a: json_reply(200, user_record(a)))),
        ("POST", "/api/users/installation", accounts.authenticated(store_installation)),
        ("GET", "/api/config",
         accounts.authenticated(lambda req, params, a: json_reply(200, _config(a)))),
    ]
    for method, path, handler in core:
        cloud.routes.add("core", method, path, handler)

    def admin_account(handler):
        return admin_account_route(accounts, handler)

    def list_accounts(req, params):
        return json_reply(200, {"accounts": [
            {"email": a.email, "userId": a.user_id, "name": a.name} for a in accounts.all()]})

    def add_account(req, params):
        try:
            body = json_object(req, ("email",))
            account, password = accounts.add(body["email"], body.get("password"),
                                             body.get("name", ""), body.get("userId"))
        except BodyError as e:
            return _admin_error(400, str(e))
        except AccountError as e:
            return _admin_error(e.status, str(e))
        return json_reply(201, {"email": account.email, "password": password,
                                "userId": account.user_id, "name": account.name})

    def set_password(req, account):
        password = json_object(req, ("password",))["password"]
        if not password:
            raise BodyError("password must not be empty")
        with accounts.lock:
            account.set_password(password)
        accounts.changed()
        return Reply(status=204)

    def set_ice_servers(req, account):
        servers = ice_servers(json_object(req))
        with accounts.lock:
            account.ice_servers = servers
        accounts.changed()
        return Reply(status=204)

    admin = [
        ("GET", "/accounts", list_accounts),
        ("POST", "/accounts", add_account),
        ("GET", "/accounts/{email}",
         admin_account(lambda req, a: json_reply(200, accounts.state(a)))),
        ("PUT", "/accounts/{email}/password", admin_account(set_password)),
        ("POST", "/accounts/{email}/expire-access-tokens", admin_account(
            lambda req, a: json_reply(200, {"expired": accounts.expire_access_tokens(a)}))),
        ("POST", "/accounts/{email}/revoke-refresh-tokens", admin_account(
            lambda req, a: json_reply(200, {"revoked": accounts.revoke_refresh_tokens(a)}))),
        ("POST", "/accounts/{email}/tokens",
         admin_account(lambda req, a: json_reply(201, accounts.issue(a)))),
        ("PUT", "/accounts/{email}/ice-servers", admin_account(set_ice_servers)),
    ]
    for method, path, handler in admin:
        cloud.routes.add("admin", method, path, handler)
