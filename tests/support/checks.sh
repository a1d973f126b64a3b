# What the shell tests of builds and packages share (sourced, not run): a
# scratch folder that goes when the test ends, however it ends, and check.

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Ended by a signal (a stopped test run), the scratch goes too.
trap 'exit 143' TERM
trap 'exit 130' INT
fail=0

# check WHAT COMMAND...: runs the command quietly and reports it; a failure
# sets fail, and the test goes on to its other checks.
check() {
  local what=$1; shift
  if ! "$@" >/dev/null 2>&1; then echo "FAIL: $what"; fail=1; else echo "ok: $what"; fi
}

# first_request ADDRESS RELAY: the first request line the relay sends its
# camera, in a private namespace where ADDRESS is a loopback address: the
# URL it really asks for (a compiler may keep no string of it).
first_request() {
  "$src/scripts/netns-run" /bin/bash -c '[ "$1" = 127.0.0.1 ] || ip addr add "$1/32" dev lo; shift; exec "$@"' _ "$1" \
    /usr/bin/python3 "$src/tests/support/first_request.py" "$1" 554 60 "$2" || true
}
