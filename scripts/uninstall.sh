#!/usr/bin/env bash
# The uninstall behind `make uninstall`: removes every file that the last
# `make install` from this build tree installed (its install_manifest.txt),
# then the documentation directory if it is left empty. sudo is used only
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

SUDO=()
while IFS= read -r f; do
  if [ -e "$f" ] && [ ! -w "$(dirname "$f")" ] && [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
done <"$manifest"
while IFS= read -r f; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  echo "-- Removing: $f"
  "${SUDO[@]}" rm -f "$f"
done <"$manifest"
grep '/share/doc/fernloop-cli/' "$manifest" | head -1 | xargs -r dirname |
  xargs -r "${SUDO[@]}" rmdir --ignore-fail-on-non-empty
rm -f "$manifest"
