#!/usr/bin/env bash
# Configures a build tree the way every entry point uses it (make demo,
# build, install, package, test), so that they share one tree and its
# compiler cache entries instead of reconfiguring each other:
#   scripts/configure.sh [build dir] [cmake args...]
# A Release build without debug information: the binaries are what gets
# installed and packaged (the program is 7 MB rather than 100 MB with -g,
# 4.3 MB stripped), and compiling without -g is faster. -O2 rather than
# CMake's -O3: g++ 12 at -O3 reports a false -Wrestrict in std::string code.
# Later arguments override these (the sanitizer builds of scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  --no-warn-unused-cli "$@" >/dev/null
