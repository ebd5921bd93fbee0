"""The update server: the manifest of each channel's latest release and the release's
artifacts, on a port of its own (HTTPS with the same certificate, "update_port" in ready.json).

Update API:

    GET /updates/{channel}/latest/manifest.json
                        the channel's manifest: {"version","channel","released_at",
                        "commit_sha","platforms":{"<os>-<arch>":{"filename","url","sha256"}}};
                        404 {"error"} for a channel with nothing published
    GET /artifacts/{channel}/{version}/{platform}/{filename}
                        the artifact's bytes (application/octet-stream) with a Content-Length,
                        streamed from its file; 404 {"error"} for one not published

Administration API (errors are {"error":"..."}):

    POST   /updates/{channel}   {"version","platform","path","commitSha"?,"releasedAt"?,
                                "filename"?,"absoluteUrl"?,"wrongSha256"?,"manifestStatus"?,
                                "contentLength"?}: publishes the file at path (on this machine)
                                as the platform's artifact of the channel's release; 201
                                {"manifest","sha256"} (the manifest as served, the file's own
                                digest). The file is copied into DIR/updates/. The same version
                                again adds or replaces one platform's artifact (and takes the
                                new commit, time and status); another version replaces the
                                release. Options: "filename" (default: the file's name) is the
                                manifest's name of it; "absoluteUrl" announces
                                https://127.0.0.1:<update port>/artifacts/... instead of
                                /artifacts/...; "wrongSha256" announces a digest that is not
                                the bytes' (a tampered artifact); "manifestStatus" answers the
                                manifest with that status (the manifest still its body);
                                "contentLength": false serves the artifact without a
                                Content-Length, ended by closing the connection
    GET    /updates             {"releases":[{"channel","manifestStatus","manifest"}]}, by
                                channel name
    DELETE /updates             204; every release and its files are gone

Releases are kept in state.json (and their files under DIR/updates/) across restarts.
"""

import hashlib
import os
import re
import shutil
import threading
import urllib.parse

from ..http11 import Reply, json_reply
from .accounts import BodyError, json_object

_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*")  # a channel or a version
_PLATFORM = re.compile(r"[a-z0-9]+-[a-z0-9]+")


def _error(status, message):
    return json_reply(status, {"error": message})


def _sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _file_name(name):
    """name when it is a bare file name: no folder, no "." or ".."."""
    if not isinstance(name, str) or not name or "/" in name or "\\" in name or \
            name in (".", "..") or "\0" in name:
        raise BodyError(f"filename {name!r} is not a bare file name")
    return name


def _publish_request(body):
    """The checked members of a publish request."""
    for key in ("version", "platform", "path"):
        if not isinstance(body.get(key), str):
            raise BodyError(f"{key} is required and must be a string")
    if not _NAME.fullmatch(body["version"]):
        raise BodyError(f"version {body['version']!r} is not a version")
    if not _PLATFORM.fullmatch(body["platform"]):
        raise BodyError(f"platform {body['platform']!r} is not <os>-<arch>")
    for key in ("commitSha", "releasedAt"):
        if not isinstance(body.get(key, ""), str):
            raise BodyError(f"{key} must be a string")
    for key in ("absoluteUrl", "wrongSha256", "contentLength"):
        if not isinstance(body.get(key, False), bool):
            raise BodyError(f"{key} must be true or false")
    status = body.get("manifestStatus", 200)
    if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
        raise BodyError("manifestStatus must be an HTTP status")
    if not os.path.isfile(body["path"]):
        raise BodyError(f"{body['path']} is not a file")
    return {"version": body["version"], "platform": body["platform"], "path": body["path"],
            "commit_sha": body.get("commitSha", ""), "released_at": body.get("releasedAt", ""),
            "filename": _file_name(body.get("filename", os.path.basename(body["path"]))),
            "absolute": body.get("absoluteUrl", False),
            "wrong_sha256": body.get("wrongSha256", False),
            "content_length": body.get("contentLength", True), "manifest_status": status}


class _Releases:
    """The latest release of every channel, under one lock."""

    def __init__(self, folder, changed):
        self._folder = folder
        self._changed = changed
        self._lock = threading.Lock()
        # channel -> {"version","commit_sha","released_at","manifest_status",
        #             "artifacts":{platform:{"filename","sha256","announced","absolute",
        #                                    "content_length","file"}}}
        self._releases = {}

    def dump(self):
        with self._lock:
            return {"releases": self._releases}

    def load(self, saved):
        if saved:
            with self._lock:
                self._releases = saved.get("releases", {})

    def publish(self, channel, req):
        folder = os.path.join(self._folder, channel, req["version"], req["platform"])
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, req["filename"])
        tmp = f"{target}.{threading.get_ident()}.tmp"
        shutil.copyfile(req["path"], tmp)
        digest = _sha256_file(tmp)
        os.replace(tmp, target)
        announced = digest
        if req["wrong_sha256"]:
            announced = hashlib.sha256(b"tampered:" + digest.encode()).hexdigest()
        artifact = {"filename": req["filename"], "sha256": digest, "announced": announced,
                    "absolute": req["absolute"], "content_length": req["content_length"],
                    "file": target}
        with self._lock:
            release = self._releases.get(channel)
            stale = None
            if release is None or release["version"] != req["version"]:
                if release is not None:
                    stale = os.path.join(self._folder, channel, release["version"])
                release = {"artifacts": {}}
                self._releases[channel] = release
            release |= {"version": req["version"], "commit_sha": req["commit_sha"],
                        "released_at": req["released_at"],
                        "manifest_status": req["manifest_status"]}
            old = release["artifacts"].get(req["platform"])
            release["artifacts"][req["platform"]] = artifact
        if old is not None and old["file"] != target:
            _remove(old["file"])
        if stale is not None:
            shutil.rmtree(stale, ignore_errors=True)
        self._changed()
        return digest

    def get(self, channel):
        """A copy of the channel's release, or None."""
        with self._lock:
            release = self._releases.get(channel)
            if release is None:
                return None
            return release | {"artifacts": {k: dict(v)
                                            for k, v in release["artifacts"].items()}}

    def channels(self):
        with self._lock:
            return sorted(self._releases)

    def clear(self):
        with self._lock:
            self._releases = {}
        shutil.rmtree(self._folder, ignore_errors=True)
        self._changed()


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _artifact_path(channel, version, platform, filename):
    return "/artifacts/" + "/".join(urllib.parse.quote(s, safe="")
                                    for s in (channel, version, platform, filename))


def register(cloud):
    releases = _Releases(os.path.join(cloud.state_dir, "updates"), cloud.state.changed)
    cloud.state.register("updates", releases.dump, releases.load)

    def manifest(channel, release):
        platforms = {}
        for platform, artifact in sorted(release["artifacts"].items()):
            url = _artifact_path(channel, release["version"], platform, artifact["filename"])
            if artifact["absolute"]:
                url = f"https://127.0.0.1:{cloud.update.port}{url}"
            platforms[platform] = {"filename": artifact["filename"], "url": url,
                                   "sha256": artifact["announced"]}
        return {"version": release["version"], "channel": channel,
                "released_at": release["released_at"], "commit_sha": release["commit_sha"],
                "platforms": platforms}

    def get_manifest(req, params):
        release = releases.get(params["channel"])
        if release is None:
            return _error(404, f"nothing published on channel {params['channel']}")
        return json_reply(release["manifest_status"], manifest(params["channel"], release))

    def get_artifact(req, params):
        release = releases.get(params["channel"])
        artifact = None
        if release is not None and release["version"] == params["version"]:
            artifact = release["artifacts"].get(params["platform"])
        if artifact is None or artifact["filename"] != params["filename"] or \
                not os.path.isfile(artifact["file"]):
            return _error(404, "no such artifact")
        headers = [("Content-Type", "application/octet-stream")]
        if not artifact["content_length"]:
            headers.append(("Connection", "close"))
        return Reply(status=200, headers=headers, body_file=artifact["file"],
                     content_length=artifact["content_length"])

    def publish(req, params):
        channel = params["channel"]
        if not _NAME.fullmatch(channel):
            return _error(400, f"channel {channel!r} is not a channel name")
        try:
            request = _publish_request(json_object(req))
        except BodyError as e:
            return _error(400, str(e))
        digest = releases.publish(channel, request)
        return json_reply(201, {"manifest": manifest(channel, releases.get(channel)),
                                "sha256": digest})

    def list_releases(req, params):
        out = []
        for channel in releases.channels():
            release = releases.get(channel)
            if release is not None:
                out.append({"channel": channel, "manifestStatus": release["manifest_status"],
                            "manifest": manifest(channel, release)})
        return json_reply(200, {"releases": out})

    def clear(req, params):
        releases.clear()
        return Reply(status=204)

    cloud.routes.add("update", "GET", "/updates/{channel}/latest/manifest.json", get_manifest)
    cloud.routes.add("update", "GET", "/artifacts/{channel}/{version}/{platform}/{filename}",
                     get_artifact)
    cloud.routes.add("admin", "POST", "/updates/{channel}", publish)
    cloud.routes.add("admin", "GET", "/updates", list_releases)
    cloud.routes.add("admin", "DELETE", "/updates", clear)
