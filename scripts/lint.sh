#!/usr/bin/env bash
# The format, lint and shell checks; any finding fails the run:
#   - clang-format --dry-run --Werror over every C++ source and header;
#   - shellcheck over every shell script;
#   - clang-tidy (.clang-tidy) over every source of the build tree's
#     compile_commands.json under src, tools, tests, bench and fuzz.
#   scripts/lint.sh [--changed] [build dir]
# --changed (what scripts/test.sh runs) gives clang-tidy only the sources
# changed since the commit in scripts/tidy-baseline, the last one that passed
# a whole-tree run, and for each changed header one source that includes it;
# a change to .clang-tidy, or a baseline this clone does not have, means the
# whole tree. A whole-tree run that passes on a tree without uncommitted
# source changes writes HEAD into scripts/tidy-baseline: commit it.
# LINT_JOBS (nproc) clang-tidy processes run at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
changed=
if [ "${1:-}" = --changed ]; then
  changed=1
  shift
fi
build=${1:-build}
jobs=${LINT_JOBS:-$(nproc)}
baseline_file=scripts/tidy-baseline
# What clang-tidy looks at (the build tree's generated sources are not).
scope='^(src|tools|tests|bench|fuzz)/'
failures=0

# Every file git knows of or would add (new files before their first commit).
files() { git ls-files --cached --others --exclude-standard "$@"; }
untracked() { git ls-files --others --exclude-standard "$@"; }

echo "=== clang-format"
mapfile -t sources < <(files '*.cc' '*.h' | sort -u | while IFS= read -r f; do
  [ -f "$f" ] && printf '%s\n' "$f"
done)
if clang-format --dry-run --Werror "${sources[@]}"; then
  echo "ok: ${#sources[@]} C++ files formatted (clang-format -i <file>, or make format)"
else
  echo "FAIL: clang-format (fix with clang-format -i <file>, or make format)"
  failures=$((failures + 1))
fi

echo "=== shellcheck"
scripts=()
while IFS= read -r f; do
  [ -f "$f" ] || continue
  if [[ $f == *.sh ]] || head -1 "$f" | grep -qE '^#!.*\b(ba)?sh\b'; then
    scripts+=("$f")
  fi
done < <(files | grep -vE '^(tests/browser/node_modules|fuzz/corpus)/' | sort -u)
if shellcheck "${scripts[@]}"; then
  echo "ok: ${#scripts[@]} shell scripts"
else
  echo "FAIL: shellcheck"
  failures=$((failures + 1))
fi

echo "=== clang-tidy"
[ -f "$build/compile_commands.json" ] || scripts/configure.sh "$build"
db=$(cd "$build" && pwd)
# The sources of the compilation database, relative to the root.
mapfile -t all < <(python3 - "$db/compile_commands.json" "$root/" <<'PY'
import json, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    if entry["file"].startswith(root):
        print(entry["file"][len(root):])
PY
)
mapfile -t all < <(printf '%s\n' "${all[@]}" | grep -E "$scope" | sort -u)
declare -A in_db
for f in "${all[@]}"; do in_db[$f]=1; done

whole=1
if [ -n "$changed" ]; then
  base=$(cat "$baseline_file" 2>/dev/null || true)
  if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    echo "note: no baseline commit '$base' in this clone, checking the whole tree"
  elif ! git diff --quiet "$base" -- .clang-tidy; then
    echo "note: .clang-tidy changed since $base, checking the whole tree"
  else
    whole=
    mapfile -t edited < <({ git diff --name-only "$base" --; untracked; } | sort -u)
    targets=()
    for f in "${edited[@]}"; do
      [ -f "$f" ] || continue
      case $f in
        *.cc) [ -n "${in_db[$f]:-}" ] && targets+=("$f") ;;
        *.h)
          # The source beside the header, else the first one that includes
          # it (as "dir/foo.h" from src, or by its path from the root).
          include=${f#src/}
          pick=
          [ -n "${in_db[${f%.h}.cc]:-}" ] && pick=${f%.h}.cc
          if [ -z "$pick" ]; then
            pick=$(printf '%s\n' "${all[@]}" | xargs grep -lF -e "\"$include\"" -e "\"$f\"" |
              head -1 || true)
          fi
          [ -n "$pick" ] && targets+=("$pick")
          ;;
      esac
    done
    if [ ${#targets[@]} -gt 0 ]; then
      mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)
    fi
    echo "changed since $base: ${#edited[@]} files, ${#targets[@]} sources to check"
  fi
fi
[ -n "$whole" ] && targets=("${all[@]}")

start=$SECONDS
# Each clang-tidy's output is printed whole, and only when it has findings.
# shellcheck disable=SC2016 # the inner shell expands its own arguments
if [ ${#targets[@]} -eq 0 ] ||
  printf '%s\n' "${targets[@]}" | xargs -d '\n' -P "$jobs" -n 1 sh -c \
    'out=$(clang-tidy -p "$0" --quiet "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }' "$db"; then
  echo "ok: ${#targets[@]} sources clean ($((SECONDS - start)) s)"
  # A clean whole-tree run moves the baseline, when what was checked is HEAD.
  if [ -n "$whole" ] && [ "$failures" -eq 0 ] &&
    git diff --quiet HEAD -- src tools tests bench fuzz .clang-tidy &&
    [ -z "$(untracked -- src tools tests bench fuzz)" ] &&
    [ "$(cat "$baseline_file" 2>/dev/null || true)" != "$(git rev-parse HEAD)" ]; then
    git rev-parse HEAD >"$baseline_file"
    echo "note: $baseline_file now names HEAD, commit it"
  fi
else
  echo "FAIL: clang-tidy ($((SECONDS - start)) s)"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "=== lint: $failures check(s) failed" >&2
  exit 1
fi
echo "=== lint: all checks passed"
