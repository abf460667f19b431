"""The benchmark programs as README lists them, run as a user runs them from
the checkout's root: the working folder holds no firmware and PATH names no
bin folder (what the program needs, it finds by itself). Each runs briefly
(a short --benchmark_min_time, a filter where the whole set takes long) and
must end with status 0 and no benchmark in error; a benchmark that reports an
error fails its program (status 1)."""
import ctypes
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from build_kind import sanitized

BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not BUILD or not SOURCE, reason="run through ctest (ZN_BUILD_DIR unset)")

DEADLINE = 240  # seconds for one brief run: a loaded 1-processor machine included
BRIEF = "--benchmark_min_time=0.001"

# The Google Benchmark programs of README's list, with what keeps each brief.
GOOGLE_BENCHMARKS = [
    ("bench_binary_ops", ["--benchmark_filter=Add_float"]),
    ("bench_reduce", []),
    ("bench_concat", []),
    ("bench_grid_sample", []),
    ("bench_gather_transpose", []),
    ("bench_detection_resize", []),
    ("bench_topk", []),
    ("bench_hw_m2m", []),
    ("bench_models", ["--benchmark_filter=/add"]),
    ("bench_dyn_compiler", []),
]
# The other benchmark programs, with the arguments README gives them.
OTHER = [
    ("bench_load", ["build/examples/add.zno", "--run"]),
    ("bench_status_queries", ["--clients", "2", "--seconds", "1"]),
]


# README's comparison commands: those that take seconds run whole (one
# repetition), the ones that take minutes (every binary operator, the models,
# the loads) answer --help.
COMPARISONS = [
    (["bench/compare_numpy.py", "--grid-sample"], True),
    (["bench/compare_numpy.py", "--concat"], True),
    (["bench/compare_numpy.py", "--gather"], True),
    (["bench/compare_numpy.py", "--detection-resize"], True),
    (["bench/compare_topk.py"], True),
    (["bench/compare_numpy.py"], False),
    (["bench/compare_numpy.py", "--reduce"], False),
    (["bench/compare_models.py"], False),
    (["bench/compare_load.py"], False),
]


def comparison_scripts():
    folder = os.path.join(SOURCE or "", "bench")
    return sorted(n for n in os.listdir(folder) if n.startswith("compare_") and n.endswith(".py")) if SOURCE else []


@pytest.mark.parametrize("script", comparison_scripts())
def test_comparison_help_says_each_paragraph_once(script, tmp_path):
    """--help of every comparison script: its text with no paragraph twice
    (a description printed again as the epilog's start)."""
    status, out = run(["/usr/bin/python3", os.path.join(SOURCE, "bench", script), "--help"], tmp_path)
    assert status == 0 and "usage:" in out, out[-2000:]
    paragraphs = [p.strip() for p in re.split(r"\n\s*\n", out) if p.strip()]
    twice = sorted({p for p in paragraphs if paragraphs.count(p) > 1})
    assert twice == [], "%s --help says twice:\n%s" % (script, "\n\n".join(twice))


def have_torch():
    return subprocess.run(["/usr/bin/python3", "-c", "import torch"], capture_output=True).returncode == 0


def environment():
    env = dict(os.environ)
    bin_dir = os.path.realpath(os.path.join(BUILD, "bin"))
    env["PATH"] = ":".join(d for d in env.get("PATH", "").split(":")
                           if d and os.path.realpath(d) != bin_dir) or "/usr/bin:/bin"
    return env


def argv_of(name, args):
    # README's paths are the checkout's build folder; here it is this build.
    return [os.path.join(BUILD, "bin", name)] + [
        os.path.join(BUILD, a[len("build/"):]) if a.startswith("build/") else a for a in args]


def run(argv, cwd):
    p = subprocess.run(argv, cwd=cwd, env=environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors="replace", timeout=DEADLINE)
    return p.returncode, p.stdout


def test_every_benchmark_program_has_a_row():
    folder = os.path.join(BUILD, "bin")
    built = sorted(n for n in os.listdir(folder) if n.startswith("bench_"))
    assert built == sorted(n for n, _ in GOOGLE_BENCHMARKS + OTHER)


@pytest.mark.parametrize("name,args", GOOGLE_BENCHMARKS, ids=[row[0] for row in GOOGLE_BENCHMARKS])
def test_google_benchmark_runs_and_answers_h(name, args, tmp_path):
    status, out = run(argv_of(name, [BRIEF] + args), tmp_path)
    assert status == 0, out[-3000:]
    assert "ERROR OCCURRED" not in out, out[-3000:]
    assert re.search(r"^\S+\s+[0-9.]+ [num]?s\s", out, re.M), out[-3000:]
    for flag in ("-h", "--help"):
        status, out = run(argv_of(name, [flag]), tmp_path)
        assert status == 0, out[-2000:]
        assert "--benchmark_filter" in out, out[-2000:]


@pytest.mark.parametrize("name,args", OTHER, ids=[row[0] for row in OTHER])
def test_other_benchmark_runs(name, args, tmp_path):
    status, out = run(argv_of(name, args), tmp_path)
    assert status == 0, out[-3000:]


def test_a_filter_that_matches_nothing_fails(tmp_path):
    status, out = run(argv_of("bench_dyn_compiler", ["--benchmark_filter=no_such_case"]), tmp_path)
    assert status == 1, out
    assert "Failed to match any benchmarks" in out, out


def test_a_benchmark_in_error_fails_its_program(tmp_path):
    """A device's engines serve one process at a time: while zno_executor runs
    the copy sample, bench_hw_m2m cannot start them and its benchmarks report
    that error, which must end the program with 1, not 0."""
    env = environment()
    env["PATH"] = os.path.join(BUILD, "bin") + ":" + env["PATH"]
    holder = subprocess.Popen([os.path.join(BUILD, "bin", "zno_executor"), "-m", "perf", "-r",
                               os.path.join(BUILD, "examples", "copy.zno"), "-p", "1"],
                              cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace")
    try:
        seen = ""
        end = time.monotonic() + DEADLINE
        while "threads all was launched" not in seen and time.monotonic() < end:
            line = holder.stdout.readline()
            if not line:
                break
            seen += line
        assert "threads all was launched" in seen, seen
        status, out = run(argv_of("bench_hw_m2m", [BRIEF]), tmp_path)
        assert status == 1, out[-3000:]
        assert "ERROR OCCURRED" in out and "reported an error" in out, out[-3000:]
    finally:
        holder.send_signal(signal.SIGINT)
        try:
            holder.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.communicate()


@pytest.mark.parametrize("args,whole", COMPARISONS, ids=[" ".join(row[0]) for row in COMPARISONS])
def test_comparison_runs(args, whole, tmp_path):
    argv = ["/usr/bin/python3", os.path.join(SOURCE, args[0])] + args[1:]
    if not whole:
        status, out = run(argv + ["--help"], tmp_path)
        assert status == 0 and "usage:" in out, out[-2000:]
        return
    if not have_torch():
        pytest.skip("PyTorch is not installed: nothing to compare with")
    env_build = dict(os.environ, ZN_BUILD_DIR=BUILD)
    p = subprocess.run(argv + ["--repetitions", "1"], cwd=tmp_path, env=env_build, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                       timeout=DEADLINE)
    assert p.returncode == 0, p.stdout[-3000:]
    # The table of ours against the peer.
    assert "ours" in p.stdout and re.search(r"\b[0-9]+\.[0-9]+x\b", p.stdout), p.stdout[-3000:]



def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # a process of that number that is not ours
    return True


def read_until(bench, seen, pattern):
    """Reads bench's standard error until pattern matches what it wrote;
    (the match or None at its end or the deadline, all that was read)."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        m = re.search(pattern, seen)
        if m:
            return m, seen
        ready, _, _ = select.select([bench.stderr], [], [], 1.0)
        if not ready:
            continue
        chunk = os.read(bench.stderr.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return re.search(pattern, seen), seen


WAITS = rb"bench_status_queries: waiting for znrt_server \(process \d+\) to answer on 127\.0\.0\.1:\d+\n"
ANSWERS = rb"znrt_server \(process (\d+)\) answers in (\S+)\n"


class StatusQueries:
    """bench_status_queries with its own TMPDIR, read until its server
    answers: server is its pid (None when it never answered), folder the
    folder named, seen what was written to standard error. Ended, with its
    server, however the test ends."""

    def __init__(self, args, tmp_path):
        self.tmpdir = tmp_path / "tmp"
        self.tmpdir.mkdir()
        env = environment()
        env["TMPDIR"] = str(self.tmpdir)
        self.bench = subprocess.Popen(argv_of("bench_status_queries", args), cwd=tmp_path, env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.server, self.folder = None, None
        waits, self.seen = read_until(self.bench, b"", WAITS)
        waited_from = time.monotonic()
        m, self.seen = read_until(self.bench, self.seen, ANSWERS)
        self.waited = time.monotonic() - waited_from if waits and m and waits.start() < m.start() else None
        if m:
            self.server, self.folder = int(m.group(1)), m.group(2).decode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.bench.poll() is None:
            self.bench.kill()
            self.bench.wait()
        if self.server is not None and alive(self.server):
            os.kill(self.server, signal.SIGKILL)

    def check_answer(self):
        """The folder is under TMPDIR; it said that it waits before the
        server answered, and found the server's answer soon after the server
        gave it (a server answers within a second here; a wait through one
        gRPC channel found it 10 s later, in the channel's reconnect
        back-off)."""
        assert self.server is not None, self.seen
        assert os.path.dirname(self.folder) == str(self.tmpdir), self.seen
        assert self.waited is not None, "no line that it waits before the answer: %r" % self.seen
        bound = 20.0 if sanitized(BUILD) else 5.0
        assert self.waited <= bound, "the answer came %.1f s after the wait began (bound %.0f s)" % (self.waited,
                                                                                                     bound)


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_status_queries_stopped_leaves_no_server_and_no_folder(stop, tmp_path):
    """Stopped while it measures, bench_status_queries ends the znrt_server it
    started and removes the folder it made under TMPDIR, then exits with
    128 + the signal."""
    tmpdir = tmp_path / "tmp"
    with StatusQueries(["--clients", "2", "--seconds", "600"], tmp_path) as run:
        bench, server, seen = run.bench, run.server, run.seen
        assert server is not None, seen
        assert alive(server)
        bench.send_signal(stop)
        status = bench.wait(timeout=DEADLINE)
        assert status == 128 + stop, (status, seen + bench.stderr.read())
        assert not alive(server), "znrt_server %d left running" % server
        assert list(tmpdir.iterdir()) == []
        run.check_answer()


# A stop during the measurement ends it at once: no figures of a stopped run,
# and 128 + the signal within about a second of the signal, with 32 clients
# querying (README's default). The server of these rows takes the bench's
# SIGTERM and never ends by it (the signal stays blocked across its exec), so
# that every stop lasts the whole 300 ms the bench gives a server once a stop
# signal came, before its SIGKILL: a bench that did not cut the server's stop
# short would wait its 10 s. A row: the signal, the measurement's length and
# when in it the signal comes: far from its end, and 0.2 s before it, so that
# the measurement's end falls inside the server's stop, where a measurement
# that went on would print its figures before the stop ends the program (a
# signal further from the end than the stop lasts would let the stop end the
# program first, whatever the measurement did).
STOP_ROWS = [
    (signal.SIGTERM, 600, 2.0),
    (signal.SIGTERM, 3, 2.8),
    (signal.SIGINT, 3, 2.8),
]

SLOW_STOPPING_SERVER = """#!/usr/bin/python3
import os
import signal
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
os.execv(%r, [%r])
"""


@pytest.mark.parametrize("stop,seconds,after", STOP_ROWS,
                         ids=["%s %d s at %.1f s" % (r[0].name, r[1], r[2]) for r in STOP_ROWS])
def test_status_queries_stopped_during_the_measurement_ends_within_a_second(stop, seconds, after, tmp_path):
    tmpdir = tmp_path / "tmp"
    bound = 5.0 if sanitized(BUILD) else 2.5
    server_path = tmp_path / "slow_stopping_server"
    real = os.path.join(BUILD, "bin", "znrt_server")
    server_path.write_text(SLOW_STOPPING_SERVER % (real, real))
    server_path.chmod(0o755)
    with StatusQueries(["--server", str(server_path), "--clients", "32", "--seconds", str(seconds)],
                       tmp_path) as run:
        bench, server, seen = run.bench, run.server, run.seen
        assert server is not None, seen
        m, seen = read_until(bench, seen, rb"measuring for %d s\n" % seconds)
        assert m is not None, seen
        time.sleep(after)
        bench.send_signal(stop)
        sent = time.monotonic()
        out, err = bench.communicate(timeout=DEADLINE)
        took = time.monotonic() - sent
        assert bench.returncode == 128 + stop, (bench.returncode, out, seen + err)
        assert took <= bound, "%s ended %.2f s after the signal (bound %.1f s)" % (stop.name, took, bound)
        assert out == b"", "figures of a stopped run: %r" % out
        assert (seen + err).endswith(b"bench_status_queries: stopped by signal %d\n" % stop), seen + err
        assert not alive(server), "znrt_server %d left running" % server
        assert list(tmpdir.iterdir()) == []
        run.check_answer()


PR_SET_CHILD_SUBREAPER = 36


def test_status_queries_killed_leaves_no_server(tmp_path):
    """bench_status_queries killed (SIGKILL, which it cannot catch) takes its
    znrt_server with it; its folder stays (standard error named it). This
    process takes the orphaned server as its child, so that it can tell a
    server that ended (and wait for it) from one that runs on."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())
    server = None
    try:
        with StatusQueries(["--clients", "2", "--seconds", "600"], tmp_path) as run:
            bench, server, folder, seen = run.bench, run.server, run.folder, run.seen
            assert server is not None, seen
            check_killed_run(bench, server, folder)
            run.check_answer()
    finally:
        # The server's end (SIGKILL by the test where it ran on) is this
        # process's to wait for.
        if server is not None:
            try:
                os.waitpid(server, 0)
            except ChildProcessError:
                pass
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def check_killed_run(bench, server, folder):
    """SIGKILL of bench: the server ends by SIGKILL within seconds (this
    process, its subreaper, waits for it); the folder stays."""
    bench.kill()
    bench.wait(timeout=DEADLINE)
    ended = None
    end = time.monotonic() + 10
    while ended is None and time.monotonic() < end:
        pid, status = os.waitpid(server, os.WNOHANG)
        if pid == server:
            ended = status
        else:
            time.sleep(0.02)
    assert ended is not None, "znrt_server %d runs on after bench_status_queries was killed" % server
    assert os.WIFSIGNALED(ended) and os.WTERMSIG(ended) == signal.SIGKILL, ended
    assert os.path.isdir(folder), "the folder %s went" % folder


# compare_scale.py at small sizes of every axis: each model's result is
# checked by the script itself (a run that gives another sum ends it with
# status 1); the table's times are not asserted, nor is the goal that they
# decide (status 3 when a growth is above it, checked against chosen times
# by test_scale_goal.py): at 2 and 60 items the times are this machine's
# noise, and on a loaded machine a growth came out at 5. An empty --ort-dir
# leaves the ONNX Runtime columns out, as on a machine without
# onnxruntime-node.
SCALE_SIZES = {"chain": (2, 60), "outputs": (2, 60), "inputs": (2, 60), "constants": (2, 60),
               "nested": (2, 20), "loop": (2, 60)}


def test_compare_scale_runs_every_axis(tmp_path):
    sys.path.insert(0, os.path.join(SOURCE, "bench"))
    from compare_scale import GOAL_MISSED
    argv = ["/usr/bin/python3", os.path.join(SOURCE, "bench", "compare_scale.py"), "--build", BUILD, "--runs", "1",
            "--ort-dir", str(tmp_path / "no_ort"), "--work", str(tmp_path / "models")]
    for axis, sizes in SCALE_SIZES.items():
        argv += ["--sizes", "%s=%s" % (axis, ",".join(str(n) for n in sizes))]
    p = subprocess.run(argv, cwd=tmp_path, env=environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, errors="replace", timeout=DEADLINE)
    assert p.returncode in (0, GOAL_MISSED), p.stderr[-3000:]
    assert ("the goal was missed" in p.stderr) == (p.returncode == GOAL_MISSED), p.stderr[-3000:]
    assert "is not installed under" in p.stderr and "columns are left out" in p.stderr, p.stderr[-3000:]
    assert "ours/ort" not in p.stdout and "| ort" not in p.stdout, p.stdout
    for axis, sizes in SCALE_SIZES.items():
        for n in sizes:
            assert re.search(r"^%s\s+%d \|" % (axis, n), p.stdout, re.M), p.stdout
        assert re.search(r"^%s\s+growth \|" % axis, p.stdout, re.M), p.stdout
    assert re.search(r"^goal: .* worst measured [0-9.]+$", p.stdout, re.M), p.stdout
    # The models are kept in --work and each ran through bench_load.
    # (the warm-up model is the chain of 2).
    assert len([n for n in os.listdir(tmp_path / "models") if n.endswith(".zno")]) == 2 * len(SCALE_SIZES)
