"""An earlier commit checked out in a temporary worktree and built there, for the tools
that compare this tree's build with it (same-results.py, speed-goals.py)."""
import contextlib
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def optimised_preset(tree):
    """The optimised build's preset: `release`, or `bench` in trees from before it."""
    presets = (Path(tree) / "CMakePresets.json").read_text()
    return "release" if '"name": "release"' in presets else "bench"


@contextlib.contextmanager
def built_commit(commit, tmp, tool, targets, firmware=False):
    """Yields the folder of COMMIT built with its optimised preset (TARGETS only, and the
    image first when FIRMWARE); the worktree is removed afterwards, whatever happens."""
    rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}"],
                         capture_output=True, text=True)
    if rev.returncode != 0:
        print(f"{tool}: {commit}: not a commit", file=sys.stderr)
        sys.exit(2)
    tree = Path(tmp) / "tree"
    subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", "--quiet", str(tree),
                    rev.stdout.strip()], check=True)
    try:
        print(f"{tool}: building {commit} in {tree}...", file=sys.stderr)
        preset = optimised_preset(tree)
        steps = [["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset, "-j6", "--target", *targets]]
        if firmware:
            steps = [["cmake", "--preset", "firmware"], ["cmake", "--build", "--preset", "firmware", "-j6"]] + steps
        # No compiler launcher: the image must come out as that commit's own build makes it.
        env = {k: v for k, v in os.environ.items() if "COMPILER_LAUNCHER" not in k}
        for step in steps:
            done = subprocess.run(step, cwd=tree, capture_output=True, text=True, env=env)
            if done.returncode != 0:
                print((done.stdout + done.stderr)[-3000:], file=sys.stderr)
                print(f"{tool}: building {commit}: {' '.join(step)} failed", file=sys.stderr)
                sys.exit(1)
        yield tree
    finally:
        subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", str(tree)], capture_output=True)
