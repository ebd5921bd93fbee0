"""A test camera: a live H.264 or H.265 test picture served over RTSP on 127.0.0.1.

Run with Debian's /usr/bin/python3 (it needs gi and GstRtspServer):

    rtsp_camera.py --port 8554 [--codec h264|h265] [--width 640] [--height 480] [--fps 25]
                   [--path /stream] [--user U --password P]
                   [--scene bars|static|moving] [--move-seconds N] [--key-frame-interval F]

With --user every request needs Digest authentication. The scenes: "bars" is GStreamer's test
picture; "static" is a textured still picture with fresh sensor noise in every frame; "moving"
is that picture with a white block of a fifth of its width bouncing around it from the moment
the stream is first played, for --move-seconds (0: for ever), then standing still; SIGUSR1 stops
it where it is at once (for a test that decides itself when the motion ends). A key frame comes
every --key-frame-interval frames (0, the default: every --fps frames, one a second). Prints
"ready <port>" once listening and exits cleanly on SIGTERM or SIGINT.
"""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

import gst_serve  # noqa: E402


def move_block(media, span_x, span_y, seconds, halted):
    """Bounces the block's pad around the picture, like a ball on a table, so that it keeps
    entering parts of the picture it has not been in for a while, until seconds have passed
    (0: no limit) or halted() turns true."""
    pad = media.get_element().get_by_name("mix").get_static_pad("sink_2")
    start = GLib.get_monotonic_time()

    def bounce(distance, span):
        at = int(distance) % (2 * span) if span > 0 else 0
        return at if at <= span else 2 * span - at

    def step():
        elapsed = (GLib.get_monotonic_time() - start) / 1e6
        if (seconds > 0 and elapsed > seconds) or halted():
            return GLib.SOURCE_REMOVE
        # Across in about 1.6 s and down in about 1.1 s: the two never fall into step.
        pad.set_property("xpos", bounce(elapsed * span_x / 1.6, span_x))
        pad.set_property("ypos", bounce(elapsed * span_y / 1.1, span_y))
        return GLib.SOURCE_CONTINUE

    GLib.timeout_add(40, step)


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
    p.add_argument("--scene", choices=["bars", "static", "moving"], default="bars")
    p.add_argument("--move-seconds", type=float, default=0)
    p.add_argument("--key-frame-interval", type=int, default=0)
    a = p.parse_args()

    Gst.init(None)
    fps = max(1, a.fps)
    key_int = a.key_frame_interval if a.key_frame_interval > 0 else fps
    caps = f"video/x-raw,width={a.width},height={a.height},framerate={fps}/1"
    block = max(8, a.width // 5)
    if a.scene == "bars":
        src = f"videotestsrc is-live=true ! {caps} ! "
    else:
        # Colour bars as the texture, snow at a tenth of full strength as the sensor noise.
        src = (f"videotestsrc is-live=true pattern=smpte ! {caps} ! mix.sink_0 "
               f"videotestsrc is-live=true pattern=snow ! {caps} ! mix.sink_1 ")
        if a.scene == "moving":
            src += (f"videotestsrc is-live=true pattern=white ! "
                    f"video/x-raw,width={block},height={block},framerate={fps}/1 ! mix.sink_2 ")
        src += (f"compositor name=mix background=black sink_1::alpha=0.1 "
                f"sink_2::xpos=0 sink_2::ypos={max(0, (a.height - block) // 2)} ! "
                f"videoconvert ! video/x-raw,format=I420,width={a.width},height={a.height} ! ")
    # One slice per picture: ffmpeg's null muxer complains about the repeated time stamps of
    # x264's sliced threads, which would hide real errors in the decode checks.
    if a.codec == "h264":
        enc = (f"x264enc tune=zerolatency sliced-threads=false key-int-max={key_int} "
               "speed-preset=ultrafast ! "
               "rtph264pay name=pay0 pt=96 config-interval=-1")
    else:
        enc = (f"x265enc tune=zerolatency key-int-max={key_int} speed-preset=ultrafast ! "
               "rtph265pay name=pay0 pt=96 config-interval=-1")

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( " + src + enc + " )")
    factory.set_shared(True)
    if a.scene == "moving":
        # The flag is set on the main loop, where the block's steps run too.
        halt = {"now": False}

        def on_halt():
            halt["now"] = True
            return GLib.SOURCE_CONTINUE

        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, on_halt)
        factory.connect("media-configure",
                        lambda _f, media: move_block(media, a.width - block, a.height - block,
                                                     a.move_seconds, lambda: halt["now"]))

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
    return gst_serve.serve(server, a.port)


if __name__ == "__main__":
    sys.exit(main())
