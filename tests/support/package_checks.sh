# Shell functions the package tests share (sourced, not run).

# reports_missing_camera NETNS_RUN BINARY ERRFILE: runs an installed relay
# once in a namespace of its own, where no camera listens; true when it
# says so. The relay idles after that, so it is killed.
reports_missing_camera() {
  local netns_run=$1 binary=$2 err=$3 pid
  "$netns_run" timeout -s KILL 15 "$binary" 2>"$err" >/dev/null &
  pid=$!
  for _ in $(seq 150); do grep -q "Input file open input failed" "$err" && break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -q "Input file open input failed" "$err"
}
