#!/usr/bin/env bash
# Runs the sequences test over and over while the whole process is stopped
# (SIGSTOP, then SIGCONT) for a few seconds at random moments, as a loaded
# machine stalls it; prints how many sequences ran and how many failed.
#
#   tests/soak/stall_sequences.sh PROGRAM [STOPS] [MIN_MS] [MAX_MS] [GAP_MS]
#
# PROGRAM is test_consumer_sequences_rel (or _dbg); STOPS stops (default 60)
# of MIN_MS to MAX_MS each (default 2000 to 3000), each after a run of up to
# GAP_MS (default 1000). The program's own settings choose what it runs:
# VORN_SEQUENCE one sequence, over and over; without it the sequences of
# VORN_SEQUENCE_DEPTH, once through (repeated while the stops last).
# FILTER is the gtest filter (default: every case). Failures are kept in
# OUT (default stall-sequences.log). Exit 1 when a sequence failed.
set -euo pipefail
prog=${1:?usage: $0 PROGRAM [STOPS] [MIN_MS] [MAX_MS] [GAP_MS]}
stops=${2:-60}
min_ms=${3:-2000}
max_ms=${4:-3000}
gap_ms=${5:-1000}
out=${OUT:-stall-sequences.log}

ms_sleep() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
random_below() { echo $(((RANDOM * 32768 + RANDOM) % ($1 + 1))); }

# Line-buffered, so that what a run printed is there however it ends.
stdbuf -oL -eL "$prog" --gtest_repeat=-1 --gtest_filter="${FILTER:-*}" > "$out" 2>&1 &
pid=$!
trap 'kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true' EXIT

stopped_ms=0
for ((i = 0; i < stops; ++i)); do
  ms_sleep "$(random_below "$gap_ms")"
  kill -0 "$pid" 2>/dev/null || break
  length=$((min_ms + $(random_below $((max_ms - min_ms)))))
  kill -STOP "$pid"
  ms_sleep "$length"
  kill -CONT "$pid"
  stopped_ms=$((stopped_ms + length))
done
# Let the run that the last stop met end before counting.
ms_sleep 15000
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
trap - EXIT

awk -v stops="$i" -v stopped="$stopped_ms" '
  /^sequences run: / { runs += $3; failed += $7 }
  END {
    printf "stops: %d (%.1f s stopped in all); sequences run: %d, failed: %d\n",
      stops, stopped / 1000, runs, failed
    exit failed > 0
  }' "$out"
