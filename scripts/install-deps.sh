#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and the npm
# packages of the browser tests. Only what is missing is installed, so
# running it again is cheap.
#   scripts/install-deps.sh [--packaging] [--bench] [--windows]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev ca-certificates
  libfmt-dev
  # Not for the program: the reference YAML reader of fuzz/fuzz_yaml_differential.
  libfyaml-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  # The format, lint and shell checks (scripts/lint.sh, make lint, make test).
  clang-tidy shellcheck
  curl python3 bash ccache binutils
  chromium
)
# Node runs the browser tests and the tests of the inspector page's model
# (scripts/test.sh); a machine that has its own node (and the npm
# that comes with it) keeps it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
for option in "$@"; do
  case $option in
    # The benchmark tools (make bench).
    --bench) packages+=(nginx-light wrk hyperfine) ;;
    # Building and checking the Debian packages (make package, make test).
    --packaging) packages+=(dpkg-dev file lintian groff-base man-db) ;;
    # Cross-compiling the Windows build and running it (make windows).
    # python3-yaml reads the winget manifests in scripts/windows-package-check.sh.
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 python3-yaml) ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# puppeteer-core for the browser tests, as pinned in their lock file; it
# drives the chromium installed above and never downloads a browser.
browser_tests="$root/tests/browser"
if [ ! -f "$browser_tests/node_modules/.package-lock.json" ] ||
   [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
  echo "Installing the npm packages of tests/browser"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
