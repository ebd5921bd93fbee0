#!/usr/bin/python3
# The peer side of the fan-out benchmark (bench/stream_fanout): GStreamer's RTSP server serving
# one H.264 elementary stream file at its own pace to every reader of rtsp://127.0.0.1:<port>/bench
# from one shared pipeline, interleaved over TCP. Prints "port=<port>" once it listens.
#
# Run by Debian's own python3 (python3-gi, gir1.2-gst-rtsp-server-1.0).
# Usage: stream_fanout_peer.py <file.h264> <mtu>
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    path, mtu = sys.argv[1], int(sys.argv[2])
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    # h264parse times the stream by the frame rate of its SPS; identity sync=true holds each
    # access unit back until its time, as a camera would send it.
    location = path.replace("\\", "\\\\").replace('"', '\\"')
    factory.set_launch(
        f'( filesrc location="{location}" ! h264parse ! video/x-h264,alignment=au '
        f"! identity sync=true ! rtph264pay name=pay0 pt=96 mtu={mtu} config-interval=-1 )"
    )
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/bench", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen")
    print(f"port={server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
