"""Costs pinned by counting work: the models of bench/compare_scale.py along
each of its axes (layers in a chain, graph outputs, graph inputs, constants,
nested graphs, loop passes), loaded and run by bench/bench_load under
callgrind, whose counts of the main thread's instructions repeat from run
to run within a few hundred where times vary by tens of percent.

bench_load cuts its whole life into phases, one dump each: start-up with the
warm-up model, the load, the model information calls, the caller's blocks,
the first run, the timed runs, the outputs read, the blocks freed, the
release, and the program's end. A mark ends one phase and starts the next
(nothing is zeroed), and the test checks that the dumps of all threads add
up to every instruction callgrind collected: no call of bench_load runs
outside a phase, and a cost that grows in one phase is not hidden by the
others. callgrind dumps the other threads (the operator pool's workers and
the like) only at the program's end: their counts together are bounded the
same way over the program's life, with room for their idle wakes, so that
work moved from the main thread to a pool thread is still counted.

Each axis is counted at three sizes, N, 2N and 4N items. What a further item
costs in a phase is the count's growth from one size to the next over the
items added: the fixed costs of the process and the phase cancel, and so do
costs that stop growing below N (the emulator's bounded per-thread logs,
caches of bounded size). A step that walks every item for each item adds a
cost per pair of items: a instructions a pair make a further item cost
a * 3N more from 2N to 4N than from N to 2N. A cost per item that grows
with the logarithm of the items (a look-up in a tree) adds the same from one
doubling to the next: today a further item's load costs 0.3-1.6 % more from
2N to 4N than from N to 2N (up to 3,741 instructions, the constants'), and
in the other phases a few hundred instructions more at most, or less. So
the test fails when a further item costs more from 2N to 4N
than from N to 2N by more than QUADRATIC instructions a pair of items (times
3N) plus LOG of its cost from N to 2N. A ratio of the costs per item at two
sizes (1.5 times from N to 4N, the bound before) could not tell the two
apart: where an item costs 125,000 instructions, a walk of 4 instructions a
pair at 4,000 items is 14 % more, within any ratio that lets the loads'
logarithms pass.

What a further item may cost more comes to 1,500 instructions plus 2.5 % at
1,000 items (375 plus 2.5 % for the nested graphs). Today the most any phase
grows by is about half of that (the constants' load, +3,741 of +7,228), so a
step of 2 instructions for each (ordered) pair of items fails in every phase
of every axis, but for the load of the nested graphs: a nested graph costs
320,000 instructions to load and a model holds 1,000 at most (1,024 nested
runners a runner may build), so there it takes about 8 a pair.

Counted with each of these steps put back (chain and nested sizes as above;
a further item's cost from N to 2N, from 2N to 4N, its growth and what it
may grow by), the test fails:
- a walk over every entry of the layer chunk for each layer loaded (6
  instructions a pair): chain load 147,923.4, 167,533.1 (+19,609.7, allowed
  +5,198.1); the outputs', inputs' and constants' loads fail too, the nested
  graphs' load passes (+7,402.9, allowed +8,429.4);
- every output name compared with every other in the model information call:
  outputs info 65,711.1, 183,939.8 (+118,228.6, allowed +3,142.8);
- a walk over every step before each layer of a run: chain runs 47,169.7,
  89,170.5 (+42,000.8, allowed +2,679.2), chain first_run +21,193.0 (allowed
  +2,640.5), and so on every axis but the loop;
- the delivering-tensor map made again for every graph output: outputs load
  2,551,973.2, 4,992,933.0 (+2,440,959.8, allowed +65,299.3);
- the emulated memory manager reading and checking every row of its block
  table and asking after each row's owner on every change: inputs blocks
  807,428.9, 1,595,124.6 (+787,695.7, allowed +21,685.7), free_blocks
  +789,874.5 (allowed +21,643.5);
- a walk over every step for each runner's step released: chain release
  30,785.8, 51,789.1 (+21,003.3, allowed +2,269.6), and every axis but the
  loop.
Before, the first, and the second (the model information calls were in no
phase), passed."""
import concurrent.futures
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

# What a further item may cost more in the second step of size than in the
# first (see the header): QUADRATIC instructions for each item the steps
# are apart, and LOG of the first step's cost.
QUADRATIC = 0.5
LOG = 0.025
# The smallest size of each axis; the others are twice and four times it.
# Small enough for valgrind (every process is tens of times slower under
# it), large enough that an item's work in proportion to the items stands
# out: at one instruction for each pair of items, a further item costs 3,000
# more from 2,000 to 4,000 items than from 1,000 to 2,000.
SIZES = {
    "chain": 1000,
    "outputs": 1000,
    "inputs": 1000,
    "constants": 1000,
    "nested": 250,  # 1,000 at the largest, below the 1,024 nested runners a runner may build
    "loop": 1000,
}
# glibc's heap with no fast bins (a free is merged at once, not in a burst
# at some later request that depends on the heap's layout), a fixed mmap
# threshold (not one that moves with the blocks freed) and no trimming on
# its own: what a phase that frees much costs then follows what it frees.
MALLOC = "glibc.malloc.mxfast=0:glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=1099511627776"
RUNS = 2  # timed runs, one phase
# Every stretch of bench_load's life, in the order it dumps them: start-up
# with the warm-up model, the model's load (with its figures), the model
# information calls, the caller's blocks, the first run, the timed runs, the
# outputs read, the blocks freed, the release (with the JSON line), and what
# runs after main returns (callgrind's dump at the program's end).
PHASES = ("start", "load", "info", "blocks", "first_run", "runs", "read_out", "free_blocks", "release", "exit")
# One process under valgrind: the largest models load in seconds natively.
DEADLINE = 600


def valgrind():
    return shutil.which("valgrind")


def counted(argv, out_dir, cwd, env):
    """Runs argv under callgrind: (its JSON line, {phase: instructions of
    the main thread}, instructions of every other thread together over the
    program's life). The process's other threads (the operator pool's idle
    workers and the like) wake on their own clocks, so what they count
    varies from run to run; the work of these models is the main thread's
    (their tensors are far too small to be shared out), and a dump the main
    thread asks for is its own file alone: callgrind dumps the other threads
    once, at the program's end. The dumps of every thread together must be
    every instruction callgrind collected: no stretch of the program was
    zeroed or left out between two phases."""
    prefix = os.path.join(out_dir, "callgrind.out")
    p = subprocess.run([valgrind(), "--tool=callgrind", "--callgrind-out-file=" + prefix, "--separate-threads=yes",
                        "--dump-instr=no", "--dump-line=no", "--compress-strings=no"] + argv,
                       cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, errors="replace", timeout=DEADLINE)
    assert p.returncode == 0, p.stderr[-3000:]
    result = json.loads(p.stdout.strip().splitlines()[-1])
    collected = re.search(r"^==\d+== Collected : (\d+)$", p.stderr, re.M)
    assert collected, p.stderr[-3000:]
    dumps = []  # (dump number, phase) of the main thread
    phases = {}
    others = 0  # instructions of the other threads
    every_thread = 0
    for name in os.listdir(out_dir):
        # callgrind.out.<dump>-<thread> for a dump asked for, callgrind.out-<thread> at the end
        m = re.fullmatch(r"callgrind\.out(?:\.(\d+))?-(\d+)", name)
        if not m:
            continue
        with open(os.path.join(out_dir, name)) as f:
            text = f.read()
        os.remove(os.path.join(out_dir, name))
        total = re.search(r"^summary: (\d+)", text, re.M)
        assert total, "%s has no summary" % name
        every_thread += int(total.group(1))
        if m.group(2) != "01":  # the main thread is thread 1
            others += int(total.group(1))
            continue
        if m.group(1) is None:
            assert re.search(r"^desc: Trigger: Program termination$", text, re.M), name
            phase, number = "exit", float("inf")
        else:
            trigger = re.search(r"^desc: Trigger: Client Request: (\w+)$", text, re.M)
            assert trigger, "%s is no phase's dump" % name
            phase, number = trigger.group(1), int(m.group(1))
        assert phase not in phases, "phase %s dumped twice" % phase
        phases[phase] = int(total.group(1))
        dumps.append((number, phase))
    assert every_thread == int(collected.group(1)), \
        "the dumps hold %d instructions of the %s collected: a stretch of the program is in no phase" % (
            every_thread, collected.group(1))
    assert tuple(phase for _, phase in sorted(dumps)) == PHASES, \
        "phases dumped: %s (bench_load built without valgrind/callgrind.h dumps none)" % [
            phase for _, phase in sorted(dumps)]
    return result, phases, {"life": others}


def count_one(axis, n, warm, tmp_path):
    """{phase: instructions} of the axis's model of n items, in a folder and
    an emulator root of its own: a root that other processes use (or have
    used) changes what the emulated memory manager does for each block."""
    model, _, want = compare_scale.make_model(BUILD, str(tmp_path / "models"), axis, n)
    here = tmp_path / ("n%d" % n)
    for sub in ("out", "run", "emu"):
        (here / sub).mkdir(parents=True)
    env = dict(os.environ, ZN_EMU_ROOT=str(here / "emu"), GLIBC_TUNABLES=MALLOC)
    result, phases, others = counted([os.path.join(BUILD, "bin", "bench_load"), "--warmup", warm, "--runs", str(RUNS),
                                      model], str(here / "out"), str(here / "run"), env)
    assert result["status"] == compare_scale.HX_SUCCESS and result["run_status"] == compare_scale.HX_SUCCESS, \
        (axis, n, result)
    assert abs(result["output_sum"] - want) <= 1e-6 * max(1, want), (axis, n, result, want)
    return phases, others


def count_axis(axis, sizes, tmp_path):
    """{n: ({phase: instructions of the main thread}, {"life": those of
    the other threads})} for the axis's models of sizes n, counted
    side by side on the processors the test may use (counts of a process's
    main thread do not depend on what else runs)."""
    (tmp_path / "models").mkdir()
    warm, _, _ = compare_scale.make_model(BUILD, str(tmp_path / "models"), "chain", 2)
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(sizes), len(os.sched_getaffinity(0)))) as pool:
        counts = {n: pool.submit(count_one, axis, n, warm, tmp_path) for n in sizes}
        return {n: c.result() for n, c in counts.items()}


def growth(counts, sizes, noise=0, phases=PHASES):
    """{phase: (what a further item costs from the first size to the second,
    from the second to the third, how much more it may cost in the second
    step)}. noise: instructions by which a phase's count may vary from run
    to run, allowed in both steps."""
    n1, n2, n3 = sizes
    out = {}
    for phase in phases:
        step1 = (counts[n2][phase] - counts[n1][phase]) / (n2 - n1)
        step2 = (counts[n3][phase] - counts[n2][phase]) / (n3 - n2)
        out[phase] = (step1, step2, QUADRATIC * (n3 - n1) + LOG * abs(step1) + noise / (n2 - n1) + noise / (n3 - n2))
    return out


# What the other threads may count in one run and not in another over the
# program's life (their idle wakes follow the clock, and a process under
# valgrind is slow; today a further item costs them 0-18 instructions at
# most): a further item of theirs may cost that much more over each step,
# beside what the main thread's may. Work moved from the main thread to a
# pool thread that costs a few instructions for each pair of items still
# fails: 2 a pair at 1,000 items add 6,000 to a further item from 2N to 4N,
# against 3,000 allowed (1,500 of them for the noise).
OTHER_THREADS_NOISE = 1000000


@pytest.mark.parametrize("axis", sorted(SIZES))
def test_cost_per_item_does_not_grow(axis, tmp_path):
    if sanitized(BUILD):
        pytest.skip("a sanitizer build: valgrind cannot count its programs (the models run in "
                    "test_compare_scale_runs_every_axis)")
    if not valgrind():
        pytest.skip("valgrind is not installed: no instruction counts")
    sizes = (SIZES[axis], 2 * SIZES[axis], 4 * SIZES[axis])
    counts = count_axis(axis, sizes, tmp_path)
    # Every thread's counts are bounded: the main thread's, and the other
    # threads' together, so that a cost moved to a pool thread is no cost
    # the test does not see.
    tables = {"main thread": growth({n: c[0] for n, c in counts.items()}, sizes),
              "other threads": growth({n: c[1] for n, c in counts.items()}, sizes, OTHER_THREADS_NOISE, ("life",))}
    report = "\n".join("%s %-11s %-13s a further item from %d to %d: %10.1f, from %d to %d: %10.1f  "
                       "(%+.1f, allowed %+.1f)"
                       % (axis, phase, who, sizes[0], sizes[1], step1, sizes[1], sizes[2], step2, step2 - step1,
                          allowed)
                       for who, table in tables.items() for phase, (step1, step2, allowed) in table.items())
    print(report)
    grown = ["%s of the %s" % (phase, who) for who, table in tables.items()
             for phase, (step1, step2, allowed) in table.items() if step2 - step1 > allowed]
    assert not grown, "the cost of a further item grows with the items in %s:\n%s" % (", ".join(grown), report)
