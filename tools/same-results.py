#!/usr/bin/env python3
"""Checks that this tree's optimised sinuvo-sim gives the same results as an earlier build.

    tools/same-results.py COMMIT|PATH-TO-SINUVO-SIM [--tolerance REL] [--keep DIR]

Every scenario (tests/scenarios/*.txt, docs/img/manual-mode.txt, bench/board/standard.txt)
runs under both builds, with fast-forward on and off, writing the console bytes, the VCD,
the WAV, the SVG plot and the JSON report. Files must be byte-identical; in the reports
only wall_seconds may differ, and with --tolerance the measured values (floats) may
differ by at most REL relatively. Within the new build, fast-forward on and off must give
the same console, VCD and WAV. A COMMIT is built in a temporary worktree (its optimised preset).
Exit 0 when all is the same, 1 with one line per difference, 2 on bad arguments.
"""
import argparse
import concurrent.futures
import contextlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from commit_build import built_commit, optimised_preset

ROOT = Path(__file__).resolve().parent.parent
IMAGE = ROOT / "build/firmware/sinuvo.elf"
NEW_SIM = ROOT / "build/release/sinuvo-sim"
OUTPUTS = ("console", "vcd", "wav", "svg", "json")


def fail_usage(message):
    print(f"same-results: {message}", file=sys.stderr)
    sys.exit(2)


def run(sim, script, fast_forward, out):
    out.mkdir(parents=True, exist_ok=True)
    args = [str(sim), "--script", str(script), "--console-out", str(out / "console"), "--report",
            str(out / "json"), "--vcd", str(out / "vcd"), "--wav", str(out / "wav"), "--plot", str(out / "p.svg")]
    if not fast_forward:
        args.append("--no-fast-forward")
    done = subprocess.run(args + [str(IMAGE)], capture_output=True, cwd=ROOT)
    (out / "p.svg").replace(out / "svg") if (out / "p.svg").exists() else None
    return done.returncode


def floats_close(a, b, tolerance, path, problems):
    if isinstance(a, dict) and isinstance(b, dict):
        for key in sorted(set(a) | set(b)):
            if key == "wall_seconds":
                continue
            if key not in a or key not in b:
                problems.append(f"{path}.{key}: only in one report")
            else:
                floats_close(a[key], b[key], tolerance, f"{path}.{key}", problems)
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            problems.append(f"{path}: {len(a)} entries against {len(b)}")
        for i, (x, y) in enumerate(zip(a, b)):
            floats_close(x, y, tolerance, f"{path}[{i}]", problems)
    elif isinstance(a, float) and isinstance(b, (int, float)) and tolerance > 0:
        if abs(a - b) > tolerance * max(abs(a), abs(b), 1e-300):
            problems.append(f"{path}: {b} against {a}")
    elif a != b:
        problems.append(f"{path}: {b} against {a}")


def compare(label, base_dir, new_dir, tolerance, names=OUTPUTS):
    problems = []
    for name in names:
        a, b = base_dir / name, new_dir / name
        if a.exists() != b.exists():
            problems.append(f"{label}: {name} written by only one build")
        elif not a.exists():
            continue
        elif name == "json":
            floats_close(json.loads(a.read_text()), json.loads(b.read_text()), tolerance, f"{label}: report",
                         problems)
        elif a.read_bytes() != b.read_bytes():
            problems.append(f"{label}: {name} differs")
    return problems


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("base", help="a commit to build, or an earlier sinuvo-sim")
    parser.add_argument("--tolerance", type=float, default=0.0)
    parser.add_argument("--keep", help="keep the outputs in this folder")
    options = parser.parse_args()
    for needed, how in ((NEW_SIM, "cmake --build --preset release --target sinuvo-sim"), (IMAGE, "make firmware")):
        if not needed.exists():
            fail_usage(f"{needed} missing: {how}")
    scripts = sorted((ROOT / "tests/scenarios").glob("*.txt")) + [ROOT / "docs/img/manual-mode.txt",
                                                                   ROOT / "bench/board/standard.txt"]
    with tempfile.TemporaryDirectory(prefix="same-results.") as tmp, contextlib.ExitStack() as stack:
        base_sim = Path(options.base)
        if not (base_sim.is_file() and os.access(base_sim, os.X_OK)):
            tree = stack.enter_context(built_commit(options.base, tmp, "same-results", ["sinuvo-sim"]))
            base_sim = tree / "build" / optimised_preset(tree) / "sinuvo-sim"
        work = Path(options.keep) if options.keep else Path(tmp) / "out"
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 1)) as pool:
            for script in scripts:
                for build, sim in (("base", base_sim), ("new", NEW_SIM)):
                    for ff in (True, False):
                        out = work / script.stem / build / ("ff" if ff else "no-ff")
                        jobs.append((script, build, ff, pool.submit(run, sim, script, ff, out)))
        problems = []
        for script, build, ff, job in jobs:
            if build == "new":
                base_status = next(j.result() for s, b, f, j in jobs if s == script and b == "base" and f == ff)
                if job.result() != base_status:
                    problems.append(f"{script.stem}: exit status {job.result()} against {base_status}")
        for script in scripts:
            d = work / script.stem
            for ff in ("ff", "no-ff"):
                problems += compare(f"{script.stem} ({ff})", d / "base" / ff, d / "new" / ff, options.tolerance)
            problems += compare(f"{script.stem} (new, fast-forward on against off)", d / "new" / "ff",
                                d / "new" / "no-ff", 0.0, ("console", "vcd", "wav"))
        shown = {}
        for line in problems:
            label = line.split(":", 1)[0]
            shown[label] = shown.get(label, 0) + 1
            if shown[label] <= 5:
                print(line)
        for label, count in shown.items():
            if count > 5:
                print(f"{label}: ... {count - 5} more differences")
        print(f"same-results: {len(scripts)} scenarios, fast-forward on and off: "
              f"{'the same' if not problems else f'{len(problems)} differences'}", file=sys.stderr)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
