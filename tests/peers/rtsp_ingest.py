"""A test ingest: an RTSP server on 127.0.0.1 that takes published streams (ANNOUNCE, SETUP,
RECORD) on any path and writes each one it receives to a file of its own.

Run with Debian's /usr/bin/python3 (it needs gi and GstRtspServer):

    rtsp_ingest.py --port 8654 --out-dir DIR [--codec h264|h265] [--user jwt] [--password TOKEN]

With --password every request needs Basic authentication as --user (default "jwt") with that
password, and only that user may publish. Each recording session goes to
DIR/recording-<n>.ts (numbered in the order the sessions were set up, from 1 or on from the
recordings already in DIR) as MPEG-TS of the --codec video, so a
file is readable while it is written and after the ingest was stopped. Prints "ready <port>"
once listening, "recording <path> <file>" when a session is set up, and exits cleanly on
SIGTERM or SIGINT.
"""

import argparse
import os
import re
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtsp, GstRtspServer  # noqa: E402

import gst_serve  # noqa: E402

# The last segment of a SETUP of an announced media: our hub writes "trackID=N", ffmpeg
# "streamid=N".
CONTROL = re.compile(r"(trackID|streamid|stream)=[0-9]+")
RECORDING = re.compile(r"recording-([0-9]+)\.ts")


class AnyPath(GstRtspServer.RTSPMountPoints):
    """Mount points that mount a recording factory at every path a publisher announces."""

    def __init__(self, new_factory):
        super().__init__()
        self._new_factory = new_factory
        self._mounted = set()

    def do_make_path(self, url):
        path = url.abspath
        last = path.rstrip("/").rsplit("/", 1)[-1]
        if not CONTROL.fullmatch(last) and path not in self._mounted:
            self._mounted.add(path)
            self.add_factory(path, self._new_factory(path))
        return path


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out-dir", required=True)
    p.add_argument("--codec", choices=["h264", "h265"], default="h264")
    p.add_argument("--user", default="jwt")
    p.add_argument("--password", default="")
    a = p.parse_args()

    Gst.init(None)
    os.makedirs(a.out_dir, exist_ok=True)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))

    perms = None
    if a.password:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "publisher")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        for perm in (GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS,
                     GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT):
            perms.add_permission_for_role("publisher", perm, True)

    # Numbered on from the recordings already there, so a restarted ingest adds to them.
    count = [max((int(m.group(1)) for m in map(RECORDING.fullmatch, os.listdir(a.out_dir)) if m),
                 default=0)]

    def new_factory(path):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
        factory.set_launch(f"( rtp{a.codec}depay name=depay0 ! {a.codec}parse ! mpegtsmux ! "
                           "filesink name=sink buffer-mode=unbuffered )")
        factory.set_shared(False)
        if perms is not None:
            factory.set_permissions(perms)

        def configure(_factory, media):
            count[0] += 1
            out = os.path.join(a.out_dir, f"recording-{count[0]}.ts")
            media.get_element().get_by_name("sink").set_property("location", out)
            print(f"recording {path} {out}", flush=True)

        factory.connect("media-configure", configure)
        return factory

    server.set_mount_points(AnyPath(new_factory))
    return gst_serve.serve(server, a.port)


if __name__ == "__main__":
    sys.exit(main())
