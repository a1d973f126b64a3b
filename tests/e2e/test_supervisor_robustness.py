"""The supervisor under hostile input and signals, with fake relays.

Run inside a private network namespace: test_supervisor_robustness.py RELAY_BINARY.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import supervised  # noqa: E402

if __name__ == "__main__":
    supervised.main()
