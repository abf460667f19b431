"""Runs that do not end by themselves, children made with fork(), and the
environment changed while models load: each case runs a child interpreter, so
that a hang or a crash fails its case instead of the suite. The deadlines are
generous ("does it end at all"); the intended speed (within a second) is what
each child reports and the note of the change records."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import BUILD_DIR, EXAMPLES_DIR, SOURCE_DIR

DEADLINE = 60  # seconds: a child still running then hangs
# The thread sanitizer cannot follow threads started in a forked child of a
# process with threads: under it a forked child only exits.
THREAD_SANITIZER = "libtsan" in os.environ.get("LD_PRELOAD", "")
# The address sanitizer's allocator (GCC 12's) takes no part in fork(): a
# parent thread that allocates while the parent forks leaves the allocator's
# lock held for good in the child, whose next allocation then waits for ever
# (seen in the child's stack: __sanitizer::SizeClassAllocator64::
# GetFromAllocator). glibc's malloc, which the program has without a
# sanitizer, is made safe across fork() by glibc itself.
ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

# The loop sample with a bound no test waits for (2^31 - 1 passes, about an
# hour here) and a condition that stays true.
ENDLESS_MAX = 2**31 - 1
# The stop tests run it under the largest pass budget (rt_basic/max_loop_passes
# of the child's ./rt_config.json): only a stop ends it, where the default
# budget of 2^20 passes would end it within seconds whether or not the runs
# stop.
RAISED_BUDGET = 2**63 - 1
# README: a stopped run ends, and a release or reload returns, within about a
# second. Measured inside the child (a release, a reload): 1.5 s, room for a
# loaded machine; from the signal or "ready" to the child's exit, which adds
# the interpreter's teardown (and a sanitizer's): 3 s. Both far below the
# DEADLINE a run that never stops reaches.
STOP_BOUND = 1.5
EXIT_BOUND = 3.0


def loop_model(folder, name, loop_max, loop_max_from=None, condition="GT"):
    """The loop sample with another loop_max, written into folder: a
    constant, or with loop_max_from "input" a graph input, or with "layer"
    the sum of two constants (computed by a CPU layer). condition: the
    body's comparison of v2 with 1.25 (the loop goes on while it holds)."""
    desc = json.loads((SOURCE_DIR / "examples" / "models" / "loop.json").read_text())
    desc["name"] = name
    for const in desc["constants"]:
        if const["name"] == "loop_max":
            const["values"] = [loop_max]
    if loop_max_from == "input":
        desc["constants"] = [c for c in desc["constants"] if c["name"] != "loop_max"]
        desc["inputs"].insert(0, {"name": "loop_max", "dtype": "int64", "shape": [1]})
    elif loop_max_from == "layer":
        for const in desc["constants"]:
            if const["name"] == "loop_max":
                const["name"] = "lmc"
        desc["constants"].append({"name": "zero", "dtype": "int64", "shape": [1], "values": [0]})
        desc["layers"].insert(0, {"op": "Add", "inputs": ["lmc", "zero"], "outputs": ["loop_max"]})
    desc["layers"][-2]["body"]["layers"][2]["op"] = condition
    (folder / (name + ".json")).write_text(json.dumps(desc))
    tool = BUILD_DIR / "bin" / "zno_build"
    if not tool.exists():
        pytest.skip("zno_build not built")
    subprocess.run([str(tool), str(folder / (name + ".json")), str(folder / (name + ".zno"))], check=True,
                   capture_output=True, timeout=DEADLINE)
    return folder / (name + ".zno")


@pytest.fixture(scope="module")
def endless(tmp_path_factory):
    return loop_model(tmp_path_factory.mktemp("endless"), "endless", ENDLESS_MAX)


# The loop sample going on while v2 < 1.25, which its condition ends after 4
# passes (x = -10: v = -4, -1, 0.5, 1.25), under bounds from the sample's own
# 6 to the largest: a loop's bound alone never refuses a model, and the
# result is the same.
@pytest.mark.parametrize("loop_max", [6, 2**31 - 1, 2**31, 2**62, 2**63 - 1])
def test_loop_ended_by_its_condition_loads_under_any_bound(tmp_path, loop_max):
    path = loop_model(tmp_path, "bound", loop_max, condition="LT")
    done, _ = run_child(tmp_path, """
        print("ready", flush=True)
        zno = z.Zno()
        print("status", int(zno.LoadZnoModel(sys.argv[1], 0, "", 0)), flush=True)
        x, y, w = tensor(-10.0), tensor(0.0), tensor(0.0)
        status, [[y, w]] = zno.Run([[x]], [[y, w]])
        out = np.empty((2, 3), np.float32)
        mgr.MmzToHost(y.DeviceMem_Const(), out, out.nbytes)
        print("run", int(status), float(out[0, 0]), flush=True)
    """, path)
    assert done.returncode == 0, done.stderr
    assert "status 1040000" in done.stdout, done.stderr
    assert "run 1040000 1.25" in done.stdout, done.stdout + done.stderr


# Loops whose bound no file check sees, each with a condition that holds
# (x = 3: v tends to 2 from above): the run's loop-pass budget ends each run
# within seconds with one line naming the loop and the bound, where they ran
# for an hour or more. The sample itself is the control that keeps running.
@pytest.mark.parametrize("case, loop_max, loop_max_from", [
    ("the caller passes 2^40", 2**40, "input"),
    ("a CPU layer computes 2^40", 2**40, "layer"),
    ("a constant 2^63-1", 2**63 - 1, None),
    ("the sample's 6 passes", 6, None),
])
def test_loop_passes_are_bounded_by_the_run(tmp_path, case, loop_max, loop_max_from):
    path = loop_model(tmp_path, "budget", loop_max, loop_max_from)
    done, took = run_child(tmp_path, """
        zno = z.Zno()
        assert zno.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
        inputs = [tensor(3.0)]
        if sys.argv[2] == "input":
            bound = np.array([int(sys.argv[3])], np.int64)
            mem = mgr.MmzAlloc(0, 8)
            mgr.MmzFromHost(mem, bound, 8)
            inputs.insert(0, z.Tensor(mem, [1], z.HX_Int64))
        print("ready", flush=True)
        status, [[y, w]] = zno.Run([inputs], [[tensor(0.0), tensor(0.0)]])
        out = np.empty((2, 3), np.float32)
        mgr.MmzToHost(y.DeviceMem_Const(), out, out.nbytes)
        print("run", int(status), float(out[0, 0]), flush=True)
    """, path, loop_max_from, loop_max)
    assert done.returncode == 0, done.stderr
    if loop_max == 6:
        assert "run 1040000 %s" % float(np.float32(2.015625)) in done.stdout, done.stdout + done.stderr
        return
    assert "run 1041077" in done.stdout, done.stdout + done.stderr
    assert re.search(r"Loop layer \d+ of graph main_graph \(body y\.body\) ends the run after 1048576 of its passes: "
                     r"the run's loops have made 1048576 passes, the most a run makes!", done.stderr), done.stderr
    print(case, "ended in %.1f s" % took)


# The pass budget set for one model-file object: a loop of 100 passes (x = 3,
# its condition holds) under budgets around 100, set before and after loads;
# values out of 1..2^63-1 are refused with a line and change nothing.
def test_zno_pass_budget(tmp_path):
    path = loop_model(tmp_path, "hundred", 100)
    done, _ = run_child(tmp_path, """
        zno = z.Zno()
        def run():
            return int(zno.Run(*io())[0])
        print("ready", flush=True)
        print("refused", [int(zno.SetMaxLoopPasses(v)) for v in (0, -1, 2**63, 2**70)], flush=True)
        print("set", int(zno.SetMaxLoopPasses(99)), flush=True)
        assert zno.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
        print("99", run(), flush=True)
        zno.SetMaxLoopPasses(100)
        print("100", run(), flush=True)
        zno.SetMaxLoopPasses(0)
        print("after 0", run(), flush=True)
        zno.SetMaxLoopPasses(2**63 - 1)
        print("largest", run(), flush=True)
        zno.SetMaxLoopPasses(10)
        assert zno.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
        print("reloaded", run(), flush=True)
    """, path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "refused [1041000, 1041000, 1041000, 1041000]" in out, out + done.stderr
    for value in ("0", "-1", str(2**63), str(2**70)):
        assert "SetMaxLoopPasses %s: refused, the budget stays" % value in done.stderr, done.stderr
    assert "set 1040000" in out
    assert "99 1041077" in out and "100 1040000" in out and "after 0 1040000" in out, out
    assert "largest 1040000" in out and "reloaded 1041077" in out, out
    assert "ends the run after 10 of its passes: the run's loops have made 10 passes" in done.stderr


# The budget takes what operator.index takes: numpy integers (a budget
# computed from an array) and objects with __index__ set it as the int would;
# a bool, Python's or numpy's, is refused with TypeError and leaves the
# budget, as do a float and a string.
def test_zno_pass_budget_takes_integers_but_no_bool(tmp_path):
    path = loop_model(tmp_path, "hundred", 100)
    done, _ = run_child(tmp_path, """
        import numpy as np
        class Count:
            def __init__(self, n):
                self.n = n
            def __index__(self):
                return self.n
        zno = z.Zno()
        def run():
            return int(zno.Run(*io())[0])
        print("ready", flush=True)
        assert zno.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
        for value in (np.int64(99), np.uint16(100), Count(99), np.int32(100)):
            print("set", type(value).__name__, int(zno.SetMaxLoopPasses(value)), run(), flush=True)
        print("refused", [int(zno.SetMaxLoopPasses(v)) for v in (np.int64(0), np.int8(-1), np.uint64(2**63))],
              flush=True)
        zno.SetMaxLoopPasses(99)
        for value in (True, False, np.True_, np.False_, 100.0, "100", np.float32(100)):
            try:
                zno.SetMaxLoopPasses(value)
                print("taken", repr(value), flush=True)
            except TypeError as e:
                print("TypeError", repr(value), str(e), flush=True)
        print("budget stays", run(), flush=True)
    """, path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    for line in ("set int64 1040000 1041077", "set uint16 1040000 1040000", "set Count 1040000 1041077",
                 "set int32 1040000 1040000", "refused [1041000, 1041000, 1041000]", "budget stays 1041077"):
        assert line in out, out + done.stderr
    assert "taken" not in out, out
    assert out.count("TypeError ") == 7, out
    assert out.count("is no count of passes; give an integer") == 4, out
    assert "TypeError 100.0 " in out and "TypeError '100' " in out, out
    for value in ("0", "-1", str(2**63)):
        assert "SetMaxLoopPasses %s: refused, the budget stays" % value in done.stderr, done.stderr


# The process's budget: rt_basic/max_loop_passes of ./rt_config.json, for
# Context and Zno runs alike; a value out of range or of another type is
# refused with one line and leaves the default (the 100 passes run).
@pytest.mark.parametrize("value, status", [
    (99, "1041077"), (100, "1040000"), (2**63 - 1, "1040000"),
    (0, None), (-5, None), (2**63, None), (1.5e2, None), ("100", None), (True, None),
])
def test_process_pass_budget(tmp_path, value, status):
    path = loop_model(tmp_path, "hundred", 100)
    done, _ = run_child(tmp_path, """
        graph, model, context = context_of(sys.argv[1])
        zno = z.Zno()
        assert zno.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
        print("ready", flush=True)
        print("context", int(context.Run(*io())[0]), "zno", int(zno.Run(*io())[0]), flush=True)
    """, path, cwd=configured(tmp_path, max_loop_passes=value))
    assert done.returncode == 0, done.stderr
    refused = "rt_basic/max_loop_passes %s in ./rt_config.json is refused" % json.dumps(value)
    if status is None:
        assert "context 1040000 zno 1040000" in done.stdout, done.stdout + done.stderr
        assert done.stderr.count(refused) == 1, done.stderr
    else:
        assert "context %s zno %s" % (status, status) in done.stdout, done.stdout + done.stderr
        assert "is refused" not in done.stderr


PRELUDE = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    import _pyznrt as z

    # Ctrl-C raises KeyboardInterrupt also where the test runs in the
    # background (which starts its children with SIGINT ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    mgr = z.MmzMgr()

    def tensor(value):
        array = np.full((2, 3), value, np.float32)
        mem = mgr.MmzAlloc(0, array.nbytes)
        mgr.MmzFromHost(mem, array, array.nbytes)
        return z.Tensor(mem, [2, 3], z.HX_Float32)

    def context_of(path):
        graph = z.Graph()
        assert graph.ParserZnoConfig(path, "", 0) == z.HX_SUCCESS
        model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
        return graph, model, z.Context(model, 1, False, None)

    def io():
        return [[tensor(3.0)]], [[tensor(0.0), tensor(0.0)]]
""")


def configured(tmp_path, **basic):
    """tmp_path as a working folder whose ./rt_config.json is the runtime's
    generated one with the given "rt_basic" keys (values as JSON) added."""
    folder = tmp_path / "work"
    folder.mkdir(exist_ok=True)
    subprocess.run([sys.executable, "-c", "import _pyznrt"], cwd=folder, check=True, capture_output=True,
                   timeout=DEADLINE)
    config = json.loads((folder / "rt_config.json").read_text())
    config.setdefault("rt_basic", {}).update(basic)
    (folder / "rt_config.json").write_text(json.dumps(config))
    return folder


def raised_budget(tmp_path):
    return configured(tmp_path, max_loop_passes=RAISED_BUDGET)


def run_child(tmp_path, body, *args, interrupt_after=None, own_die=False, cwd=None):
    """Runs PRELUDE + body in a child interpreter (in cwd when given); with
    interrupt_after, sends it SIGINT that many seconds after it printed
    "ready"; with own_die, on an emulated die of its own (a die's engines
    serve one process, and this one may hold them). Returns the completed
    process and the seconds from the signal (or "ready") to its end."""
    script = tmp_path / "child.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    env = dict(os.environ, TSAN_OPTIONS=os.environ.get("TSAN_OPTIONS", "") + " die_after_fork=0")
    if own_die:
        (tmp_path / "emu").mkdir()
        env["ZN_EMU_ROOT"] = str(tmp_path / "emu")
    # Standard error goes to a file: the lines read from standard output stay
    # in its one reader (communicate() would skip what that reader buffered).
    with open(tmp_path / "child.err", "w+") as err_file:
        child = subprocess.Popen([sys.executable, str(script), *map(str, args)], stdout=subprocess.PIPE,
                                 stderr=err_file, text=True, env=env, cwd=cwd)
        try:
            line = ""
            while not line.endswith("ready\n"):  # the emulator may print first
                more = child.stdout.readline()
                assert more, (line, child.wait(timeout=DEADLINE), (tmp_path / "child.err").read_text())
                line += more
            if interrupt_after is not None:
                time.sleep(interrupt_after)
                child.send_signal(signal.SIGINT)
            started = time.monotonic()
            child.wait(timeout=DEADLINE)
            took = time.monotonic() - started
            out = line + child.stdout.read()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        err_file.seek(0)
        return subprocess.CompletedProcess(child.args, child.returncode, out, err_file.read()), took


def test_ctrl_c_stops_a_synchronous_run(tmp_path, endless):
    done, took = run_child(tmp_path, """
        graph, model, context = context_of(sys.argv[1])
        inputs, outputs = io()
        print("ready", flush=True)
        try:
            context.Run(inputs, outputs)
        except KeyboardInterrupt as e:
            print("stopped", e.__notes__, flush=True)
            sys.exit(3)
    """, endless, interrupt_after=0.5, cwd=raised_budget(tmp_path))
    assert done.returncode == 3, done.stderr
    assert "stopped ['the run was stopped']" in done.stdout
    assert took < EXIT_BOUND, "ended %.1f s after Ctrl-C" % took


@pytest.mark.parametrize("kind", ["Context", "Zno"])
def test_ctrl_c_ends_a_wait_and_the_run_stays_pending(tmp_path, endless, kind):
    done, took = run_child(tmp_path, """
        inputs, outputs = io()
        if sys.argv[2] == "Context":
            graph, model, runner = context_of(sys.argv[1])
            run_id = runner.AsyncRun(inputs, outputs)
        else:
            runner = z.Zno()
            assert runner.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
            status, run_id = runner.AsyncRun(inputs, outputs)
            assert status == z.HX_SUCCESS
        print("ready", flush=True)
        try:
            runner.AsyncWait(run_id)
        except KeyboardInterrupt as e:
            print("left", e.__notes__, flush=True)
        started = time.monotonic()
        del runner  # the run was still pending: releasing its owner stops it
        print("released in %.2f" % (time.monotonic() - started), flush=True)
        sys.exit(3)
    """, endless, kind, interrupt_after=0.5, cwd=raised_budget(tmp_path))
    assert done.returncode == 3, done.stderr
    assert "left ['the run goes on: AsyncWait(1) waits for it again']" in done.stdout
    released = float(done.stdout.split("released in ")[1].split()[0])
    assert released < STOP_BOUND, done.stdout
    assert took < EXIT_BOUND, "ended %.1f s after Ctrl-C" % took


@pytest.mark.parametrize("how", ["context", "zno", "reload"])
def test_release_stops_an_endless_run(tmp_path, endless, how):
    done, _ = run_child(tmp_path, """
        how = sys.argv[2]
        inputs, outputs = io()
        if how == "context":
            graph, model, runner = context_of(sys.argv[1])
            runner.AsyncRun(inputs, outputs)
        else:
            runner = z.Zno()
            assert runner.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
            assert runner.AsyncRun(inputs, outputs)[0] == z.HX_SUCCESS
        print("ready", flush=True)
        time.sleep(0.2)
        started = time.monotonic()
        if how == "reload":
            assert runner.LoadZnoModel(sys.argv[3], 0, "", 0) == z.HX_SUCCESS
        else:
            del runner
        print("released in %.2f" % (time.monotonic() - started), flush=True)
    """, endless, how, EXAMPLES_DIR / "add.zno", cwd=raised_budget(tmp_path))
    assert done.returncode == 0, done.stderr
    released = float(done.stdout.split("released in ")[1].split()[0])
    assert released < STOP_BOUND, done.stdout


@pytest.mark.parametrize("call", ["Run", "AsyncWait"])
def test_exit_with_a_daemon_thread_in_an_endless_run(tmp_path, endless, call):
    done, took = run_child(tmp_path, """
        graph, model, context = context_of(sys.argv[1])
        inputs, outputs = io()
        if sys.argv[2] == "Run":
            work = lambda: context.Run(inputs, outputs)
        else:
            run_id = context.AsyncRun(inputs, outputs)
            work = lambda: context.AsyncWait(run_id)
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("ready", flush=True)
        sys.exit(5)
    """, endless, call, cwd=raised_budget(tmp_path))
    assert done.returncode == 5, done.stderr
    assert "Sanitizer" not in done.stderr
    # The exit hook waits 0.5 s, then stops the run.
    assert took < EXIT_BOUND, "exited %.1f s after sys.exit" % took


FORK_BODY = """
    what = sys.argv[2]
    keep = []
    if what == "pending":
        # An endless run is pending in the parent when it forks.
        graph, model, context = context_of(sys.argv[1])
        inputs, outputs = io()
        keep = [graph, model, context]
        context.AsyncRun(inputs, outputs)
    elif what == "load":
        graph, model, context = context_of(sys.argv[3])
        keep = [graph, model, context]
        assert context.Run([[tensor(1.0), tensor(2.0)]], [[tensor(0.0)]])[0] == z.HX_SUCCESS
    print("ready", flush=True)
    pid = os.fork()
    if pid == 0:
        if sys.argv[4] == "1":
            sys.exit(7)
        if what == "import":
            # A child of a parent that loaded nothing may use the runtime.
            graph, model, context = context_of(sys.argv[3])
            print("child run", int(context.Run([[tensor(1.0), tensor(2.0)]], [[tensor(0.0)]])[0]), flush=True)
        else:
            zno = z.Zno()
            print("child load", zno.LoadZnoModel(sys.argv[3], 0, "", 0), flush=True)
        sys.exit(7)
    _, status = os.waitpid(pid, 0)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)
    os._exit(0)
"""


@pytest.mark.parametrize("what", ["import", "load", "pending"])
def test_forked_child_ends_with_its_own_status(tmp_path, endless, what):
    if THREAD_SANITIZER and what == "pending":
        # The thread sanitizer's allocator (of this toolchain) takes no lock
        # around fork(): the worker running the endless loop allocates all the
        # time, so the child is made with one of the allocator's locks held
        # for good, and its first allocation of that size class (at the
        # latest in the interpreter's exit) never returns. Nothing of the
        # runtime waits there; the case runs in the other builds.
        pytest.skip("the thread sanitizer's allocator is not locked around fork()")
    if ADDRESS_SANITIZER and what in ("pending", "load"):
        # After a load and a run the parent keeps the runtime's threads (the
        # run's workers, which free its buffers after it returned, and the
        # log writer), so on a loaded machine the fork can fall inside one
        # of their allocations too: the same held lock (seen: the child of
        # the "load" case waiting in the allocator while the suite ran
        # beside it; alone it passed).
        pytest.skip("fork while a thread allocates leaves the address sanitizer's allocator locked in the child")
    done, _ = run_child(tmp_path, FORK_BODY, endless, what, EXAMPLES_DIR / "add.zno", int(THREAD_SANITIZER))
    assert done.returncode == 0, done.stderr
    assert "child status 7" in done.stdout, done.stdout + done.stderr
    if THREAD_SANITIZER:
        return
    if what == "import":
        assert "child run 1040000" in done.stdout
    else:
        assert "child load 1041001" in done.stdout
        assert "made with fork() by process" in done.stderr


def test_environment_changed_while_models_load_and_run(tmp_path):
    done, _ = run_child(tmp_path, """
        path = sys.argv[1]
        failures = []

        def loads():
            try:
                for _ in range(8):
                    zno = z.Zno()
                    assert zno.LoadZnoModel(path, 0, "", 0) == z.HX_SUCCESS
                    inputs, outputs = [[tensor(1.0), tensor(2.0)]], [[tensor(0.0)]]
                    assert zno.Run(inputs, outputs)[0] == z.HX_SUCCESS
            except BaseException as e:  # noqa: B902 - reported by the main thread
                failures.append(e)

        print("ready", flush=True)
        worker = threading.Thread(target=loads)
        worker.start()
        n = 0
        while worker.is_alive():
            n += 1
            os.environ["ZN_STOP_TEST_%d" % (n % 64)] = "x" * (n % 300)
            if n % 64 == 0:
                for k in range(64):
                    os.environ.pop("ZN_STOP_TEST_%d" % k, None)
                time.sleep(0.001)  # lets the loading thread take the interpreter lock
        worker.join()
        assert not failures, failures
        print("changes", n, flush=True)
    """, EXAMPLES_DIR / "add.zno")
    assert done.returncode == 0, done.stderr
    assert "changes" in done.stdout


# The settings the libraries take at start-up, each of which would break the
# loads if it were read later: another time zone, emulator root and platform,
# no firmware on PATH, and a compute-thread count that is no count.
CHURNED_SETTINGS = {"TZ": "Asia/Tokyo", "ZN_EMU_ROOT": "/nonexistent/churn", "ZN_PLATFORM": "hardware",
                    "PATH": "/nonexistent", "ZN_COMPUTE_THREADS": "x"}


@pytest.mark.parametrize("round_", range(6))
def test_environment_changed_during_the_first_loads_and_engine_starts(tmp_path, round_):
    # The process's first loads, of a CPU model and of one whose load starts
    # the emulated engines, on two threads while the main thread changes the
    # environment without pause (the settings the libraries read included):
    # every load and run succeeds, and none reads the environment (glibc's
    # setenv may free the array under such a read; the address sanitizer
    # reports it). A child interpreter per round, so that its loads are its
    # first.
    done, _ = run_child(tmp_path, """
        settings = json.loads(sys.argv[3])

        def tensors(*shapes):
            out = []
            for shape in shapes:
                array = np.ones(shape, np.float32)
                mem = mgr.MmzAlloc(0, array.nbytes)
                mgr.MmzFromHost(mem, array, array.nbytes)
                out.append(z.Tensor(mem, list(shape), z.HX_Float32))
            return [out]

        failures = []
        samples = {sys.argv[1]: (((2, 3), (2, 3)), ((2, 3),)), sys.argv[2]: (((4, 8),), ((6, 8), (4, 4)))}

        def loads(path):
            try:
                ins, outs = samples[path]
                for _ in range(3):
                    zno = z.Zno()
                    assert zno.LoadZnoModel(path, 0, "", 0) == z.HX_SUCCESS, path
                    assert zno.Run(tensors(*ins), tensors(*outs))[0] == z.HX_SUCCESS, path
            except BaseException as e:  # noqa: B902 - reported by the main thread
                failures.append(e)

        print("ready", flush=True)
        workers = [threading.Thread(target=loads, args=(path,)) for path in samples]
        for w in workers:
            w.start()
        n = 0
        while any(w.is_alive() for w in workers):
            n += 1
            os.environ["ZN_CHURN_%d" % (n % 64)] = "x" * (n % 300)
            for name, value in settings.items():
                os.environ[name] = value
            for name in settings:
                del os.environ[name]
            if n % 64 == 0:
                for k in range(64):
                    os.environ.pop("ZN_CHURN_%d" % k, None)
                time.sleep(0.001)  # lets the loading threads take the interpreter lock
        for w in workers:
            w.join()
        assert not failures, failures
        print("changes", n, flush=True)
    """, EXAMPLES_DIR / "add.zno", EXAMPLES_DIR / "copy.zno", json.dumps(CHURNED_SETTINGS), own_die=True)
    assert done.returncode == 0, done.stderr
    assert "changes" in done.stdout, done.stdout + done.stderr


def test_a_loop_of_refused_async_runs_does_not_flood_the_log(tmp_path):
    done, _ = run_child(tmp_path, """
        zno = z.Zno()  # no model: every run is refused at once
        print("ready", flush=True)
        started = time.monotonic()
        for _ in range(20000):
            assert zno.AsyncRun([[]], [[]]) == (z.HX_ZNO_OBJECT_IS_EMPTY, 0)
        print("seconds %d" % int(time.monotonic() - started + 1), flush=True)
    """)
    assert done.returncode == 0, done.stderr
    seconds = int(done.stdout.split("seconds ")[1])
    refusals = [line for line in done.stderr.splitlines() if "no model file is loaded" in line]
    # The first refusal, then at most one line a second, each on one line.
    assert 1 <= len(refusals) <= seconds + 1, done.stderr
    assert "calls refused so since the last such line" in done.stderr or len(refusals) == 1
    assert "Asyncrun is error" not in done.stderr


def test_reload_stops_a_run_in_another_thread(tmp_path, endless):
    """A worker thread in a synchronous Zno.Run of a loop that does not end;
    the main thread loads the model again: the run is stopped (within about
    a second of no group ending) and the reload returns."""
    done, _ = run_child(tmp_path, """
        zno = z.Zno()
        assert zno.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
        inputs, outputs = io()
        got = []
        worker = threading.Thread(target=lambda: got.append(zno.Run(inputs, outputs)[0]))
        worker.start()
        time.sleep(0.3)
        print("ready", flush=True)
        started = time.monotonic()
        status = zno.LoadZnoModel(sys.argv[2], 0, "", 0)
        took = time.monotonic() - started
        worker.join()
        print("reload", int(status), "run", got, "took %.2f" % took, flush=True)
        a, b, y = tensor(1.0), tensor(2.0), tensor(0.0)
        print("new model", int(zno.Run([[a, b]], [[y]])[0]), flush=True)
    """, endless, EXAMPLES_DIR / "add.zno", cwd=raised_budget(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "reload 1040000 run [1044022]" in done.stdout, done.stdout + done.stderr
    assert "the run was stopped" in done.stderr
    assert "new model 1040000" in done.stdout
    took = float(done.stdout.split("took ")[1].split()[0])
    # README: a run none of whose groups ends within 0.5 s is stopped at its
    # next layer or loop pass; a second is the promise, with room for a
    # loaded machine.
    assert took < STOP_BOUND, done.stdout


@pytest.mark.parametrize("call", ["Run", "AsyncWait"])
def test_signal_handler_that_reloads_during_a_run(tmp_path, endless, call):
    """The SIGHUP pattern: a handler that reloads the model runs inside the
    main thread's Zno.Run or Zno.AsyncWait, between the run's layers. Its
    load is refused at once with a line (the model and the run go on), a
    reading call works there, and the reload the handler asked for is made
    once the call has returned."""
    done, _ = run_child(tmp_path, """
        zno = z.Zno()
        assert zno.LoadZnoModel(sys.argv[1], 0, "", 0) == z.HX_SUCCESS
        handled = []

        def on_hup(signum, frame):
            handled.append((zno.LoadZnoModel(sys.argv[1], 0, "", 0), len(zno.GetModelInfo().input_names),
                            zno.Run(*io())[0], zno.AsyncWait(1)[0], zno.AsyncRun(*io())))

        signal.signal(signal.SIGHUP, on_hup)
        inputs, outputs = io()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGHUP)).start()
        print("ready", flush=True)
        if sys.argv[2] == "Run":
            status = zno.Run(inputs, outputs)[0]
        else:
            status, run_id = zno.AsyncRun(inputs, outputs)
            assert status == z.HX_SUCCESS
            status = zno.AsyncWait(run_id)[0]
        print("handled", handled, "status", int(status), flush=True)
        print("reload", int(zno.LoadZnoModel(sys.argv[1], 0, "", 0)), flush=True)
    """, endless, call)
    assert done.returncode == 0, done.stderr
    # The run went on until the run's loop-pass budget ended it.
    assert "handled [(1044009, 1, 1044022, 1044022, (1044022, 0))] status 1041077" in done.stdout, \
        done.stdout + done.stderr
    assert "Zno.LoadZnoModel: refused: called by a signal handler" in done.stderr
    assert "Zno.Run: refused" in done.stderr and "Zno.AsyncWait: refused" in done.stderr
    assert "reload 1040000" in done.stdout
