"""Two builds of the relay read one camera session whose RTSP/TCP stream
comes in pieces of random sizes, from 1 byte up ('$' frames cut anywhere,
a 64 KiB frame, replies and requests between frames, junk bytes): both
print the same lines, give the same answers to the camera's requests and
make the same recording, byte for byte.

Run inside a private network namespace:
test_split_stream.py REFERENCE_BINARY OTHER_BINARY. The reference is the
build on the system's FFmpeg, the other the small build, whose FFmpeg reads
the connection through a buffer of its own.
"""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import testbed  # noqa: E402
from test_builds_agree import messages  # noqa: E402

BINARIES = []  # reference, other: from the command line
CAMERA_PORT = 8554
END_CSEQ = 1000  # split_camera.py's last request: everything before it has been read

# Seeds of the pieces' sizes, and the camera's profile.
CASES = {
    "h264_aac_seed_1": (1, "h264-aac"),
    "h264_aac_seed_2": (2, "h264-aac"),
    "h264_pcma_seed_3": (3, "h264-pcma"),
}


def answers(text, client):
    """The answers of one client to the camera's requests: (CSeq, bytes)."""
    return re.findall(r"^client %d answered (\S+) ([0-9a-f]+)$" % client, text, re.M)


def session(binary, camera, client):
    """What one relay makes of the camera's session: its lines, its own
    messages, its answers and the recording's bytes."""
    bed = testbed.Testbed(binary)
    try:
        bed.start_nginx()
        bed.start_relay()
        testbed.wait_for(lambda: any(cseq == str(END_CSEQ) for cseq, _ in answers(camera.stdout("split-camera"), client)),
                         300, lambda: "client %d to answer CSeq %d (camera: %r, relay: %r)"
                         % (client, END_CSEQ, camera.stdout("split-camera")[-2000:], bed.stderr()[-2000:]))
        # The relay has printed the line of every packet it read before that
        # request; it reads no more. Its end closes the RTMP session, and
        # nginx logs the session once it has written all of it.
        lines = bed.relay_lines()
        bed.kill(bed.relay)
        testbed.wait_for(lambda: testbed.read_text(os.path.join(bed.dir, "rtmp-access.log")).strip(), 60,
                         "nginx to log the relay's session")
        bed.stop()
        with open(bed.recording, "rb") as f:
            recording = f.read()
        return {"lines": lines, "messages": messages(bed.stderr()), "answers": answers(camera.stdout("split-camera"), client),
                "recording": recording}
    finally:
        bed.stop()
        bed.remove()


class SplitStream(unittest.TestCase):
    def check_case(self, seed, profile):
        camera = testbed.Testbed(BINARIES[0])
        try:
            real = camera._start("camera", [testbed.PYTHON, os.path.join(testbed.HERE, "rtsp_camera.py"),
                                            "--profile", profile, "--port", str(CAMERA_PORT)])
            testbed.wait_for(lambda: testbed.listening(CAMERA_PORT) or real.poll() is not None, 60, "the camera to listen")
            split = camera._start("split-camera", [testbed.PYTHON, os.path.join(testbed.HERE, "split_camera.py"),
                                                   "--camera-port", str(CAMERA_PORT), "--seed", str(seed)])
            testbed.wait_for(lambda: testbed.listening(554) or split.poll() is not None, 120,
                             lambda: "the split camera to listen (%r)" % camera.stderr("split-camera"))
            reference, other = (session(binary, camera, n + 1) for n, binary in enumerate(BINARIES))
        finally:
            camera.stop()
            camera.remove()
        self.assertGreater(len(reference["lines"]), 100, "packets relayed from the session")
        self.assertEqual(set(reference["lines"]), {testbed.SUCCESS_LINE}, "the reference's lines")
        # OPTIONS, the junk line that reads as a request (answered without a
        # CSeq), and the last request; the junk line that begins with a NUL
        # byte reads as an empty line.
        self.assertEqual([cseq for cseq, _ in reference["answers"]], ["500", "None", str(END_CSEQ)],
                         "the requests the reference answered")
        self.assertGreater(len(reference["recording"]), 100000, "bytes recorded")
        self.assertEqual(other["lines"], reference["lines"], "the relay's lines")
        self.assertEqual(other["messages"], reference["messages"], "the program's messages")
        self.assertEqual(other["answers"], reference["answers"], "the answers to the camera's requests")
        self.assertTrue(other["recording"] == reference["recording"],
                        "the recordings differ: %d and %d bytes" % (len(reference["recording"]), len(other["recording"])))


def _case_test(case):
    def test(self):
        self.check_case(*CASES[case])
    return test


for _name in CASES:
    setattr(SplitStream, "test_" + _name, _case_test(_name))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: %s REFERENCE_BINARY OTHER_BINARY [unittest args]" % sys.argv[0])
    BINARIES[:] = [os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))]
    unittest.main(verbosity=2)
