#!/usr/bin/env bash
# The scripts' settings as the README states them, with cmake replaced by a
# stand-in that records its command lines (and package checks that find
# everything installed, so nothing is installed or built):
# - parallelism: JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else every processor,
#   for scripts/build and for scripts/demo's build;
# - scripts/build installs into the repository's install/ by default, from
#   any directory, and takes a relative prefix from the calling directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd -P)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-scripts.XXXXXX")
WORK=$(cd "$WORK" && pwd -P)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "scripts: $*"; failures=$(( failures + 1 )); }

mkdir -p "$WORK/bin" "$WORK/elsewhere" "$WORK/demo-build"
cat > "$WORK/bin/cmake" <<'STUB'
#!/bin/sh
echo "$*" >> "$CMAKE_CALLS"
STUB
cat > "$WORK/bin/dpkg-query" <<'STUB'
#!/bin/sh
echo "install ok installed"
STUB
chmod +x "$WORK/bin/cmake" "$WORK/bin/dpkg-query"
touch "$WORK/demo-build/build.ninja"

# run_script LOG DIR SCRIPT ARGS... (environment assignments before it apply)
run_script() {
  local log=$1 dir=$2; shift 2
  (cd "$dir" && env PATH="$WORK/bin:$PATH" CMAKE_CALLS="$log" VORN_DEMO_BUILD="$WORK/demo-build" \
    "$@") > "$log.out" 2>&1 || true
}
build_jobs() { sed -nE 's/^--build .* -j ([^ ]+).*/\1/p' "$1" | head -n 1; }

other=$(( $(nproc) + 3 ))
# environment, expected -j
cases=(
  "JOBS=2 CMAKE_BUILD_PARALLEL_LEVEL=$other|2"
  "CMAKE_BUILD_PARALLEL_LEVEL=$other|$other"
  "|$(nproc)"
)
for script in build demo; do
  for c in "${cases[@]}"; do
    settings=${c%|*} expected=${c#*|}
    log=$WORK/$script-$RANDOM.log
    # shellcheck disable=SC2086
    run_script "$log" "$ROOT" env -u JOBS -u CMAKE_BUILD_PARALLEL_LEVEL $settings "scripts/$script"
    jobs=$(build_jobs "$log" 2>/dev/null || true)
    [[ $jobs == "$expected" ]] ||
      fail "scripts/$script with '${settings:-nothing set}' builds with -j '${jobs}', not $expected"
  done
done

# install_prefix DIR ARGS...: the prefix scripts/build installs into.
install_prefix() {
  local dir=$1 log=$WORK/prefix-$RANDOM.log; shift
  run_script "$log" "$dir" "$ROOT/scripts/build" "$@"
  sed -nE 's/^--install .* --prefix (.*)$/\1/p' "$log" 2>/dev/null
}
prefix=$(install_prefix "$WORK/elsewhere")
[[ $prefix == "$ROOT/install" ]] || fail "scripts/build from another folder installs into '$prefix', not $ROOT/install"
prefix=$(install_prefix "$WORK/elsewhere" relative/prefix)
[[ $prefix == "$WORK/elsewhere/relative/prefix" ]] ||
  fail "scripts/build relative/prefix installs into '$prefix', not $WORK/elsewhere/relative/prefix"

(( failures == 0 )) || exit 1
echo "scripts: parallelism and default prefix as documented"
