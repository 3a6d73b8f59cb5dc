#!/bin/sh
# Runs every benchmark binary (*_bench, bench_*) of the optimised build (make release)
# and prints its table. Usage: tools/run-benchmarks.sh [BUILD_DIR] [extra Google Benchmark flags]
set -eu
build=${1:-build/release}
[ $# -gt 0 ] && shift
if [ ! -d "$build/bench" ]; then
  echo "run-benchmarks: no benchmarks in '$build' (make release)" >&2
  exit 2
fi
found=0
for bin in $(find "$build/bench" -type f -perm -u+x \( -name '*_bench' -o -name 'bench_*' \) | sort); do
  found=1
  echo "== $bin"
  "$bin" "$@"
done
if [ $found -eq 0 ]; then
  echo "run-benchmarks: no benchmark binaries (*_bench, bench_*) under '$build/bench'" >&2
  exit 2
fi
