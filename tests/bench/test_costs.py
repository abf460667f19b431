"""Costs pinned by counting work: the models of bench/compare_scale.py along
each of its axes (layers in a chain, graph outputs, graph inputs, constants,
nested graphs, loop passes), loaded and run by bench/bench_load under
callgrind, whose counts of the main thread's instructions repeat from run
to run within a few thousand where times vary by tens of percent. bench_load dumps each phase of a model's life on its own
(load, the caller's blocks, the first run, the timed runs, freeing the
blocks, the release), so that a cost that grows in one phase is not hidden
by the others.

A phase's cost per item at size N is its count at N less its count at the
axis's smallest model (BASE items), over N - BASE: what each further item
adds, with the fixed costs of the process and the phase taken out. The test
fails when that cost at the larger size is more than GROWTH times the one at
the smaller (4 times as many items): where each item costs work in
proportion to the items, such as a walk over every layer before each layer,
that part of an item's cost is 4 times as large there. A phase that adds less than FLOOR instructions per item at the
smaller size is held to FLOOR (a phase with no work per item may not gain
any)."""
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from build_kind import sanitized

BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not BUILD or not SOURCE, reason="run through ctest (ZN_BUILD_DIR unset)")

if SOURCE:
    sys.path.insert(0, os.path.join(SOURCE, "bench"))
    import compare_scale  # noqa: E402  (the models are that benchmark's own)

GROWTH = 1.5
# Instructions per item below which a phase counts as doing no work per
# item: well under one layer's run (a few thousand) or one block's request.
FLOOR = 200
BASE = 2  # the smallest model of every axis (an inputs model sums two)
# The two sizes of each axis: small enough for valgrind (every process is
# tens of times slower under it), large enough that an item's work in
# proportion to the items shows against its own: at one instruction for each
# item there is, an item costs 1,000 more at the smaller size and 4,000 more
# at the larger, against a few thousand for a layer's run.
SIZES = {
    "chain": (1000, 4000),
    "outputs": (1000, 4000),
    "inputs": (1000, 4000),
    "constants": (1000, 4000),
    "nested": (200, 800),
    "loop": (1000, 4000),
}
RUNS = 2  # timed runs, one phase
PHASES = ("load", "blocks", "first_run", "runs", "free_blocks", "release")
# One process under valgrind: the largest models load in seconds natively.
DEADLINE = 600


def valgrind():
    return shutil.which("valgrind")


def counted(argv, out_dir, cwd):
    """Runs argv under callgrind: (its JSON line, {phase: instructions of
    the main thread}). The process's other threads (the operator pool's
    idle workers and the like) wake on their own clocks, so what they count in a phase varies
    from run to run (by up to a million instructions); the work of these
    models is the main thread's (their tensors are far too small to be
    shared out), and a dump the main thread asks for is its own file."""
    prefix = os.path.join(out_dir, "callgrind.out")
    p = subprocess.run([valgrind(), "--tool=callgrind", "--callgrind-out-file=" + prefix, "--separate-threads=yes",
                        "--dump-instr=no", "--dump-line=no", "--compress-strings=no"] + argv,
                       cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, errors="replace", timeout=DEADLINE)
    assert p.returncode == 0, p.stderr[-3000:]
    result = json.loads(p.stdout.strip().splitlines()[-1])
    phases = {}
    for name in os.listdir(out_dir):
        if not re.fullmatch(r"callgrind\.out\.\d+-01", name):  # a dump of thread 1, the main thread
            continue
        with open(os.path.join(out_dir, name)) as f:
            text = f.read()
        os.remove(os.path.join(out_dir, name))
        trigger = re.search(r"^desc: Trigger: Client Request: (\w+)$", text, re.M)
        total = re.search(r"^summary: (\d+)", text, re.M)
        if trigger and total:
            assert trigger.group(1) not in phases, "phase %s dumped twice" % trigger.group(1)
            phases[trigger.group(1)] = int(total.group(1))
    return result, phases


def count_axis(axis, sizes, tmp_path):
    """{n: {phase: instructions}} for the axis's models of sizes n."""
    work = tmp_path / "models"
    work.mkdir(exist_ok=True)
    run_dir = tmp_path / "run"
    run_dir.mkdir(exist_ok=True)
    warm, _, _ = compare_scale.make_model(BUILD, str(work), "chain", 2)
    bench = os.path.join(BUILD, "bin", "bench_load")
    counts = {}
    for n in sizes:
        model, _, want = compare_scale.make_model(BUILD, str(work), axis, n)
        out_dir = tmp_path / ("out_%d" % n)
        out_dir.mkdir()
        result, phases = counted([bench, "--warmup", warm, "--runs", str(RUNS), model], str(out_dir),
                                 str(run_dir))
        assert result["status"] == compare_scale.HX_SUCCESS and result["run_status"] == compare_scale.HX_SUCCESS, \
            result
        assert abs(result["output_sum"] - want) <= 1e-6 * max(1, want), (axis, n, result, want)
        assert sorted(phases) == sorted(PHASES), \
            "phases dumped: %s (bench_load built without valgrind/callgrind.h dumps none)" % sorted(phases)
        counts[n] = phases
    return counts


def growth(counts, small, large):
    """{phase: (per item at small, per item at large, allowed at large)}."""
    out = {}
    for phase in PHASES:
        base = counts[BASE][phase]
        per_small = (counts[small][phase] - base) / (small - BASE)
        per_large = (counts[large][phase] - base) / (large - BASE)
        out[phase] = (per_small, per_large, GROWTH * max(per_small, FLOOR))
    return out


@pytest.mark.parametrize("axis", sorted(SIZES))
def test_cost_per_item_does_not_grow(axis, tmp_path):
    if sanitized(BUILD):
        pytest.skip("a sanitizer build: valgrind cannot count its programs (the models run in "
                    "test_compare_scale_runs_every_axis)")
    if not valgrind():
        pytest.skip("valgrind is not installed: no instruction counts")
    small, large = SIZES[axis]
    counts = count_axis(axis, (BASE, small, large), tmp_path)
    table = growth(counts, small, large)
    report = "\n".join("%s %-11s per item at %d: %10.1f  at %d: %10.1f  (allowed %.1f)"
                       % (axis, phase, small, s, large, l, allowed) for phase, (s, l, allowed) in table.items())
    print(report)
    grown = [phase for phase, (s, l, allowed) in table.items() if l > allowed]
    assert not grown, "the cost per item grows with the items in %s:\n%s" % (", ".join(grown), report)
