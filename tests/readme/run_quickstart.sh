#!/usr/bin/env bash
# The README's quick-start program (its first C++ block), built against the
# built release library and run against the simulated server: it must print
# an image and updates of every key, an error for an unknown one, and exit
# with status 0 at Ctrl-C (SIGINT). So the README cannot drift from the API.
#
# Environment: VORN_BUILD (the build directory, default build/plain),
# CXX (the compiler, default c++).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${VORN_BUILD:-build/plain}" && pwd)
CXX=${CXX:-c++}
SERVER=$BUILD/examples/vorn_sim_server
LIB=zbvrt_5_2_gcc9a_x86_linux64
[[ -x $SERVER && -e $BUILD/lib$LIB.so ]] || { echo "quickstart: build $LIB and vorn_sim_server first"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-quickstart.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "quickstart: $*"; for f in "$WORK"/*.out "$WORK"/*.err; do echo "-- $f"; tail -n 20 "$f"; done; exit 1; }

# waits_for SECONDS COMMAND...: true once the command succeeds.
waits_for() {
  local deadline=$(( SECONDS + $1 )); shift
  until "$@"; do (( SECONDS < deadline )) || return 1; sleep 0.1; done
}

awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' README.md \
  > "$WORK/quickstart.cpp"
[[ -s $WORK/quickstart.cpp ]] || fail "README.md holds no C++ block"
"$CXX" -std=c++17 -Wall -Wextra -Werror -Iinclude "$WORK/quickstart.cpp" -o "$WORK/quickstart" \
  -L"$BUILD" -l$LIB -Wl,-rpath,"$BUILD" -pthread > "$WORK/build.err" 2>&1 || fail "does not build"

"$SERVER" --ready-file "$WORK/ready" --instruments 2 --rate 20 --seconds 300 --quiet \
  < /dev/null > "$WORK/server.out" 2> "$WORK/server.err" &
pids+=($!)
waits_for 20 test -s "$WORK/ready" || fail "the simulated server did not start"
target=$(cat "$WORK/ready")

"$WORK/quickstart" "$target" demo-1 demo ALFA BRVO NOSUCH > "$WORK/quickstart.out" 2> "$WORK/quickstart.err" &
program=$!
pids+=($program)
seen() { grep -q "^ALFA update bid " "$WORK/quickstart.out" && grep -q "^BRVO update bid " "$WORK/quickstart.out"; }
waits_for 60 seen || fail "no updates of ALFA and BRVO"
kill -INT "$program"
stopped() { ! kill -0 "$program" 2>/dev/null; }
waits_for 30 stopped || fail "did not stop at SIGINT"
rc=0; wait "$program" || rc=$?
(( rc == 0 )) || fail "exit status $rc at SIGINT, not 0"
for line in "^ALFA image bid [0-9.]+ ask [0-9.]+ last [0-9.]+$" "^BRVO image bid " \
            "^NOSUCH error -53: "; do
  grep -Eq -- "$line" "$WORK/quickstart.out" || fail "no line $line"
done
# Without a CA file the token login fails, and the log says that the
# Diffie-Hellman login takes over.
grep -q "Trying old auth scheme" "$WORK/quickstart.err" || fail "the log does not tell the fallback"
echo "quickstart: built from README.md, streamed ALFA and BRVO, stopped cleanly at SIGINT"
