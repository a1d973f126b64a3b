#!/usr/bin/env bash
# Copies the source tree as a clone would have it: its tracked files and new
# ones not ignored, none of its build folders.
# Usage: copy_source.sh SOURCE_DIR DEST_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
dest=$2
mkdir -p "$dest"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    tar -C "$src" --null -T - -cf - | tar -xf - -C "$dest"
else
  # A copy without git (a test root's): everything but the build folders.
  tar -C "$src" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$dest"
fi
