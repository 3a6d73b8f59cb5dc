#!/bin/sh
# Runs every example scenario that a real board can run on the board behind PORT, one
# line per scenario (`make board-test PORT=/dev/ttyUSB0`, after `make flash`):
#   tools/board-test.sh PORT[:BAUD]
# Scenarios whose header says "# virtual board only" are skipped. Each run's console bytes,
# report and message are kept in $BOARD_TEST_OUT (default build/board-test). Exit status 0
# when every scenario passed, 1 when one failed, 2 when the line cannot be used.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: tools/board-test.sh PORT[:BAUD]   (e.g. /dev/ttyUSB0)" >&2
  exit 2
fi
port=$1
sim=${SINUVO_SIM:-}
if [ -z "$sim" ]; then
  for candidate in "$root/build/release/sinuvo-sim" "$root/build/host/sinuvo-sim"; do
    if [ -x "$candidate" ]; then sim=$candidate; break; fi
  done
fi
if [ -z "$sim" ] || [ ! -x "$sim" ]; then
  echo "board-test: no sinuvo-sim built (run 'make release' first)" >&2
  exit 2
fi
out=${BOARD_TEST_OUT:-$root/build/board-test}
mkdir -p "$out"

passed=0 failed=0 skipped=0
for scenario in "$root"/tests/scenarios/*.txt; do
  name=$(basename "$scenario" .txt)
  if grep -q '^# virtual board only' "$scenario"; then
    echo "skip  $name: $(sed -n 's/^# virtual board only: //p' "$scenario" | head -n 1)"
    skipped=$((skipped + 1))
    continue
  fi
  "$sim" --serial "$port" --script "$scenario" --console-out "$out/$name.console" \
      --report "$out/$name.json" >/dev/null 2>"$out/$name.err"
  status=$?
  if [ $status -eq 0 ]; then
    echo "pass  $name"
    passed=$((passed + 1))
  else
    echo "FAIL  $name: $(tail -n 1 "$out/$name.err")"
    failed=$((failed + 1))
    # A line that cannot be used fails every scenario alike: say it once.
    if [ $status -eq 2 ]; then exit 2; fi
  fi
done
echo "board-test: $passed passed, $failed failed, $skipped need the virtual board ($out)"
[ $failed -eq 0 ]
