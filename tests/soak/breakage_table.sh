#!/usr/bin/env bash
# Breaks the recovery code in one place at a time and counts what catches it:
# the sequences of the CI depth (both server modes) and the rows of
# ServiceBackAheadOfTheDispatch. The first line of the table is the code as
# it stands, which must fail nothing. Runs in a worktree of HEAD under
# build/breakage (the working tree is left alone); prints a Markdown table.
#
#   tests/soak/breakage_table.sh [PARTS]
#
# PARTS sequence runs side by side (default: the processors), with the
# settings ctest gives them. Each breakage is a literal replacement in one
# place; one that no longer matches, or does not build, ends the run with
# the reason, so the table never reports a breakage that was not applied.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
parts=${1:-$(nproc)}
work=$root/build/breakage
tree=$work/tree
build=$work/build

# name, file, the text, what replaces it (\n: a line end)
breakages=(
  "the guard that skips a service lost again removed"
  src/vorn_RT_Consumer_services.cpp
  'if (position != kAfterEveryEvent && connection.lost_since(service, position)) {'
  'if (false) {'

  "answer_due ignores the request's session"
  src/vorn_RT_Consumer_services.cpp
  's.answer_due = !all || s.place.session > position;'
  's.answer_due = !all;'

  "a closing tag settled only at a service loss"
  src/vorn_RT_Consumer_services.cpp
  'if (!all || place.session > position) m_settled.add(tag, of, place);'
  'if (!all) m_settled.add(tag, of, place);'

  "no stale mark for a request still pending at a loss"
  src/vorn_RT_Consumer_services.cpp
  'case SrvSubscription::STATE_PENDING_CONNECT:\n            cb_tags.insert(cb_tags.end(), s.clnt_tags.begin(), s.clnt_tags.end());'
  'case SrvSubscription::STATE_PENDING_CONNECT:'

  "a settled tag forgotten at its first answer"
  src/vorn_RT_Consumer_subscriptions.cpp
  'if (msg.is_closed()) return true;\n        const std::string service = m_settled.service(tag);'
  'if (msg.is_closed()) return m_settled.remove(tag), true;\n        const std::string service = m_settled.service(tag);'

  "a late image always cancelled"
  src/vorn_RT_Consumer_subscriptions.cpp
  'if (connection.lost_since(service, position)) return true;\n        m_settled.remove(tag);'
  'm_settled.remove(tag);'
)

rm -rf "$work"
mkdir -p "$work"
git worktree add --detach -f "$tree" HEAD >/dev/null 2>&1
trap 'git -C "$root" worktree remove --force "$tree" >/dev/null 2>&1 || true' EXIT
cmake -G Ninja -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE= -DVORN_BUILD_EXAMPLES=OFF \
  > "$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
programs=(test_consumer_sequences_rel test_consumer_recovery_rel)

# Replaces the literal text $2 with $3 in file $1 (\n for a line end); false
# when the text is not there exactly once.
replace() {
  OLD=$2 NEW=$3 perl -0pi -e '
    BEGIN { ($o, $n) = map { s/\\n/\n/gr } @ENV{qw(OLD NEW)}; }
    $c = () = /\Q$o\E/g; die "expected once, found $c\n" if $c != 1;
    s/\Q$o\E/$n/;' "$1"
}

# Builds the test programs; on a failure shows the compiler's errors for
# what $1 names and ends the script.
build() {
  if ! cmake --build "$build" -j "$parts" --target "${programs[@]}" > "$work/build.log" 2>&1; then
    echo "$0: $1 does not build:" >&2
    if grep -q '^FAILED: ' "$work/build.log"; then
      sed -n '/^FAILED: /,$p' "$work/build.log" >&2
    else
      tail -n 40 "$work/build.log" >&2
    fi
    exit 1
  fi
}

# Prints "sequences run, sequences failed, rows failed".
measure() {
  local k logs=()
  for ((k = 0; k < parts; ++k)); do
    VORN_SEQUENCE_PART=$k/$parts \
      "$build/tests/test_consumer_sequences_rel" > "$work/seq-$k.log" 2>&1 &
    logs+=("$work/seq-$k.log")
  done
  "$build/tests/test_consumer_recovery_rel" --gtest_filter='*ServiceBackAheadOfTheDispatch*' \
    > "$work/rows.log" 2>&1 || true
  wait || true
  local seq rows
  seq=$(awk '/^sequences run: / { r += $3; f += $7 } END { printf "%d %d", r, f }' "${logs[@]}")
  # gtest names a failed case twice (at its end and in the summary): count names.
  rows=$({ grep -E '^\[  FAILED  \] [^ ]*ServiceBackAheadOfTheDispatch' "$work/rows.log" || true; } |
    awk '{ print $4 }' | sort -u | wc -l)
  rows+=/$(grep -cE '^\[ RUN +\] [^ ]*ServiceBackAheadOfTheDispatch' "$work/rows.log" || true)
  echo "$seq $rows"
}

echo "| breakage | sequences failed (of run) | rows failed (of run) |"
echo "|---|---|---|"
build "the code as it stands"
read -r run failed rows < <(measure)
echo "| none (the code as it stands) | $failed (of $run) | $rows |"
for ((i = 0; i < ${#breakages[@]}; i += 4)); do
  name=${breakages[i]} file=$tree/${breakages[i + 1]}
  cp "$file" "$work/saved"
  replace "$file" "${breakages[i + 2]}" "${breakages[i + 3]}" ||
    { echo "$0: \"$name\" no longer applies to ${breakages[i + 1]}" >&2; exit 1; }
  build "\"$name\""
  read -r run failed rows < <(measure)
  echo "| $name | $failed (of $run) | $rows |"
  cp "$work/saved" "$file"
done
