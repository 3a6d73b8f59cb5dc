#!/bin/sh
# Prints how many build jobs this machine can carry: one per core the process may use,
# but no more than the available memory holds at MB_PER_JOB each (the heaviest host
# files take about that much to compile), and at least one.
set -eu
mb_per_job=${MB_PER_JOB:-1000}
cores=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
jobs=$cores
if [ -n "$avail_kb" ]; then
  by_memory=$((avail_kb / 1024 / mb_per_job))
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
