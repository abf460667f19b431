"""zno_executor's performance mode stops runs under way: with a model whose
one run lasts (the loop sample over [512, 1024] floats with 10^8 passes, far longer than any case
waits), SIGINT, SIGTERM and the end of a -u measurement stop the run in flight
at its next loop pass, and the statistics follow within the time README
gives (about a second; the bound here, STOP_BOUND, leaves room for a loaded
machine), with the status README gives."""
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

EXECUTOR = os.environ.get("ZN_EXECUTOR")
BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not EXECUTOR or not BUILD or not SOURCE, reason="run through ctest")

DEADLINE = 120  # seconds: a child still running then never stopped
# Seconds from the stop to the statistics: README says they follow within
# about a second; 2.5 s leaves room for a loaded machine, far below the
# minutes a run that does not stop lasts.
STOP_BOUND = 2.5
# Passes of the loop. Model files run under the largest pass budget
# (--loop_passes), so only a stop ends their runs; graphs take the
# process's 2^20, and what makes their runs last is the body's work: the loop
# carries [ROWS, 1024] floats, a millisecond or so a pass, so the budget
# comes after many minutes, far beyond any case's wait.
PASSES = 10**8
LARGEST_BUDGET = 2**63 - 1
ROWS = 512
STATISTICS = "---- statistics ----"


@pytest.fixture(scope="module")
def long_model(tmp_path_factory):
    folder = tmp_path_factory.mktemp("long")
    desc = json.loads(open(os.path.join(SOURCE, "examples", "models", "loop.json")).read())
    desc["name"] = "long"
    for const in desc["constants"]:
        if const["name"] == "loop_max":
            const["values"] = [PASSES]
    shape = [ROWS, 1024]
    desc["inputs"][0]["shape"] = shape
    for tensor in desc["layers"][0]["body"]["inputs"]:
        if tensor["name"] == "v":
            tensor["shape"] = shape
    # The loop goes on whatever the generated inputs: each pass hands its
    # condition on unchanged (true) instead of the comparison of v. The
    # inputs are copied from a random byte offset into a pool of floats, so
    # they are any bit patterns: a NaN or -inf first element ended the loop
    # after one pass when the condition was v > -3e38.
    body = desc["layers"][0]["body"]
    body["outputs"] = ["g" if name == "g2" else name for name in body["outputs"]]
    (folder / "long.json").write_text(json.dumps(desc))
    subprocess.run([os.path.join(BUILD, "bin", "zno_build"), str(folder / "long.json"), str(folder / "long.zno")],
                   check=True, capture_output=True, timeout=DEADLINE)
    return str(folder / "long.zno")


class Run:
    """zno_executor as a child; its output is read on a thread, each line
    with the time it came."""

    def __init__(self, args, cwd):
        self.proc = subprocess.Popen([EXECUTOR] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line))

    def wait_for(self, text, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with self.lock:
                for at, line in self.lines:
                    if text in line:
                        return at
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        return None

    def finish(self):
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=10)
        with self.lock:
            return self.proc.returncode, "".join(line for _, line in self.lines)


MODES = {"model file, synchronous": ["--loop_passes=%d" % LARGEST_BUDGET],
         "graph, asynchronous": ["-g", "1", "--infer_sync=0"]}
# How the measurement ends, and the status it ends with: SIGINT 0 once the
# statistics are out, SIGTERM 143; a -u measurement in which no run
# completed measured nothing (1, with a line that says so).
STOPS = [
    ("SIGINT", signal.SIGINT, [], 0),
    ("SIGTERM", signal.SIGTERM, [], 143),
    ("-u 2", None, ["-u", "2"], 1),
]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name,sig,extra,status", STOPS, ids=[row[0] for row in STOPS])
def test_a_lasting_run_is_stopped(long_model, tmp_path, mode, name, sig, extra, status):
    run = Run(["-m", "perf", "-r", long_model, "-s", "1", "-p", "1"] + MODES[mode] + extra, tmp_path)
    try:
        started = run.wait_for("threads all was launched", DEADLINE)
        assert started is not None, "the run never started"
        if sig is not None:
            time.sleep(1.5)  # the run is under way, well inside its first pass count
            stop = time.monotonic()
            run.proc.send_signal(sig)
        else:
            stop = started + 2
        seen = run.wait_for(STATISTICS, DEADLINE)
        assert seen is not None, "no statistics"
    finally:
        code, out = run.finish()
    assert seen - stop < STOP_BOUND, "statistics %.1f s after the stop\n%s" % (seen - stop, out)
    assert code == status, out
    assert re.search(r"device\[0\]: infered 0, total", out), out
    # No completed run has no average: it says so, not "avg inf ms".
    assert re.search(r"device\[0\]: infered 0, total [0-9.]+ ms, no run completed, ", out), out
    assert "fps avg: no run completed" in out and "inf ms" not in out and "nan" not in out, out
    # A run stopped at the end of the measurement is not a failed run.
    assert "Run new zno is error" not in out and "run failed on device" not in out, out
    # Nor does the runtime log it as one: the stop is no error of the run or of its loop.
    assert "failed (1044022)" not in out and not re.search(r"\[error\].*the run was stopped", out), out
    if status == 1:
        assert "no device completed a run within the 2 s of the measurement" in out, out


def test_a_failed_load_says_no_more_than_that(tmp_path):
    """A model that does not load ends the run with its lines, and no usage
    line of a measurement that never began."""
    bad = tmp_path / "bad.zno"
    bad.write_bytes(b"PK\x03\x04 a container's first bytes, then no model file")
    run = Run(["-m", "perf", "-r", str(bad), "-u", "1"], tmp_path)
    code, out = run.finish()
    assert code == 1, out
    assert "no measurement was made" in out, out
    assert "too short run time" not in out, out


# --loop_passes: the budget of the model files' runs (the loop sample makes
# at most 6 passes; the long model's loop goes on), refused with a line
# outside 1..2^63-1 and for graphs.
@pytest.mark.parametrize("model, value, status, line", [
    ("long", "5", 1, "ends the run after 5 of its passes: the run's loops have made 5 passes"),
    ("sample", "6", 0, None),
    ("sample", "", 0, None),
    ("sample", "0", 1, "'0' is no loop-pass budget"),
    ("sample", "-1", 1, "'-1' is no loop-pass budget"),
    ("sample", "9223372036854775808", 1, "'9223372036854775808' is no loop-pass budget"),
    ("sample", "5x", 1, "'5x' is no loop-pass budget"),
])
def test_loop_passes(long_model, tmp_path, model, value, status, line):
    path = long_model if model == "long" else os.path.join(BUILD, "examples", "loop.zno")
    args = ["-m", "perf", "-r", path, "-s", "1", "-e", "1", "-p", "0"]
    if value:
        args.append("--loop_passes=" + value)
    code, out = Run(args, tmp_path).finish()
    assert code == status, out
    if line is not None:
        assert line in out, out


# The long model lasts whatever its inputs: performance mode copies them from
# a random byte offset into a pool of floats, so they are any bit patterns,
# a NaN among them. Given one as its first element (-i, accuracy mode), the
# run still goes on until the budget ends it.
@pytest.mark.parametrize("first", [float("nan"), float("-inf"), 0.5], ids=["nan", "-inf", "0.5"])
def test_the_long_model_lasts_whatever_its_inputs(long_model, tmp_path, first):
    import numpy as np
    data = tmp_path / "data"
    data.mkdir()
    x = np.full((ROWS, 1024), 0.5, np.float32)
    x[0, 0] = first
    np.save(str(data / "s_0.npy"), x)
    code, out = Run(["-m", "acc", "-r", long_model, "-i", str(data), "--loop_passes=5"], tmp_path).finish()
    assert code == 1, out
    assert "ends the run after 5 of its passes" in out, out


def test_loop_passes_is_for_model_files(tmp_path):
    sample = os.path.join(BUILD, "examples", "loop.zno")
    code, out = Run(["-m", "perf", "-r", sample, "-g", "1", "-e", "1", "--loop_passes=6"], tmp_path).finish()
    assert code == 1, out
    assert "--loop_passes sets the budget of model files (-g 0)" in out, out
