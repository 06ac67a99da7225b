#!/usr/bin/env bash
# The README's quick-start program (its first C++ block), built as the README
# says, with its own two command lines (PKG_CONFIG_PATH under $HOME/vorn and
# the pkg-config compile line) against an installed tree, and run against the
# simulated server the install put beside the library: it must print an image
# and updates of every key, an error for an unknown one, and exit with status
# 0 at Ctrl-C (SIGINT). So the README cannot drift from the API or the install.
#
# Environment: VORN_PREFIX (an installed tree, as the ctest install.tree
# makes it), CXX (the compiler, default c++).
set -euo pipefail
cd "$(dirname "$0")/../.."
PREFIX=$(cd "${VORN_PREFIX:?the installed tree}" && pwd)
CXX=${CXX:-c++}
SERVER=$PREFIX/bin/vorn_sim_server
[[ -x $SERVER && -d $PREFIX/include/vorn ]] || { echo "quickstart: no installed tree with vorn_sim_server in $PREFIX"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-quickstart.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "quickstart: $*"; shopt -s nullglob; for f in "$WORK"/*.out "$WORK"/*.err; do echo "-- $f"; tail -n 20 "$f"; done; exit 1; }

# waits_for SECONDS COMMAND...: true once the command succeeds.
waits_for() {
  local deadline=$(( SECONDS + $1 )); shift
  until "$@"; do (( SECONDS < deadline )) || return 1; sleep 0.1; done
}

awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' README.md \
  > "$WORK/quickstart.cpp"
[[ -s $WORK/quickstart.cpp ]] || fail "README.md holds no C++ block"
# The README's lines that build it, as a reader runs them: $HOME/vorn is the
# installed tree; the compiler warns as this project's code does.
path_line=$(grep -m1 -E '^    export PKG_CONFIG_PATH=' README.md) || fail "README.md sets no PKG_CONFIG_PATH"
build_line=$(grep -m1 -E '^    c\+\+ .*quickstart\.cpp' README.md) || fail "README.md has no line building quickstart.cpp"
build_line=${build_line#    c++ }
mkdir "$WORK/home"
ln -s "$PREFIX" "$WORK/home/vorn"
(cd "$WORK" && HOME=$WORK/home CXX=$CXX bash -euo pipefail -c \
  "${path_line#    }; \$CXX -Wall -Wextra -Werror $build_line") > "$WORK/build.err" 2>&1 ||
  fail "does not build with the README's lines"
[[ -x $WORK/quickstart ]] || fail "the README's build line made no ./quickstart"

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
