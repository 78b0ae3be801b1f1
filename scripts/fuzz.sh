#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build-fuzz/) and runs each one for a
# while on a scratch copy of its seed corpus; fails on the first crash.
#
#   scripts/fuzz.sh            10 seconds per target
#   scripts/fuzz.sh 5          the short run of scripts/test.sh
#   scripts/fuzz.sh 600        a longer hunt; new crashing inputs are left as
#                              crash-* files in the scratch directory printed
#                              at the start, to be kept under fuzz/corpus/<target>/
#                              once fixed
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
jobs=${FUZZ_JOBS:-2}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DFL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers

scratch=$(mktemp -d /tmp/fl-fuzz-XXXXXX)
echo "scratch: $scratch"

# target, its dictionary and any options of its own
targets=(
  "fuzz_relay_decode json.dict"
  "fuzz_api_decode json.dict"
  "fuzz_body_preview json.dict"
  "fuzz_config_yaml yaml.dict"
  # libfyaml leaks on some inputs, and a leak check after each such input
  # would take most of the run; our reader's leaks show in fuzz_config_yaml.
  "fuzz_yaml_differential yaml.dict -detect_leaks=0"
  "fuzz_option_values values.dict"
  "fuzz_parse_headers -"
  "fuzz_target_url url.dict"
  "fuzz_http_answer http.dict"
)

failed=()
for entry in "${targets[@]}"; do
  read -r target dict options <<<"$entry"
  work="$scratch/$target"
  mkdir -p "$work/corpus"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  args=(-max_total_time="$seconds" -max_len=10000 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$work/" -print_final_stats=0)
  [[ $dict != - ]] && args+=(-dict="fuzz/$dict")
  if [[ -n $options ]]; then
    read -ra extra <<<"$options"
    args+=("${extra[@]}")
  fi
  echo "== $target (${seconds}s)"
  if ! build-fuzz/bin/"$target" "${args[@]}" "$work/corpus" >"$work/log" 2>&1; then
    echo "FAILED: $target; log and input in $work"
    tail -n 40 "$work/log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found crashes in: ${failed[*]}"
  exit 1
fi
rm -rf "$scratch"
echo "fuzzing: all targets clean"
