#!/usr/bin/python3
"""A live test camera: GStreamer's RTSP server on 127.0.0.1, mount /live.

Prints "ready" on stdout once the server listens. Run it inside a private
network namespace: it binds the RTSP default port 554.
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

VIDEO_H264 = (
    "videotestsrc is-live=true pattern=smpte ! "
    "video/x-raw,width={width},height={height},framerate={fps}/1 ! "
    "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast bitrate={kbps} key-int-max={gop} {x264extra} ! "
    "video/x-h264,profile={h264profile} ! rtph264pay name=pay{n} pt=96 config-interval=-1"
)
AUDIO_AAC = (
    "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample ! "
    "audio/x-raw,rate=44100,channels=2 ! avenc_aac ! rtpmp4gpay name=pay{n} pt=97"
)

PROFILES = {
    # The demo's camera: H.264 picture with AAC sound.
    "default": [VIDEO_H264, AUDIO_AAC],
    "video-only": [VIDEO_H264],
    "audio-only": [AUDIO_AAC],
}


def launch_line(profile, width, height, fps, kbps):
    parts = []
    for n, part in enumerate(PROFILES[profile]):
        parts.append(part.format(n=n, width=width, height=height, fps=fps, kbps=kbps,
                                 gop=2 * fps, x264extra="", h264profile="baseline"))
    return "( " + " ".join(parts) + " )"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--profile", default="default", choices=sorted(PROFILES))
    parser.add_argument("--launch", help="a whole gst-rtsp-server launch line instead of a profile")
    parser.add_argument("--port", default="554")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=360)
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--kbps", type=int, default=1000)
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(args.port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(args.launch or launch_line(args.profile, args.width, args.height, args.fps, args.kbps))
    # One live pipeline for every client, as a camera has.
    factory.set_shared(True)
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        print("cannot listen on 127.0.0.1:%s" % args.port, file=sys.stderr, flush=True)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
