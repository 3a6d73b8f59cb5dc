#!/usr/bin/env python3
"""This tree's speed beside an earlier commit's, measured in one run (Markdown tables).

    tools/speed-goals.py BASE [-n RUNS] [--no-callgrind]     (`make speed BASE=...`)

BASE is built in a temporary worktree (firmware and the release preset: sinuvo-sim,
board_bench, bench_core); this tree's builds must exist (`make release`). Both builds run
alternately, RUNS times each (default 7), and each figure is the median of its runs:
  - the observers on the manual-mode script (bare, --report, every output), as multiples
    of the bare run of the same build;
  - process start-up (a 1 ms run: loading the image and building the decode table);
  - every board phase (virtual seconds per wall second) and, under callgrind unless
    --no-callgrind, the host instructions per exception and per executed guest instruction;
  - the core benchmark (million guest instructions per second, this core and unicorn);
  - the image's flash use and the guest instructions each phase executes and skips.
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from commit_build import built_commit, optimised_preset

ROOT = Path(__file__).resolve().parent.parent
MANUAL = ROOT / "docs/img/manual-mode.txt"


def fail(message):
    print(f"speed-goals: {message}", file=sys.stderr)
    sys.exit(2)


class Build:
    def __init__(self, name, tree):
        self.name = name
        self.tree = Path(tree)
        self.preset = optimised_preset(self.tree)
        self.sim = self.tree / f"build/{self.preset}/sinuvo-sim"
        self.board = self.tree / f"build/{self.preset}/bench/board/board_bench"
        self.core = self.tree / f"build/{self.preset}/bench/core/bench_core"
        self.elf = self.tree / "build/firmware/sinuvo.elf"

    def missing(self):
        return [p for p in (self.sim, self.board, self.core, self.elf) if not p.exists()]


def wall(args):
    t0 = time.perf_counter()
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return time.perf_counter() - t0


def callgrind_ir(args, tmp, extra=()):
    out = Path(tmp) / "cg.out"
    for old in Path(tmp).glob("cg.out*"):
        old.unlink()
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *extra, *args],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    total = 0
    for f in Path(tmp).glob("cg.out*"):
        for line in f.read_text().splitlines():
            if line.startswith("summary:"):
                total += int(line.split()[1])
    return total


def benchmarks(binary, flt=None):
    args = [str(binary), "--benchmark_format=json"]
    if flt:
        args.append(f"--benchmark_filter={flt}")
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{binary}: exit {done.returncode}: {done.stderr.strip()[-300:]}")
    return {b["run_name"]: b for b in json.loads(done.stdout)["benchmarks"] if b.get("run_type") == "iteration"}


def alternate(runs, builds, measure):
    """measure(build) -> value or dict of values, called alternately; medians per build."""
    samples = {b.name: [] for b in builds}
    for _ in range(runs):
        for b in builds:
            samples[b.name].append(measure(b))
    medians = {}
    for name, values in samples.items():
        if isinstance(values[0], dict):
            keys = set.intersection(*(set(v) for v in values))
            medians[name] = {k: statistics.median(v[k] for v in values) for k in keys}
        else:
            medians[name] = statistics.median(values)
    return medians


def ratio(a, b):
    return f"{b / a:.2f}" if a else "—"


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("base")
    parser.add_argument("-n", type=int, default=7, dest="runs")
    parser.add_argument("--no-callgrind", action="store_true")
    options = parser.parse_args()
    if options.runs < 1:
        fail(f"-n {options.runs}: need at least one run")
    new = Build("new", ROOT)
    if new.missing():
        fail(f"{new.missing()[0]} missing: make release")
    with tempfile.TemporaryDirectory(prefix="speed-goals.") as tmp, \
            built_commit(options.base, tmp, "speed-goals", ["sinuvo-sim", "board_bench", "bench_core"],
                         firmware=True) as tree:
        report(options, Build("base", tree), new, tmp)


def report(options, base, new, tmp):
    builds = (base, new)
    head = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h"], capture_output=True,
                          text=True).stdout.strip()
    print(f"`tools/speed-goals.py {options.base} -n {options.runs}`: base = `{options.base}`, new = `{head}`"
          f" (working tree), both in one run, medians of {options.runs} alternating runs.\n")

    variants = {"bare": [], "--report": ["--report", f"{tmp}/r.json"],
                "--report --vcd --wav --plot": ["--report", f"{tmp}/r.json", "--vcd", f"{tmp}/v.vcd", "--wav",
                                                f"{tmp}/w.wav", "--plot", f"{tmp}/p.svg"],
                "start-up (`--duration 1ms`)": None}

    def observe(b):
        out = {}
        for name, extra in variants.items():
            args = [str(b.sim), "--duration", "1ms", str(b.elf)] if extra is None else \
                [str(b.sim), "--script", str(MANUAL), *extra, str(b.elf)]
            out[name] = wall(args) * 1e3
        return out

    for b in builds:
        observe(b)  # warm the caches once
    obs = alternate(options.runs, builds, observe)
    ir = {}
    if not options.no_callgrind:
        for b in builds:
            ir[b.name] = {name: callgrind_ir([str(b.sim), "--duration", "1ms", str(b.elf)] if extra is None else
                                             [str(b.sim), "--script", str(MANUAL), *extra, str(b.elf)], tmp)
                          for name, extra in variants.items()}
    print("**Observers** (manual-mode script; wall ms, and the multiple of the same build's bare run):\n")
    cols = "| run | base ms | new ms | base × bare | new × bare |"
    line = "|---|---|---|---|---|"
    if ir:
        cols += " base host Minstr | new host Minstr | new/base |"
        line += "---|---|---|"
    print(cols + "\n" + line)
    for name in variants:
        row = f"| {name} | {obs['base'][name]:.1f} | {obs['new'][name]:.1f} |"
        if variants[name] is None:
            row += " | |"
        else:
            row += f" {obs['base'][name] / obs['base']['bare']:.2f} | {obs['new'][name] / obs['new']['bare']:.2f} |"
        if ir:
            row += f" {ir['base'][name] / 1e6:,.1f} | {ir['new'][name] / 1e6:,.1f} |" \
                   f" {ratio(ir['base'][name], ir['new'][name])} |"
        print(row)

    def board_run(b):
        return {name: r for name, r in benchmarks(b.board).items()}

    board_runs = {b.name: [] for b in builds}
    for _ in range(options.runs):
        for b in builds:
            board_runs[b.name].append(board_run(b))
    phases = [n for n in board_runs["new"][0] if n in board_runs["base"][0]]
    counts = {}
    if not options.no_callgrind:
        for b in builds:
            counts[b.name] = {}
            for name in phases:
                out = Path(tmp) / "bench.json"
                flt = "^" + name.replace("/", "/") + "$"
                ir_total = callgrind_ir([str(b.board), f"--benchmark_filter={flt}", "--benchmark_format=json",
                                         f"--benchmark_out={out}"], tmp, ["--collect-atstart=no"])
                counts[b.name][name] = ir_total
    print("\n**Board** (`board_bench`; × real time, medians; host instructions under callgrind, timed part only):\n")
    cols = "| phase | base × rt | new × rt | new/base | guest Minstr base → new | executed Mexec base → new |"
    line = "|---|---|---|---|---|---|"
    if counts:
        cols += " host instr / exception base → new | host instr / executed guest instr base → new |"
        line += "---|---|"
    print(cols + "\n" + line)
    for name in phases:
        def med(build, key):
            return statistics.median(r[name].get(key, 0) for r in board_runs[build])
        xb, xn = med("base", "x_realtime"), med("new", "x_realtime")
        row = f"| {name.split('/iterations')[0]} | {xb:,.0f} | {xn:,.0f} | {xn / xb:.2f} |" \
              f" {med('base', 'Minstr'):,.1f} → {med('new', 'Minstr'):,.1f} |" \
              f" {med('base', 'Mexec'):,.2f} → {med('new', 'Mexec'):,.2f} |"
        if counts:
            # A build without the benchmark's callgrind toggles or its counters shows a dash.
            def per(b, key, scale, fmt):
                n = med(b, key) * scale
                return format(counts[b][name] / n, fmt) if counts[b][name] and n else "—"
            row += f" {per('base', 'exceptions', 1, ',.0f')} → {per('new', 'exceptions', 1, ',.0f')} |" \
                   f" {per('base', 'Mexec', 1e6, '.1f')} → {per('new', 'Mexec', 1e6, '.1f')} |"
        print(row)

    core = alternate(options.runs, builds,
                     lambda b: {n.split("/min_time")[0]: r["insn/s"] / 1e6 for n, r in benchmarks(b.core).items()
                                if "insn/s" in r})
    # The store-heavy loop was bench_core's only one under its earlier names.
    renamed = {"BM_Core/": "BM_CoreStores/", "BM_Unicorn": "BM_UnicornStores"}
    for old_name in list(core["base"]):
        for before, after in renamed.items():
            if old_name.startswith(before) and old_name not in core["new"]:
                new_name = after + old_name[len(before):]
                if new_name in core["new"] and new_name not in core["base"]:
                    core["base"][new_name] = core["base"].pop(old_name)
    print("\n**Core** (`bench_core`; million guest instructions per second, medians; the loop with stores"
          " is the one bench_core had alone before):\n")
    print("| benchmark | base | new | new/base |\n|---|---|---|---|")
    for name in sorted(set(core["base"]) | set(core["new"])):
        b, n = core["base"].get(name), core["new"].get(name)
        print(f"| {name} | {f'{b:.0f}' if b else '—'} | {f'{n:.0f}' if n else '—'} |"
              f" {ratio(b, n) if b and n else '—'} |")

    sizes = {}
    for b in builds:
        text = (b.tree / "build/firmware/sinuvo.size.txt").read_text() if (
            b.tree / "build/firmware/sinuvo.size.txt").exists() else ""
        sizes[b.name] = next((int(l.split()[2]) for l in text.splitlines() if "flash used" in l), None)
    print(f"\n**Image**: flash {sizes['base']} → {sizes['new']} bytes.")


if __name__ == "__main__":
    main()
