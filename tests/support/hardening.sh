# Shell functions for the hardening checks (sourced, not run).

# hardening_missing BINARY [TOOL_PREFIX]: prints what of Debian's usual
# hardening the binary lacks, one a line, nothing when it has it all: PIE,
# RELRO, BIND_NOW and the stack protector. A board's binary is read with
# its cross tools (TOOL_PREFIX aarch64-linux-gnu-, say).
hardening_missing() {
  local bin=$1 tools=${2:-}
  grep -q 'DYN (Position-Independent Executable' <("${tools}readelf" -h "$bin") || echo "PIE"
  grep -q GNU_RELRO <("${tools}readelf" -lW "$bin") || echo "RELRO"
  grep -q BIND_NOW <("${tools}readelf" -d "$bin") || echo "BIND_NOW (full RELRO)"
  grep -q __stack_chk_fail <("${tools}nm" -D "$bin") || echo "the stack protector"
}
