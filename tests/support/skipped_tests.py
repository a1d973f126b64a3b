#!/usr/bin/python3
"""Prints each test a CTest run left out, one a line: its name and why.

Left out are the tests that skipped themselves (exit status 77, or a
unittest skip) and the disabled ones; a test CTest could not run (a failed
fixture, a missing program) failed, and is not listed here. The reason is
unittest's skip reason, or else the last line the test printed.
Usage: skipped_tests.py JUNIT.xml   (as written by ctest --output-junit)
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

UNITTEST_SKIP = re.compile(r" \.\.\. skipped '(.*)'$", re.M)


def reason_of(case):
    output = case.findtext("system-out") or ""
    match = UNITTEST_SKIP.search(output)
    if match:
        return match.group(1)
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    if not lines:
        return "disabled" if case.get("status") == "disabled" else "no reason given"
    reason = lines[-1]
    # "NAME: skipped: WHY" says the name and the skip once too often.
    for prefix in (case.get("name") + ": ", "skipped: ", "skipped, "):
        if reason.startswith(prefix):
            reason = reason[len(prefix):]
    return reason


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: skipped_tests.py JUNIT.xml")
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        skipped = case.find("skipped")
        left_out = case.get("status") == "disabled" or (
            skipped is not None and skipped.get("message", "").startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")))
        if left_out:
            print("%s: %s" % (case.get("name"), reason_of(case)))


if __name__ == "__main__":
    main()
