"""What the GStreamer RTSP peers (rtsp_camera.py, rtsp_ingest.py) share: serving until told to
stop."""

import signal
import sys

from gi.repository import GLib


def serve(server, port):
    """Attaches server (listening on 127.0.0.1:port) to the default main context, prints
    "ready <port>", and runs the main loop until SIGTERM or SIGINT. Returns the exit code: 0, or
    1 when the server cannot listen."""
    if server.attach(None) == 0:
        print(f"cannot listen on 127.0.0.1:{port}", file=sys.stderr, flush=True)
        return 1
    loop = GLib.MainLoop()

    def quit_loop():
        loop.quit()
        return GLib.SOURCE_REMOVE

    for signo in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signo, quit_loop)
    print(f"ready {port}", flush=True)
    loop.run()
    return 0
