#!/usr/bin/env bash
# A stopped units_under_systemd leaves nothing behind: for each way a run is
# stopped (Ctrl-C in a terminal, a runner ending the job's process group, a
# kill of the script alone), a run is started, stopped by that signal once
# its container has booted and the package is installed, and then no
# overlay mount, no scratch folder and no process of its container may be
# left. What a failed case left is cleaned here, and named.
# Needs root and the packages (the debian_packages fixture's).
# Usage: interrupted_run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "interrupted_run: skipped: it needs root, as units_under_systemd does" >&2
  exit 77
fi
log=$(mktemp /tmp/feedrelay-interrupted-XXXXXX.log)
fail=0

# The scratch folder of the run in session $1: its container's root,
# named by systemd-nspawn's -D.
scratch_of() {
  local pid arg next
  for pid in $(ps -o pid= -s "$1" 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-nspawn ] || continue
    next=
    while IFS= read -r -d '' arg; do
      [ "$next" = yes ] && { dirname "$arg"; return 0; }
      [ "$arg" = -D ] && next=yes
    done <"/proc/$pid/cmdline"
  done
  return 1
}

# Of the pids given after it, those still running on the root of device $1.
rooted_on() {
  local dev=$1
  shift
  [ $# -gt 0 ] || return 0
  (cd /proc || exit 0; stat -L -c '%d %n' "${@/%//root}" 2>/dev/null; true) | awk -v dev="$dev" '$1 == dev { split($2, p, "/"); print p[1] }'
}

run_case() {  # what, signal, target (group or script)
  local what=$1 sig=$2 target=$3 pid scratch="" left="" tries dev inside container
  : >"$log"
  setsid "$src/tests/systemd/units_under_systemd.sh" "$src" "$build" >"$log" 2>&1 &
  pid=$!
  # Mid-run: the container booted and the package installed.
  tries=3000
  until grep -q "^test_0_.* ok$" "$log"; do
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: $what: the run ended before its first step:"; cat "$log"; fail=1; return; }
    [ -n "$scratch" ] || scratch=$(scratch_of "$pid" || true)
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "FAIL: $what: no first step within 300 s"; kill -KILL -- "-$pid"; fail=1; return; }
    sleep 0.1
  done
  [ -n "$scratch" ] || scratch=$(scratch_of "$pid")
  dev=$(stat -c %d "$scratch/root")
  # The container's processes, while its root is surely this run's.
  container=$(cd /proc && { stat -L -c '%d %n' [0-9]*/root 2>/dev/null; true; } | awk -v dev="$dev" '$1 == dev { split($2, p, "/"); print p[1] }')
  if [ "$target" = group ]; then kill "-$sig" -- "-$pid"; else kill "-$sig" "$pid"; fi
  wait "$pid" || true
  # Stopped, the test did not run on to its end.
  grep -q "^Ran [0-9]* tests" "$log" && left="$left the test ran on to its end;"
  # What is left once the script has ended.
  grep -q " $scratch/root " /proc/self/mountinfo && left="$left left the mount $scratch/root;"
  [ -e "$scratch" ] && left="$left left the folder $scratch;"
  # Its container ended before it (nothing on the root it unmounted).
  # shellcheck disable=SC2086
  inside=$(rooted_on "$dev" $container | tr '\n' ' ')
  [ -n "$inside" ] && left="$left left processes of its container: $inside;"
  # Its other processes (nspawn, the camera) die with the test: soon.
  tries=300
  while [ -n "$(ps -o pid= -s "$pid")" ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ "$tries" -gt 0 ] || left="$left left processes of the run: $(ps -o pid=,comm= -s "$pid" | tr -s ' \n' ' ');"
  if [ -z "$left" ]; then
    echo "ok: $what: nothing left"
    return
  fi
  echo "FAIL: $what:$left"
  sed -n '/^units_under_systemd: /p' "$log"
  fail=1
  # Cleaned here, so that the next case starts afresh: its container too.
  # shellcheck disable=SC2086
  inside=$(rooted_on "$dev" $container)
  # shellcheck disable=SC2086
  [ -z "$inside" ] || kill -KILL $inside
  tries=300
  # shellcheck disable=SC2086
  while [ -n "$(ps -o pid= -s "$pid" 2>/dev/null)$(rooted_on "$dev" $container)" ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  umount "$scratch/root" 2>/dev/null || umount -l "$scratch/root" 2>/dev/null || true
  grep -q " $scratch/root " /proc/self/mountinfo || rm -rf "$scratch"
}

run_case "Ctrl-C (SIGINT to the process group)" INT group
run_case "SIGTERM to the process group" TERM group
run_case "SIGTERM to the script alone" TERM script
rm -f "$log"
exit "$fail"
