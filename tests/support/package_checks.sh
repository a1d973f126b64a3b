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

# check_lintian DEB...: lintian as Debian's archive runs it; true when it
# reports no error and no warning.
check_lintian() {
  local out rc=0
  out=$(lintian --fail-on error,warning "$@" 2>&1) || rc=$?
  # As root it says that it would rather not be: not about the package.
  out=$(sed 's/running with root privileges is not recommended!//' <<<"$out")
  if [ "$rc" -eq 0 ] && ! grep -q '^[EW]: ' <<<"$out"; then
    echo "ok: lintian reports no error and no warning for $(basename -a "$@" | tr '\n' ' ')"
    [ -z "${out//[$'\n ']/}" ] || sed 's/^/  lintian: /' <<<"$out"
    return 0
  fi
  echo "FAIL: lintian (status $rc):"
  sed 's/^/  /' <<<"$out"
  return 1
}

# dpkg_in_scratch_root ROOT DPKG_ARGS...: dpkg on a scratch root (made with
# an empty status file) as root. The maintainer scripts run here, outside the
# root, with DPKG_ROOT naming it, as debhelper's scripts allow: a policy-rc.d
# in the root keeps deb-systemd-invoke from starting anything, and this
# machine's systemd is out of their sight (a mount namespace with
# /run/systemd empty), so they change nothing outside the root.
dpkg_in_scratch_root() {
  local root=$1
  shift
  mkdir -p "$root/usr/sbin"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  unshare --mount --propagation private -- /bin/sh -ec '
    [ ! -d /run/systemd ] || mount -t tmpfs -o size=1m tmpfs /run/systemd
    root=$1; shift
    exec dpkg --root="$root" --force-depends --force-script-chrootless "$@"' sh "$root" "$@"
}
