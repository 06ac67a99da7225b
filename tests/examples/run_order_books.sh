#!/usr/bin/env bash
# The simulated server program's order books look like a market's: the
# example consumer (--l2) follows two books for a few seconds at a high rate;
# no book may ever be crossed (best bid at or above best ask), and no event
# may change or delete an order the consumer was never told about.
#
# Environment: VORN_BUILD (the build directory, default build/plain).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${VORN_BUILD:-build/plain}" && pwd)
SERVER=$BUILD/examples/vorn_sim_server
CONSUMER=$BUILD/examples/vorn_consumer
[[ -x $SERVER && -x $CONSUMER ]] || { echo "order books: build vorn_sim_server and vorn_consumer first"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-books.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" --ready-file "$WORK/ready" --login dh --instruments 2 --rate 200 --seconds 300 --quiet \
  < /dev/null > "$WORK/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 200); do [[ -s $WORK/ready ]] && break; sleep 0.1; done
[[ -s $WORK/ready ]] || { echo "order books: the simulated server did not start"; exit 1; }

"$CONSUMER" --l2 -n 4 "demo-1:demo@$(cat "$WORK/ready")" ALFA:L2 BRVO:L2 > "$WORK/consumer.out" 2>&1 ||
  { echo "order books: the consumer failed"; tail -n 20 "$WORK/consumer.out"; exit 1; }

# Lines: "TIME  KEY  order ID new|change|delete, bid|ask row N: 100=PRICE 104=SIZE ..."
awk '
  function fail(why) { print "order books: " why ": " $0; bad = 1; exit 1 }
  $3 == "image:" || $3 == "image," || $3 == "stale" { for (k in side) if (index(k, $2 SUBSEP) == 1) { delete side[k]; delete price[k] } next }
  $3 != "order" { next }
  {
    book = $2; id = book SUBSEP $4; action = $5; sub(/,$/, "", action)
    if (action != "new" && !(id in side)) fail("an order never announced: " action)
    if (action == "delete") { delete side[id]; delete price[id] }
    else {
      s = $6; p = ""
      for (i = 9; i <= NF; ++i) if ($i ~ /^(100|200)=/) { split($i, kv, "="); p = kv[2] }
      if (p == "") fail("no price")
      side[id] = s; price[id] = p + 0
    }
    ++events
    bid = -1; ask = -1
    for (k in side) {
      if (index(k, book SUBSEP) != 1) continue
      if (side[k] == "bid" && (bid < 0 || price[k] > bid)) bid = price[k]
      if (side[k] == "ask" && (ask < 0 || price[k] < ask)) ask = price[k]
    }
    if (bid >= 0 && ask >= 0 && bid >= ask) fail("crossed book (bid " bid ", ask " ask ")")
  }
  END { if (!bad && events < 50) { print "order books: only " events " order events"; exit 1 } }
' "$WORK/consumer.out" || { tail -n 5 "$WORK/consumer.out"; exit 1; }
echo "order books: $(grep -c ' order ' "$WORK/consumer.out") order events, never crossed, no unknown order"
