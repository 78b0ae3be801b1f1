#!/usr/bin/env bash
# The uninstall behind `make uninstall`: removes every file that the last
# `make install` from this build tree installed (its install_manifest.txt,
# below the DESTDIR that install used), then the directories that install
# created, where they are left empty. sudo is used only
# when a file cannot be removed otherwise.
#   scripts/uninstall.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
manifest=$build/install_manifest.txt
if [ ! -f "$manifest" ]; then
  echo "Nothing to uninstall: $manifest does not exist (run make install first)." >&2
  exit 1
fi

destdir=$(cat "$build/install_destdir" 2>/dev/null || true)
files=()
# The last line has no line feed.
while IFS= read -r f || [ -n "$f" ]; do files+=("$destdir$f"); done <"$manifest"

SUDO=()
for f in "${files[@]}"; do
  if [ -e "$f" ] && [ ! -w "$(dirname "$f")" ] && [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
done
for f in "${files[@]}"; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  echo "-- Removing: $f"
  "${SUDO[@]}" rm -f "$f"
done
# Deepest first (the list is in reverse order).
if [ -f "$build/install_new_dirs" ]; then
  while IFS= read -r d; do
    [ -d "$destdir$d" ] && "${SUDO[@]}" rmdir --ignore-fail-on-non-empty "$destdir$d"
  done <"$build/install_new_dirs"
fi
rm -f "$manifest" "$build/install_destdir" "$build/install_new_dirs"
