"""A short real relay under valgrind's memcheck: no invalid access, no leak.

Run inside a private network namespace: test_memcheck.py RELAY_BINARY.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from testbed import SUCCESS_LINE, RelayTestCase  # noqa: E402


class Memcheck(RelayTestCase):
    def test_short_relay_is_clean(self):
        bed = self.bed
        log = os.path.join(bed.dir, "memcheck.log")
        bed.start_camera()
        bed.start_nginx()
        bed.relay_binary = "valgrind"
        # The contexts are never closed by design, and FFmpeg's reference-
        # counted parameter sets are pointed to only from inside their blocks
        # ("possibly lost"): only definite and indirect losses are errors.
        bed.start_relay(["--leak-check=full", "--show-leak-kinds=definite,indirect",
                         "--errors-for-leak-kinds=definite,indirect",
                         "--log-file=" + log, self.relay_binary])
        bed.wait_for_lines(300, timeout=300)
        bed.stop()  # memcheck reports when the relay is terminated
        report = testbed.read_text(log)
        self.assertIn("LEAK SUMMARY", report, report[-2000:])
        self.assertEqual(set(bed.relay_lines()), {SUCCESS_LINE})
        self.assertIsNotNone(re.search(r"ERROR SUMMARY: 0 errors", report), report[-4000:])
        self.assertNotRegex(report, r"Invalid (read|write|free)")
        for kind in ("definitely", "indirectly"):
            self.assertRegex(report, r"%s lost: 0 bytes in 0 blocks" % kind)


if __name__ == "__main__":
    testbed.main()
