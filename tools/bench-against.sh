#!/bin/bash
# Compares this tree's optimised sinuvo-sim with the one built from an earlier commit,
# side by side in one run: wall-clock medians of interleaved runs (A B A B ...) and, with
# --callgrind, exact host instruction counts. Each VARIANT is one string of sinuvo-sim
# options; the image (build/firmware/sinuvo.elf, the same for both) is appended.
#
#   tools/bench-against.sh [-n RUNS] [--callgrind] COMMIT VARIANT...
#   tools/bench-against.sh -n 9 --callgrind main~3 \
#       "--script docs/img/manual-mode.txt" \
#       "--script docs/img/manual-mode.txt --report /tmp/r.json"
#
# The earlier commit is built in a temporary worktree (removed at the end) with the
# `release` preset when it has one, else `bench`; this tree's build must exist already.
# "x first" is each variant's median over the first variant's, within one build.
set -euo pipefail

usage() { echo "usage: tools/bench-against.sh [-n RUNS] [--callgrind] COMMIT VARIANT..." >&2; exit 2; }
runs=7
callgrind=0
while [ $# -gt 0 ]; do
  case $1 in
    -n) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
case $runs in '' | *[!0-9]*) echo "bench-against: -n $runs: not a number of runs" >&2; exit 2 ;; esac
commit=$1
shift

root=$(git rev-parse --show-toplevel)
cd "$root"
image=build/firmware/sinuvo.elf
preset_of() { grep -q '"name": "release"' "$1/CMakePresets.json" && echo release || echo bench; }
new_sim=build/$(preset_of .)/sinuvo-sim
[ -x "$new_sim" ] || { echo "bench-against: $new_sim missing: cmake --preset $(preset_of .) && cmake --build --preset $(preset_of .) --target sinuvo-sim" >&2; exit 2; }
[ -f "$image" ] || { echo "bench-against: $image missing: make firmware" >&2; exit 2; }
base_rev=$(git rev-parse --verify --quiet "$commit^{commit}") || { echo "bench-against: $commit: not a commit" >&2; exit 2; }

tmp=$(mktemp -d /tmp/bench-against.XXXXXX)
cleanup() { git worktree remove --force "$tmp/tree" >/dev/null 2>&1 || true; rm -rf "$tmp"; }
trap cleanup EXIT
git worktree add --detach --quiet "$tmp/tree" "$base_rev"
base_preset=$(preset_of "$tmp/tree")
echo "building $(git log -1 --format='%h %s' "$base_rev") ($base_preset preset)..." >&2
(cd "$tmp/tree" && cmake --preset "$base_preset" >"$tmp/configure.log" 2>&1 &&
  cmake --build --preset "$base_preset" --target sinuvo-sim -j6 >"$tmp/build.log" 2>&1) ||
  { echo "bench-against: building $commit failed; the log:" >&2; tail -20 "$tmp/build.log" "$tmp/configure.log" >&2; exit 1; }
base_sim=$tmp/tree/build/$base_preset/sinuvo-sim

now_ns() { date +%s%N; }
# One timed run of "$@" with its output thrown away, in nanoseconds.
timed() {
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1 </dev/null || true
  t1=$(now_ns)
  echo $((t1 - t0))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ir_of() {
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" "$@" >/dev/null 2>"$tmp/cg.log" </dev/null || true
  awk '/^summary:/ { print $2 }' "$tmp/cg.out"
}

printf '%-70s %10s %10s %7s %8s %8s' variant "base ms" "new ms" new/base "base x1" "new x1"
[ $callgrind = 1 ] && printf ' %14s %14s %7s' "base Ir" "new Ir" new/base
printf '\n'
first_base='' first_new=''
for variant in "$@"; do
  read -r -a args <<<"$variant"
  "$base_sim" "${args[@]}" "$image" >/dev/null 2>&1 </dev/null || true  # warm-up, not counted
  "$new_sim" "${args[@]}" "$image" >/dev/null 2>&1 </dev/null || true
  : >"$tmp/base" ; : >"$tmp/new"
  for ((i = 0; i < runs; ++i)); do
    timed "$base_sim" "${args[@]}" "$image" >>"$tmp/base"
    timed "$new_sim" "${args[@]}" "$image" >>"$tmp/new"
  done
  b=$(median <"$tmp/base")
  n=$(median <"$tmp/new")
  [ -z "$first_base" ] && first_base=$b first_new=$n
  awk -v v="$variant" -v b="$b" -v n="$n" -v fb="$first_base" -v fn="$first_new" \
    'BEGIN { printf "%-70s %10.1f %10.1f %7.2f %8.2f %8.2f", v, b / 1e6, n / 1e6, n / b, b / fb, n / fn }'
  if [ $callgrind = 1 ]; then
    bi=$(ir_of "$base_sim" "${args[@]}" "$image")
    ni=$(ir_of "$new_sim" "${args[@]}" "$image")
    awk -v b="$bi" -v n="$ni" 'BEGIN { printf " %14.0f %14.0f %7.3f", b, n, n / b }'
  fi
  printf '\n'
done
