#!/usr/bin/python3
"""Prints each test a CTest run left out, one a line: its name and why.

The reason is the last line the test printed (a test that skips itself
says why), or CTest's own when it did not run it at all.
Usage: skipped_tests.py JUNIT.xml   (as written by ctest --output-junit)
"""
import sys
import xml.etree.ElementTree as ElementTree


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: skipped_tests.py JUNIT.xml")
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None and case.get("status") not in ("notrun", "disabled"):
            continue
        output = [line.strip() for line in (case.findtext("system-out") or "").splitlines() if line.strip()]
        reason = output[-1] if output else (skipped.get("message") if skipped is not None else "") or "not run"
        # "NAME: skipped: WHY" says the name and the skip once too often.
        for prefix in (case.get("name") + ": ", "skipped: ", "skipped, "):
            if reason.startswith(prefix):
                reason = reason[len(prefix):]
        print("%s: %s" % (case.get("name"), reason))


if __name__ == "__main__":
    main()
