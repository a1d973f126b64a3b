#!/usr/bin/python3
"""Prints the tests of an end-to-end module, one CLASS.METHOD a line, in the
order unittest runs them: CMake makes a CTest entry of each, so that the
entries run side by side and the longest test, not the module, bounds a run.

Usage: list_tests.py MODULE.py   (imports the module; starts nothing)
"""
import importlib.util
import os
import sys
import unittest


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: list_tests.py MODULE.py")
    path = os.path.abspath(sys.argv[1])
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

    def flatten(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                yield from flatten(item)
            else:
                yield item

    ids = [test.id() for test in flatten(unittest.defaultTestLoader.loadTestsFromModule(module))]
    # A module that fails to import shows up as a loader's failure entry.
    broken = [i for i in ids if i.startswith("unittest.loader.")]
    if broken or not ids:
        sys.exit("list_tests.py: %s: no tests found, or it failed to load" % path)
    for test_id in ids:
        print(test_id[len(name) + 1:])


if __name__ == "__main__":
    main()
