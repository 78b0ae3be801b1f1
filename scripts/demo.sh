#!/usr/bin/env bash
# Shows the program. For now: its help.
set -euo pipefail
build=${1:-build}
"$build/bin/fernloop-cli" --help
