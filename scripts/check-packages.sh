#!/usr/bin/env bash
# Builds the Debian packages from a configured build tree and checks them
# without installing them into this machine:
#   - file names as Debian names them, version from the project, and a
#     packaging/changelog entry for that version;
#   - control fields, and dependencies computed from the binaries: every
#     library a packaged executable needs comes from a declared package,
#     OpenSSL's among those of fernloop-cli, and no HTTP library;
#   - the exact file list (program, simulator, completions, manual pages,
#     documents), binaries stripped;
#   - extracted into a scratch directory: the program runs `version`, bash
#     loads the completion file and completes "fernloop-cli li<TAB>" on a
#     terminal, every manual page renders with groff -ww without warnings;
#   - lintian reports no error; apt-get --simulate resolves the install.
#   scripts/check-packages.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

echo "=== packages ($build)"
cmake --build "$build" -j "$(nproc)" --target installables
rm -rf "$build/packages"
if ! (cd "$build" && cpack) >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log" >&2
  echo "cpack failed" >&2
  exit 1
fi
grep -E '^CPack: - package:' "$build/cpack.log"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debversion=$(dpkg-parsechangelog -l packaging/changelog -S Version)
arch=$(dpkg --print-architecture)
if [ "${debversion%-*}" = "$version" ]; then
  pass "packaging/changelog has an entry for $debversion"
else
  fail "packaging/changelog's latest entry is $debversion, the project is $version"
fi
cli=$build/packages/fernloop-cli_${debversion}_${arch}.deb
sim=$build/packages/fernloop-gateway-sim_${debversion}_${arch}.deb
for deb in "$cli" "$sim"; do
  [ -f "$deb" ] || { echo "FAIL: $deb was not built" >&2; exit 1; }
done
pass "built $(basename "$cli") and $(basename "$sim")"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Package names of a Depends field, without versions.
depends_names() { dpkg-deb -f "$1" Depends | tr ',|' '\n' | sed 's/(.*//; s/ //g' | sed '/^$/d'; }

check_package() {  # <deb> <package> <expected files file>
  local deb=$1 name=$2 expected=$3 root=$scratch/$2
  for field in Package Version Architecture Maintainer Section Priority Description Depends; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$name: no $field field"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$name: Package is not $name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$debversion" ] || fail "$name: Version is not $debversion"
  echo "   $name Depends: $(dpkg-deb -f "$deb" Depends)"

  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$scratch/$name.files"
  if diff -u "$expected" "$scratch/$name.files"; then
    pass "$name: file list"
  else
    fail "$name: file list differs from the expected one (above)"
  fi

  dpkg-deb -x "$deb" "$root"
  local exe lib path owner
  for exe in "$root"/usr/bin/*; do
    if readelf -S "$exe" | grep -qE '\.symtab|\.debug_'; then fail "$exe is not stripped"; fi
    for lib in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      # The file the loader picks here, and the package that installed it
      # (registered under /lib or /usr/lib, whichever the loader reports).
      path=$(ldd "$exe" | awk -v lib="$lib" '$1 == lib && $2 == "=>" {print $3}')
      path=${path:-/lib64/$lib}
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null ||
        dpkg -S "/usr$path" 2>/dev/null || true)
      owner=$(head -1 <<<"$owner" | cut -d: -f1)
      if [ -z "$owner" ]; then
        fail "$name: no installed package provides $lib ($path)"
      elif ! depends_names "$deb" | grep -qx "$owner"; then
        fail "$name: $(basename "$exe") needs $lib from $owner, which Depends does not declare"
      fi
    done
  done
  pass "$name: stripped, every needed library's package declared"
}

{
  echo /usr/bin/fernloop-cli
  echo /usr/share/bash-completion/completions/fernloop-cli
  echo /usr/share/doc/fernloop-cli/README.md
  echo /usr/share/doc/fernloop-cli/changelog.Debian.gz
  echo /usr/share/doc/fernloop-cli/copyright
  echo /usr/share/fish/vendor_completions.d/fernloop-cli.fish
  for page in "$build"/share/man/man1/fernloop-cli*.1; do
    echo "/usr/share/man/man1/$(basename "$page").gz"
  done
  echo /usr/share/zsh/vendor-completions/_fernloop-cli
} | sort >"$scratch/cli.expected"
if ! grep -qx /usr/share/man/man1/fernloop-cli.1.gz "$scratch/cli.expected" ||
  ! grep -qx /usr/share/man/man1/fernloop-cli-listen.1.gz "$scratch/cli.expected"; then
  fail "the build wrote no page for fernloop-cli or fernloop-cli listen"
fi
printf '%s\n' /usr/bin/fernloop-gateway-sim /usr/share/doc/fernloop-gateway-sim/changelog.Debian.gz \
  /usr/share/doc/fernloop-gateway-sim/copyright /usr/share/man/man1/fernloop-gateway-sim.1.gz |
  sort >"$scratch/sim.expected"

check_package "$cli" fernloop-cli "$scratch/cli.expected"
check_package "$sim" fernloop-gateway-sim "$scratch/sim.expected"
if depends_names "$cli" | grep -q '^libssl'; then
  pass "fernloop-cli depends on libssl"
else
  fail "fernloop-cli does not declare libssl"
fi
if depends_names "$cli" | grep -q '^libcurl'; then
  fail "fernloop-cli still depends on libcurl"
else
  pass "fernloop-cli does not depend on libcurl"
fi

# The extracted program, with a scratch home so nothing of this user's is read.
bin=$scratch/fernloop-cli/usr/bin
export HOME=$scratch/home APPDATA=$scratch/home
mkdir -p "$HOME"
out=$("$bin/fernloop-cli" version | head -1)
if [ "$out" = "FernLoop CLI v$version" ]; then
  pass "extracted fernloop-cli version: $out"
else
  fail "extracted fernloop-cli version printed '$out'"
fi
if "$scratch/fernloop-gateway-sim/usr/bin/fernloop-gateway-sim" --help >/dev/null; then
  pass "extracted fernloop-gateway-sim --help"
else
  fail "extracted fernloop-gateway-sim --help"
fi

# bash on a terminal: source the packaged file, type "fernloop-cli li" and Tab.
completed=$(PATH="$bin:$PATH" python3 - "$scratch/fernloop-cli/usr/share/bash-completion/completions/fernloop-cli" <<'PY'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.environ.update({"PS1": "$ ", "INPUTRC": "/dev/null", "TERM": "dumb"})
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
def read_until(marker, timeout=10):
    buf, end = b"", time.time() + timeout
    while marker not in buf and time.time() < end:
        if select.select([fd], [], [], 0.2)[0]:
            try:
                buf += os.read(fd, 4096)
            except OSError:
                break
    return buf
# The marker is quoted so that the echo of the typed line does not match.
os.write(fd, ("source '%s'; echo RE''ADY\n" % sys.argv[1]).encode())
read_until(b"READY\r\n")
os.write(fd, b"fernloop-cli li\t")
line = read_until(b"listen ")
os.write(fd, b"\x03exit\n")
print("listen" if b"fernloop-cli listen " in line else repr(line[-200:]))
PY
)
if [ "$completed" = listen ]; then
  pass "bash completes 'fernloop-cli li<TAB>' to 'fernloop-cli listen '"
else
  fail "bash completion of 'fernloop-cli li<TAB>' gave: $completed"
fi

pages=0
for page in "$scratch"/*/usr/share/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -ww -man -Tutf8 -z 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  pages=$((pages + 1))
done
pass "$pages manual pages render with groff -ww without warnings"

echo "--- lintian"
if lintian --fail-on error "$cli" "$sim" 2> >(grep -v 'running with root privileges' >&2); then
  pass "lintian: no errors"
else
  fail "lintian reports errors"
fi

if sim_out=$(apt-get install --simulate --reinstall "./$cli" "./$sim" 2>&1) &&
  grep -q '^Inst fernloop-cli ' <<<"$sim_out" && grep -q '^Inst fernloop-gateway-sim ' <<<"$sim_out"; then
  pass "apt-get install --simulate resolves both packages"
else
  fail "apt-get install --simulate: $sim_out"
fi

if [ "$failures" -ne 0 ]; then
  echo "=== packages: $failures check(s) failed" >&2
  exit 1
fi
echo "=== packages: all checks passed"
