#!/usr/bin/env python3
"""Measures the figures the README shows and prints its tables (Markdown).

    tools/figures.py [BUILD_DIR]        (default build/release; `make figures`)

Runs the size report of the image, the deepest-stack scenario on the virtual board, the
core and whole-board benchmarks (median of REPETITIONS runs each, default 5), and the
cost of the observers on the manual-mode run. Everything comes from the optimised build
and the image in build/firmware; nothing is typed in by hand.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ELF = os.path.join(ROOT, "build", "firmware", "sinuvo.elf")
STACK_TOP = 0x2000_1800  # _estack
REPETITIONS = int(os.environ.get("REPETITIONS", "5"))


def fail(message):
    print(f"figures: {message}", file=sys.stderr)
    sys.exit(2)


def run(args, **kwargs):
    try:
        return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout
    except FileNotFoundError:
        fail(f"{args[0]}: not found")
    except subprocess.CalledProcessError as e:
        fail(f"{' '.join(args[:2])}: exit {e.returncode}: {(e.stderr or e.stdout).strip()[-400:]}")


def thousands(n):
    return f"{n:,}"


def size_table():
    report = run([os.path.join(ROOT, "tools", "size-report.sh"), ELF])
    value = {}
    for key, pattern in {"flash": r"flash used\s+(\d+)", "data": r"\.data\s+(\d+)", "bss": r"\.bss\s+(\d+)",
                         "ram": r"\.data \+ \.bss\s+(\d+)", "stack": r"stack room\s+(\d+)",
                         "flash_budget": r"flash used.*budget <= (\d+)", "ram_budget": r"\.data \+ \.bss.*budget <= (\d+)",
                         "stack_budget": r"stack room.*budget >= (\d+)"}.items():
        m = re.search(pattern, report)
        if not m:
            fail(f"size report of {ELF}: no '{key}' line")
        value[key] = int(m.group(1))
    return value


# Straight from the menu into two-channel mode and up, key by key, to 10 kHz on both
# channels: where the interrupts meet the readout's deepest calls.
KEY_RAMP = """expect "e - exit\\n\\r" within 1s
send "d"
expect "frekvence1:     00150 Hz\\r" within 1s
repeat 985
  send "+"
  expect " Hz\\r" within 50ms
end
send "n"
expect " Hz\\r" within 50ms
repeat 985
  send "+"
  expect " Hz\\r" within 50ms
end
expect "frekvence2:     10000 Hz\\r" within 600ms
"""


def deepest_stack(sim):
    """The lowest stack pointer over the key ramp, the standard scenario and every example."""
    scripts = [os.path.join(ROOT, "bench", "board", "standard.txt")]
    scenarios = os.path.join(ROOT, "tests", "scenarios")
    scripts += sorted(os.path.join(scenarios, f) for f in os.listdir(scenarios) if f.endswith(".txt"))
    deepest = None
    with tempfile.TemporaryDirectory() as tmp:
        ramp = os.path.join(tmp, "key ramp, both channels to 10 kHz")
        with open(ramp, "w") as f:
            f.write(KEY_RAMP)
        scripts.insert(0, ramp)
        for script in scripts:
            report = os.path.join(tmp, "report.json")
            subprocess.run([sim, "--script", script, "--report", report, ELF], capture_output=True)
            if not os.path.exists(report):
                continue  # a scenario for the real board only
            with open(report) as f:
                min_sp = json.load(f)["min_sp"]
            os.remove(report)
            min_sp = int(min_sp, 0) if isinstance(min_sp, str) else min_sp
            if deepest is None or min_sp < deepest[0]:
                name = os.path.basename(script) if script == ramp else f"`{os.path.relpath(script, ROOT)}`"
                deepest = (min_sp, name)
    if deepest is None:
        fail("no scenario gave a report")
    return deepest


def benchmark(binary):
    out = run([binary, "--benchmark_format=json", f"--benchmark_repetitions={REPETITIONS}",
               "--benchmark_report_aggregates_only=true"])
    medians, single = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b
        elif b.get("run_type") == "iteration":
            single[b["run_name"]] = b
    return medians or single  # one repetition has no aggregates


def find(medians, prefix, counter):
    for name, b in medians.items():
        if name.startswith(prefix):
            if counter not in b:
                fail(f"benchmark {name}: no counter {counter}")
            return b[counter]
    fail(f"no benchmark {prefix}* in the output")


def observers_cost(sim):
    """Wall seconds of the manual-mode run bare, with --report, and with every observer."""
    script = os.path.join(ROOT, "docs", "img", "manual-mode.txt")
    with tempfile.TemporaryDirectory() as tmp:
        variants = {
            "bare": [],
            "report": ["--report", f"{tmp}/r.json"],
            "all": ["--report", f"{tmp}/r.json", "--vcd", f"{tmp}/r.vcd", "--wav", f"{tmp}/r.wav",
                    "--plot", f"{tmp}/r.svg"],
        }
        best = {}
        for name, extra in variants.items():
            times = []
            for _ in range(3):
                t0 = time.monotonic()
                run([sim, "--script", script, *extra, ELF])
                times.append(time.monotonic() - t0)
            best[name] = min(times)
        with open(f"{tmp}/r.json") as f:
            virtual = json.load(f)["virtual_seconds"]
    return virtual, best


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release"))
    sim = os.path.join(build, "sinuvo-sim")
    core_bench = os.path.join(build, "bench", "core", "bench_core")
    board_bench = os.path.join(build, "bench", "board", "board_bench")
    for path in (ELF, sim, core_bench, board_bench):
        if not os.path.exists(path):
            fail(f"{path}: missing (make release)")

    s = size_table()
    min_sp, where = deepest_stack(sim)
    print("**Firmware image** (`make firmware`; the report is `build/firmware/sinuvo.size.txt`):\n")
    print("| | used | budget |\n|---|---|---|")
    print(f"| flash | {thousands(s['flash'])} bytes (of the part's 32,768) | at most {thousands(s['flash_budget'])} |")
    print(f"| `.data` + `.bss` | {thousands(s['data'])} + {thousands(s['bss'])} = {thousands(s['ram'])} bytes"
          f" | at most {thousands(s['ram_budget'])} |")
    print(f"| stack room (`_estack` − `_ebss`) | {thousands(s['stack'])} bytes | at least {thousands(s['stack_budget'])} |")
    print(f"| deepest stack use seen on the virtual board | {thousands(STACK_TOP - min_sp)} bytes"
          f" (`min_sp` {min_sp:#010x} in `--report`; {where}) | |")
    print(f"\nFlash left under the budget: {s['flash_budget'] - s['flash']} bytes.\n")

    core = benchmark(core_bench)
    print("**Core** (`bench_core`: two compute loops over a RAM buffer, 11 instructions each, one with loads"
          " and stores, one with loads only; this core and unicorn on the same loops in one run; million"
          f" guest instructions per second, median of {REPETITIONS}):\n")
    print("| loop | this core | unicorn | this core ÷ unicorn |\n|---|---|---|---|")
    for label, ours, theirs in (("loads and stores", "BM_CoreStores/fast_forward:0", "BM_UnicornStores"),
                                ("loads only", "BM_CoreNoStores", "BM_UnicornNoStores")):
        mine, unicorn = find(core, ours, "insn/s") / 1e6, find(core, theirs, "insn/s") / 1e6
        print(f"| {label} | {mine:,.0f} | {unicorn:,.0f} | {mine / unicorn:.2f} |")
    print("\nWith fast-forward on, the loop with stores runs at"
          f" {find(core, 'BM_CoreStores/fast_forward:1', 'insn/s') / 1e6:,.0f} (each backward branch looks"
          " for a repeated pass). Unicorn runs each call to the loop's end; an instruction-count limit"
          " would hook every instruction.")

    board = benchmark(board_bench)
    print(f"\n**Whole board** (`board_bench`: virtual seconds per wall second on the real image; median of {REPETITIONS}):\n")
    print("| case | × real time |\n|---|---|")
    for label, prefix in (
            ("standard scenario: boot, manual mode 5 s, a sweep, two channels ramped key by key to 10 kHz"
             " and held 5 s", "StandardScenario"),
            ("idle, 5 s", "PhaseBench/idle_5s"),
            ("manual mode, 5 s", "PhaseBench/manual_5s"),
            ("sweep", "PhaseBench/sweep"),
            ("985 retunes (the key ramp)", "PhaseBench/key_ramp_985"),
            ("two channels at 10 kHz, 5 s", "PhaseBench/two_channel_10k_5s")):
        print(f"| {label} | {find(board, prefix, 'x_realtime'):,.0f} |")

    virtual, cost = observers_cost(sim)
    print(f"\nObservers on the {virtual:.2f} s manual-mode run (`docs/img/manual-mode.txt`, best of 3):"
          f" {cost['bare']:.2f} s bare, {cost['report']:.2f} s with `--report`,"
          f" {cost['all']:.2f} s with VCD, WAV and plot as well.")


if __name__ == "__main__":
    main()
