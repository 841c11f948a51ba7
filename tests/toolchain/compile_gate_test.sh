#!/usr/bin/env bash
# The compiler launcher's admission: compilers whose measured peaks do not fit the budget together
# run one after the other, those that fit run at once (and no longer once counted above their peaks
# by the margin), a lone one always runs, entries of processes
# that are gone do not hold the budget, and the command's exit status comes back unchanged.
set -uo pipefail
gate="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QUORVA_COMPILE_GATE_STATE="$work/state" QUORVA_COMPILE_GATE_BUDGET_MIB=100 \
  QUORVA_COMPILE_GATE_MARGIN_PCT=0
cat >"$work/table" <<'TABLE'
60 big/CMakeFiles/t.dir/a.o
60 big/CMakeFiles/t.dir/b.o
40 small/CMakeFiles/s.dir/a.o
40 small/CMakeFiles/s.dir/b.o
500 huge/CMakeFiles/h.dir/a.o
TABLE
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# job <log> <object>: a compile that logs its start and end around a short sleep.
job() {
  "$gate" "$work/table" bash -c 'echo start >>"$1"; sleep 0.6; echo end >>"$1"' _ "$1" -o "$2"
}

# <case> <margin %> <object 1> <object 2> <expected order of the two jobs' lines>
while read -r name margin one two expected; do
  log="$work/$name.log"
  QUORVA_COMPILE_GATE_MARGIN_PCT=$margin job "$log" "$one" &
  sleep 0.2
  QUORVA_COMPILE_GATE_MARGIN_PCT=$margin job "$log" "$two" &
  wait
  got="$(paste -sd, "$log")"
  [ "$got" = "$expected" ] || fail "$name: $got, expected $expected"
done <<'CASES'
over-budget 0 big/CMakeFiles/t.dir/a.o big/CMakeFiles/t.dir/b.o start,end,start,end
within-budget 0 small/CMakeFiles/s.dir/a.o small/CMakeFiles/s.dir/b.o start,start,end,end
over-budget-with-margin 30 small/CMakeFiles/s.dir/a.o small/CMakeFiles/s.dir/b.o start,end,start,end
unlisted-counts-as-its-target 0 big/CMakeFiles/t.dir/a.o big/CMakeFiles/t.dir/new.o start,end,start,end
CASES

# A compiler larger than the whole budget runs when it is alone.
timeout 5 "$gate" "$work/table" true -o huge/CMakeFiles/h.dir/a.o || fail "a lone compiler over the budget did not run"

# An entry left by a process that is gone (a killed build) does not hold the budget.
/bin/true &
dead=$!
wait "$dead"
echo "$dead 100000" >"$work/state"
timeout 5 "$gate" "$work/table" true -o small/CMakeFiles/s.dir/a.o || fail "a gone process's entry held the budget"

# Nor does an entry whose pid now belongs to another program.
sleep 3 &
other=$!
echo "$other 100000" >"$work/state"
timeout 5 "$gate" "$work/table" true -o small/CMakeFiles/s.dir/a.o || fail "another program's pid held the budget"
wait "$other"

# A gate inside an admitted compile (the launcher's and ccache's prefix) does not count it twice.
timeout 5 "$gate" "$work/table" "$gate" "$work/table" true -o big/CMakeFiles/t.dir/a.o \
  || fail "a gate inside an admitted compile waited for the compile itself"

# The exit status passes through.
"$gate" "$work/table" bash -c 'exit 7' -o small/CMakeFiles/s.dir/a.o
status=$?
[ "$status" = 7 ] || fail "exit status $status, expected 7"
[ ! -s "$work/state" ] || fail "state not empty after every job ended: $(cat "$work/state")"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "compile gate: all cases passed"
