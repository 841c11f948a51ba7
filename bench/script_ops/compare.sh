# The shared body of bench/compare-text-encoding and bench/compare-url: builds the release tree,
# runs a workload in our isolate (script_ops_compare) and under Node 20 (node_side.js) and prints
# a line per case; both sides must give the same checksum for a case.
#   compare_script_ops <topic> <unit> <workload.js> <seconds per round> [data.json]
# A unit of "auto" reads "MiB/s" for a case whose name holds "MiB" and "operations/s" otherwise.
compare_script_ops() {
  local topic="$1" unit="$2" workload="$3" seconds="$4" data="${5:-}"
  local root build
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  build="${BUILD_DIR:-$root/build/release}"
  script_ops_log="$(mktemp)"
  script_ops_peer="$(mktemp)"
  trap 'rm -f "$script_ops_log" "$script_ops_peer"' EXIT
  local log="$script_ops_log" peer="$script_ops_peer"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUORVA_BENCH=ON &&
         cmake --build "$build" -j 32 --target script_ops_compare; } >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    exit 1
  fi
  "$build/bench/script_ops/script_ops_compare" "$workload" "$seconds" ${data:+"$data"} >"$log"
  node "$root/bench/script_ops/node_side.js" "$workload" "$seconds" ${data:+"$data"} >"$peer"
  awk -F'\t' -v topic="$topic" -v unit="$unit" '
    NR == FNR { peer[$1] = $2; sum[$1] = $3; next }
    {
      if (!($1 in peer)) { printf "%s: no peer figure\n", $1 > "/dev/stderr"; bad = 1; next }
      if (sum[$1] != $3) {
        printf "%s: checksum %s, node %s\n", $1, $3, sum[$1] > "/dev/stderr"; bad = 1
      }
      u = unit == "auto" ? ($1 ~ /MiB/ ? "MiB/s" : "operations/s") : unit
      printf "%s %s vs node: ours %s, peer %s, ratio %.3f (%s, higher is better)\n",
             topic, $1, $2, peer[$1], $2 / peer[$1], u
    }
    END { exit bad }' "$peer" "$log"
}
