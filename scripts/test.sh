#!/usr/bin/env bash
# Runs the format, lint and shell checks (scripts/lint.sh; clang-tidy only
# over what changed since its last clean whole-tree run); builds and runs
# the whole test suite three times: a normal build, one under
# AddressSanitizer + UndefinedBehaviorSanitizer, one under ThreadSanitizer;
# gives every fuzz target a short run on its seed corpus; builds the Debian
# packages from the normal build and checks them; and cross-builds the
# Windows programs and their unit tests, runs them under Wine and checks
# the Windows zip.
#   FL_TEST_QUICK=1   only the checks, the normal build, the packages and
#                     Windows
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite() {  # <build dir> [cmake args...]
  local dir=$1; shift
  echo "=== $dir"
  scripts/configure.sh "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "=== lint"
scripts/lint.sh --changed build

if [ -z "${FL_TEST_QUICK:-}" ]; then
  if [ -x scripts/fuzz.sh ]; then
    echo "=== fuzz (short runs on the seed corpora)"
    scripts/fuzz.sh 5
  fi
  # -O1 without debug information: the sanitizers' reports still name the
  # functions, and the Beast-heavy sources compile in a fraction of the time
  # (line tables alone cost a fifth of it).
  fast=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1")
  run_suite build-asan -DFL_SANITIZE=address "${fast[@]}"
  run_suite build-tsan -DFL_SANITIZE=thread "${fast[@]}"
fi
# The inspector page's modules, each *_test.mjs under Node's own test runner.
echo "=== inspector page model"
node --test src/inspect/assets/
# The normal build is the Release tree that is installed and packaged
# (scripts/configure.sh), so the packages cost no build of their own.
run_suite build
scripts/check-packages.sh build
# The Windows build (make windows) with its unit tests; the Wine run needs
# the Linux simulator and program of the normal build beside it.
echo "=== build-windows"
scripts/configure.sh build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
cmake --build build-windows -j "$jobs" --target all windows-zip
scripts/windows-tests.sh build-windows build
scripts/windows-package-check.sh build-windows build
