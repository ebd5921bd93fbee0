"""A test camera: a live H.264 or H.265 test picture served over RTSP on 127.0.0.1.

Run with Debian's /usr/bin/python3 (it needs gi and GstRtspServer):

    rtsp_camera.py --port 8554 [--codec h264|h265] [--width 640] [--height 480] [--fps 25]
                   [--path /stream] [--user U --password P]

With --user every request needs Digest authentication. Prints "ready <port>" once listening
and exits cleanly on SIGTERM or SIGINT.
"""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--codec", choices=["h264", "h265"], default="h264")
    p.add_argument("--width", type=int, default=640)
    p.add_argument("--height", type=int, default=480)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--path", default="/stream")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    a = p.parse_args()

    Gst.init(None)
    fps = max(1, a.fps)
    src = (f"videotestsrc is-live=true ! video/x-raw,width={a.width},height={a.height},"
           f"framerate={fps}/1 ! ")
    # One slice per picture: ffmpeg's null muxer complains about the repeated time stamps of
    # x264's sliced threads, which would hide real errors in the decode checks.
    if a.codec == "h264":
        enc = (f"x264enc tune=zerolatency sliced-threads=false key-int-max={fps} "
               "speed-preset=ultrafast ! "
               "rtph264pay name=pay0 pt=96 config-interval=-1")
    else:
        enc = (f"x265enc tune=zerolatency key-int-max={fps} speed-preset=ultrafast ! "
               "rtph265pay name=pay0 pt=96 config-interval=-1")

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( " + src + enc + " )")
    factory.set_shared(True)

    if a.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        auth.add_digest(a.user, a.password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        perms.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                      True)
        factory.set_permissions(perms)

    server.get_mount_points().add_factory(a.path, factory)
    if server.attach(None) == 0:
        print(f"cannot listen on 127.0.0.1:{a.port}", file=sys.stderr, flush=True)
        return 1

    loop = GLib.MainLoop()

    def quit_loop():
        loop.quit()
        return GLib.SOURCE_REMOVE

    for signo in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signo, quit_loop)
    print(f"ready {a.port}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
