#!/usr/bin/python3
"""Prints the tests of an end-to-end module, one CLASS.METHOD a line, in the
order unittest runs them: CMake makes a CTest entry of each, so that the
entries run side by side and the longest test, not the module, bounds a run.

Usage: list_tests.py MODULE.py
Importing a module may ask ffprobe for the library's version; it starts no
server and writes nothing (no bytecode cache in the source tree either).
"""
import os
import sys
import types
import unittest

sys.dont_write_bytecode = True


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: list_tests.py MODULE.py")
    path = os.path.abspath(sys.argv[1])
    name = os.path.splitext(os.path.basename(path))[0]
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)

    def flatten(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                yield from flatten(item)
            else:
                yield item

    tests = list(flatten(unittest.defaultTestLoader.loadTestsFromModule(module)))
    # What fails to load shows up as a loader's failure entry.
    broken = [test.id() for test in tests if test.id().startswith("unittest.loader.")]
    if broken or not tests:
        sys.exit("list_tests.py: %s: no tests found, or they failed to load: %s" % (path, broken))
    for test in tests:
        # As unittest.main names a test of the module it runs: CLASS.METHOD.
        print("%s.%s" % (type(test).__name__, test._testMethodName))


if __name__ == "__main__":
    main()
