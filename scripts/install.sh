#!/usr/bin/env bash
# The install behind `make install`: builds what is installed and nothing
# else (the program, the gateway simulator, their shell completions and
# manual pages), then installs it stripped under the prefix, below $DESTDIR
# when that is set. sudo is used only when the destination is not writable.
#   scripts/install.sh [build dir] [prefix, default /usr/local]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=${2:-/usr/local}
cmake --build "$build" -j "$(nproc)" --target installables

dest=${DESTDIR:-}$prefix
# The directories this install creates, found by a trial install into a
# scratch directory, so that `make uninstall` can remove them again.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
(cd "$stage$prefix" && find . -mindepth 1 -type d | sed 's|^\./||') | while IFS= read -r d; do
  [ -d "$dest/$d" ] || echo "$prefix/$d"
done | sort -r >"$build/install_new_dirs"

SUDO=()
for d in "$dest" "$dest/bin" "$dest/share"; do
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  if [ ! -w "$d" ] && [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
done
"${SUDO[@]}" env DESTDIR="${DESTDIR:-}" cmake --install "$build" --strip --prefix "$prefix"
# The list of installed files (without $DESTDIR, which is kept beside it) is
# what `make uninstall` removes, with the new directories; keep it the
# user's, so that a later install can rewrite it.
if [ ${#SUDO[@]} -gt 0 ]; then
  sudo chown "$(id -u):$(id -g)" "$build/install_manifest.txt"
fi
printf '%s\n' "${DESTDIR:-}" >"$build/install_destdir"

