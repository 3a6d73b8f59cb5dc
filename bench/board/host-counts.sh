#!/bin/bash
# Host instructions of each timed board phase, exact, under callgrind (for machines whose
# processor counter the benchmark cannot read): per phase the host instructions (Ir), per
# exception and per interpreted guest instruction. Slow: about 40x the plain run.
#   bench/board/host-counts.sh [BOARD_BENCH] [PHASE_REGEX]
#   bench/board/host-counts.sh build/release/bench/board/board_bench 'two_channel|key_ramp'
set -euo pipefail
bin=${1:-build/release/bench/board/board_bench}
filter=${2:-PhaseBench}
[ -x "$bin" ] || { echo "host-counts: $bin: no such benchmark (cmake --build --preset release --target board_bench)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "host-counts: valgrind is not installed" >&2; exit 2; }
tmp=$(mktemp -d /tmp/host-counts.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
names=$("$bin" --benchmark_list_tests --benchmark_filter="$filter")
[ -n "$names" ] || { echo "host-counts: no benchmark matches '$filter'" >&2; exit 2; }
printf '%-44s %14s %10s %10s %12s %10s\n' phase "host Ir" exceptions Mexec "Ir/exception" "Ir/exec"
for name in $names; do
  rm -f "$tmp"/cg.*
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$tmp/cg.%p" \
    "$bin" --benchmark_filter="^${name}\$" --benchmark_format=json >"$tmp/out.json" 2>"$tmp/log" ||
    { echo "host-counts: $name failed; the log:" >&2; tail -5 "$tmp/log" >&2; exit 1; }
  # The benchmark dumps once after its timed part: the numbered file.
  ir=$(cat "$tmp"/cg.*.* 2>/dev/null | awk '/^summary:/ { s += $2 } END { print s + 0 }')
  exceptions=$(awk -F': ' '/"exceptions"/ { gsub(/[ ,]/, "", $2); print $2; exit }' "$tmp/out.json")
  mexec=$(awk -F': ' '/"Mexec"/ { gsub(/[ ,]/, "", $2); print $2; exit }' "$tmp/out.json")
  awk -v n="$name" -v ir="$ir" -v e="${exceptions:-0}" -v m="${mexec:-0}" 'BEGIN {
    printf "%-44s %14.0f %10d %10.3f %12.0f %10.1f\n", n, ir, e, m, (e > 0 ? ir / e : 0), (m > 0 ? ir / (m * 1e6) : 0) }'
done
