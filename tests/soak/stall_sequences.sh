#!/usr/bin/env bash
# Runs the sequences test over and over while the whole process is stopped
# (SIGSTOP, then SIGCONT) for a few seconds at random moments, as a loaded
# machine stalls it; prints how many stops it made and, per server mode, how
# many sequences ran and how many failed.
#
#   tests/soak/stall_sequences.sh PROGRAM [STOPS] [MIN_MS] [MAX_MS] [GAP_MS]
#
# PROGRAM is test_consumer_sequences_rel (or _dbg); STOPS stops (default 60)
# of MIN_MS to MAX_MS each (default 2000 to 3000), each after a run of up to
# GAP_MS (default 1000). The program's own settings choose what it runs:
# VORN_SEQUENCE one sequence, over and over; without it the sequences of
# VORN_SEQUENCE_DEPTH, once through (repeated while the stops last).
# FILTER is the gtest filter (default: every case); the server modes are the
# cases' names, e.g. '*/OffZBV1' (unknown cancels answered),
# '*/OffZBV1_UnknownCancelsUnanswered' (unanswered), '*/OffZBV1*' (both).
# The program's output is kept in OUT (default stall-sequences.log). Exit 1
# when a sequence failed, none ran, or the program ended before the script
# ended it.
#
# A stopped process whose shell goes away gets SIGHUP: the program runs in a
# session of its own and the script ignores SIGHUP, so closing the terminal
# that started a run ends neither. Redirect the output to keep the counts.
set -euo pipefail
trap '' HUP
prog=${1:?usage: $0 PROGRAM [STOPS] [MIN_MS] [MAX_MS] [GAP_MS]}
stops=${2:-60}
min_ms=${3:-2000}
max_ms=${4:-3000}
gap_ms=${5:-1000}
out=${OUT:-stall-sequences.log}
exe=$(readlink -f "$(command -v "$prog" || true)" || true)
[[ -x $exe ]] || { echo "$0: no program $prog" >&2; exit 1; }

ms_sleep() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
random_below() { echo $(((RANDOM * 32768 + RANDOM) % ($1 + 1))); }

# Line-buffered, so that what a run printed is there however it ends. setsid
# and stdbuf each replace themselves with the next: pid is the program's.
setsid stdbuf -oL -eL "$exe" --gtest_repeat=-1 --gtest_filter="${FILTER:-*}" > "$out" 2>&1 &
pid=$!
trap 'kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for ((tries = 0; tries < 100; ++tries)); do
  [[ $(readlink /proc/"$pid"/exe 2>/dev/null) == "$exe" ]] && break
  ms_sleep 50
done
if [[ $(readlink /proc/"$pid"/exe 2>/dev/null) != "$exe" ||
  $(ps -o sid= -p "$pid" | tr -d ' ') != "$pid" ]]; then
  echo "$0: process $pid is not $exe in a session of its own" >&2
  exit 1
fi

stopped_ms=0 ended=
for ((i = 0; i < stops; ++i)); do
  ms_sleep "$(random_below "$gap_ms")"
  kill -0 "$pid" 2>/dev/null || { ended=yes; break; }
  length=$((min_ms + $(random_below $((max_ms - min_ms)))))
  kill -STOP "$pid"
  ms_sleep "$length"
  kill -CONT "$pid"
  stopped_ms=$((stopped_ms + length))
done
# Let the run that the last stop met end before counting.
[[ -n $ended ]] || ms_sleep 15000
kill -0 "$pid" 2>/dev/null || ended=yes
kill "$pid" 2>/dev/null || true
status=0
wait "$pid" 2>/dev/null || status=$?
trap - EXIT
[[ -z $ended ]] || echo "$prog ended by itself (status $status) after $i stops: see $out"

# A failed sequence is one gtest failure, in the mode of the case that runs.
awk -v stops="$i" -v stopped="$stopped_ms" -v ended="$ended" '
  /^\[ RUN +\] / { mode = $NF ~ /_UnknownCancelsUnanswered$/ ? "unanswered" : "answered" }
  /: Failure$/ { failed[mode]++ }
  /^sequences run: / { runs[mode] += $3 }
  END {
    printf "stops: %d (%.1f s stopped in all)", stops, stopped / 1000
    for (m in failed) runs[m] += 0
    for (m in runs) {
      printf "; %s: %d run, %d failed", m, runs[m], failed[m]
      all += runs[m]; bad += failed[m]
    }
    printf "\n"
    exit (bad > 0 || all == 0 || ended != "")
  }' "$out"
