#!/usr/bin/env bash
# The README's commands for the quick test files, checked against a built
# tree: the target its build line names builds exactly the test programs of
# the cases labelled fast (so a newcomer builds no more than the label needs,
# and nothing it needs is missing), and its ctest line, which refuses to pass
# on no tests at all, finds them.
#
# Environment: VORN_BUILD (a built Ninja tree, default build/plain).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${VORN_BUILD:-build/plain}" && pwd)
fail() { echo "fast subset: $*"; exit 1; }

build_line=$(grep -m1 -E '^    cmake --build build/plain --target ' README.md) ||
  fail "README.md has no line building a target in build/plain"
ctest_line=$(grep -m1 -E '^    ctest --test-dir build/plain -L fast' README.md) ||
  fail "README.md has no ctest line for the label fast"
[[ $ctest_line == *" --no-tests=error"* ]] || fail "the README's ctest line passes on no tests: $ctest_line"
target=$(sed -E 's/.* --target ([^ ]+).*/\1/' <<< "$build_line")

# The target's test programs, as ninja knows them: the target is a phony name
# for tests/<target>, whose inputs are the programs.
direct_inputs() { # ninja target: its direct inputs, one a line
  ninja -C "$BUILD" -t query "$1" | sed -n '/^  input:/,/^  outputs:/{/^    /s/^ *//p}'
}
inputs=$(direct_inputs "$target" 2>&1) || fail "no target $target in $BUILD: $inputs"
for input in $inputs; do inputs+=$'\n'$(direct_inputs "$input"); done
built=$(grep -oE '^tests/test_[a-z0-9_]+_(rel|dbg)$' <<< "$inputs" | sed 's|^tests/||' | sort -u)
[[ -n $built ]] || fail "$target builds no test program"
for program in $built; do
  [[ -x $BUILD/tests/$program ]] || fail "$BUILD/tests/$program is not built (build $target first)"
done

# The README's ctest line, listing only, in this tree.
read -r -a ctest_args <<< "${ctest_line#    }"
ctest_args=("${ctest_args[@]/#build\/plain/$BUILD}")
listing=$("${ctest_args[@]}" -N --show-only=json-v1) || fail "the README's ctest line fails: ${ctest_line#    }"
labelled=$(python3 -c '
import json, os, sys
tests = json.load(sys.stdin)["tests"]
print("\n".join(sorted({os.path.basename(t["command"][0]) for t in tests if t.get("command")})))
' <<< "$listing")
[[ -n $labelled ]] || fail "the README's ctest line finds no tests"

if [[ $built != "$labelled" ]]; then
  echo "fast subset: $target and the label fast differ:"
  diff <(echo "$labelled") <(echo "$built") | sed -n 's/^< /  labelled, not built by the target: /p; s/^> /  built by the target, not labelled: /p'
  exit 1
fi
echo "fast subset: $target builds the $(wc -l <<< "$built") test programs of the label fast"
