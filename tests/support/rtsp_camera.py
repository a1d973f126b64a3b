#!/usr/bin/python3
"""A live test camera: GStreamer's RTSP server on 127.0.0.1 (or --address), mount /live.

Run it inside a private network namespace: it binds the RTSP default port
554. It serves a live test picture and sound in the chosen profile, or a
clip from a file (Matroska with H.264 and optionally AAC) at its own pace.
"""
import argparse
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PICTURE = ("videotestsrc is-live=true pattern=smpte ! "
           "video/x-raw,width={width},height={height},framerate={fps}/1 ! ")
# One slice per picture: a camera's key frame in many slices would reach
# the relay as many packets of one timestamp.
H264 = ("x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast bitrate={kbps} "
        "key-int-max={gop} ! video/x-h264,profile=baseline ! rtph264pay name=pay{n} pt=96 config-interval=-1")
# B-frames: presentation and decoding order differ. A live encoder's
# timestamps follow the machine's load; tests that check the picture grid
# play a clip instead.
H264_BFRAMES = ("x264enc speed-preset=superfast bframes=2 b-adapt=false rc-lookahead=5 bitrate={kbps} "
                "key-int-max={gop} ! video/x-h264,profile=main ! rtph264pay name=pay{n} pt=96 config-interval=-1")
H265 = ("x265enc speed-preset=ultrafast tune=zerolatency bitrate={kbps} key-int-max={gop} ! "
        "rtph265pay name=pay{n} pt=96 config-interval=-1")
MPEG4 = ("avenc_mpeg4 bitrate={kbps}000 gop-size={gop} ! rtpmp4vpay name=pay{n} pt=96 config-interval=-1")
SOUND = "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample ! "
AAC = "audio/x-raw,rate=44100,channels=2 ! avenc_aac ! rtpmp4gpay name=pay{n} pt=97"
PCMA = "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay{n}"
PCMU = "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay{n}"
OPUS = "audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay name=pay{n} pt=98"
MP3 = "audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! rtpmpapay name=pay{n}"
L16 = "audio/x-raw,format=S16BE,rate=44100,channels=2 ! rtpL16pay name=pay{n}"

# A metadata track as many IP cameras announce one: an RTP stream of an
# application type that FFmpeg knows no codec for. Its packets (one XML
# document a second) are made by metadata_sender() below.
METADATA = ("appsrc name=pay{n} is-live=true format=time do-timestamp=true "
            'caps="application/x-rtp,media=application,payload=99,clock-rate=90000,'
            'encoding-name=VND.ONVIF.METADATA"')
METADATA_XML = ('<?xml version="1.0" encoding="UTF-8"?><tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema">'
                '<tt:Event><wsnt:NotificationMessage xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2">'
                "<wsnt:Message><tt:Message UtcTime=\"%d\"/></wsnt:Message></wsnt:NotificationMessage>"
                "</tt:Event></tt:MetadataStream>")

# Audio that cameras send and FLV cannot carry, or carries wrongly.
G726 = "audio/x-raw,rate=8000,channels=1 ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay{n}"
# Audio announced in the SDP that never sends a packet.
SILENT_PCMA = ('appsrc name=pay{n} is-live=true format=time '
               'caps="application/x-rtp,media=audio,payload=8,clock-rate=8000,encoding-name=PCMA"')

PROFILES = {
    "h264-aac": [PICTURE + H264, SOUND + AAC],
    "h264-pcma": [PICTURE + H264, SOUND + PCMA],
    "h264-pcmu": [PICTURE + H264, SOUND + PCMU],
    "h264-bframes-aac": [PICTURE + H264_BFRAMES, SOUND + AAC],
    "h264": [PICTURE + H264],
    "aac": [SOUND + AAC],
    "h264-opus": [PICTURE + H264, SOUND + OPUS],
    "h265-aac": [PICTURE + H265, SOUND + AAC],
    "h264-aac-metadata": [PICTURE + H264, SOUND + AAC, METADATA],
    "h264-g726": [PICTURE + H264, SOUND + G726],
    "h264-l16": [PICTURE + H264, SOUND + L16],
    "h264-silent-audio": [PICTURE + H264, SILENT_PCMA],
    "mpeg4-aac": [PICTURE + MPEG4, SOUND + AAC],
    "h264-mp3": [PICTURE + H264, SOUND + MP3],
}


def metadata_sender(appsrc):
    """Pushes one RTP packet of XML into appsrc every second, marker set."""
    state = {"seq": 0, "count": 0}

    def send():
        clock = appsrc.get_clock()
        if clock is None:
            return True  # not playing yet
        running = clock.get_time() - appsrc.get_base_time()
        timestamp = (running * 90000 // Gst.SECOND) & 0xFFFFFFFF
        header = struct.pack("!BBHII", 0x80, 0x80 | 99, state["seq"] & 0xFFFF, timestamp, 0x4D455441)
        payload = (METADATA_XML % state["count"]).encode()
        appsrc.emit("push-buffer", Gst.Buffer.new_wrapped(header + payload))
        print("metadata packet %d" % state["count"], flush=True)
        state["seq"] += 1
        state["count"] += 1
        return True

    GLib.timeout_add(1000, send)


def on_media_configure(_factory, media, profile):
    last = media.get_element().get_by_name("pay%d" % (len(PROFILES[profile]) - 1))
    if profile == "h264-aac-metadata":
        metadata_sender(last)
    elif profile == "h264-silent-audio":
        # One packet, so that the server can start the stream at all; then
        # nothing more.
        header = struct.pack("!BBHII", 0x80, 8, 0, 0, 0x41554449)
        last.emit("push-buffer", Gst.Buffer.new_wrapped(header + b"\xd5" * 160))


def file_launch(path, with_audio):
    # identity sync=true plays the clip at its own pace, as a camera would.
    parts = ['filesrc location="%s" ! matroskademux name=d '
             "d.video_0 ! queue ! h264parse ! identity sync=true ! rtph264pay name=pay0 pt=96 config-interval=-1"
             % path]
    if with_audio:
        parts.append("d.audio_0 ! queue ! aacparse ! identity sync=true ! rtpmp4gpay name=pay1 pt=97")
    return "( " + " ".join(parts) + " )"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--profile", default="h264-aac", choices=sorted(PROFILES))
    parser.add_argument("--file", help="serve this Matroska clip (H.264 video, AAC audio if --file-audio)")
    parser.add_argument("--file-audio", action="store_true")
    parser.add_argument("--shared", action="store_true", help="one playing of the clip for every client")
    parser.add_argument("--udp-only", action="store_true", help="offer RTP over UDP only, as some servers do")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", default="554")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=360)
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--kbps", type=int, default=1000)
    args = parser.parse_args()

    if args.file:
        launch = file_launch(args.file, args.file_audio)
    else:
        parts = [p.format(n=n, width=args.width, height=args.height, fps=args.fps, kbps=args.kbps,
                          gop=2 * args.fps)
                 for n, p in enumerate(PROFILES[args.profile])]
        launch = "( " + " ".join(parts) + " )"

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(args.port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    # A live camera has one pipeline for every client; a clip starts anew for each.
    factory.set_shared(args.shared or not args.file)
    factory.connect("media-configure", on_media_configure, args.profile)
    if args.udp_only:
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
    server.get_mount_points().add_factory("/live", factory)
    # Tests count the clients that came.
    server.connect("client-connected", lambda *_: print("client connected", flush=True))
    if server.attach(None) == 0:
        print("cannot listen on %s:%s" % (args.address, args.port), file=sys.stderr, flush=True)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
