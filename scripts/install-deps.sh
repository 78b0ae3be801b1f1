#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Only what is
# missing is installed, so running it again is cheap.
#   scripts/install-deps.sh [--packaging] [--bench]
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libyaml-cpp-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  curl python3 bash ccache
)
for option in "$@"; do
  case $option in
    # The benchmark tools (make bench).
    --bench) packages+=(nginx-light wrk hyperfine) ;;
    # Building and checking the Debian packages (make package, make test).
    --packaging) packages+=(dpkg-dev file lintian groff-base man-db) ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
