"""The benchmark programs as README lists them, run as a user runs them from
the checkout's root: the working folder holds no firmware and PATH names no
bin folder (what the program needs, it finds by itself). Each runs briefly
(a short --benchmark_min_time, a filter where the whole set takes long) and
must end with status 0 and no benchmark in error; a benchmark that reports an
error fails its program (status 1)."""
import os
import re
import select
import signal
import subprocess
import time

import pytest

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


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_status_queries_stopped_leaves_no_server_and_no_folder(stop, tmp_path):
    """Stopped while it measures, bench_status_queries ends the znrt_server it
    started and removes the folder it made under TMPDIR, then exits with
    128 + the signal."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = environment()
    env["TMPDIR"] = str(tmpdir)
    bench = subprocess.Popen(argv_of("bench_status_queries", ["--clients", "2", "--seconds", "600"]), cwd=tmp_path,
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    server = None
    try:
        seen = b""
        end = time.monotonic() + DEADLINE
        while server is None and time.monotonic() < end:
            ready, _, _ = select.select([bench.stderr], [], [], 1.0)
            if not ready:
                continue
            chunk = os.read(bench.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            m = re.search(rb"znrt_server \(process (\d+)\) answers in (\S+)\n", seen)
            if m:
                server = int(m.group(1))
                assert os.path.dirname(m.group(2).decode()) == str(tmpdir), seen
        assert server is not None, seen
        assert alive(server)
        bench.send_signal(stop)
        status = bench.wait(timeout=DEADLINE)
        assert status == 128 + stop, (status, seen + bench.stderr.read())
        assert not alive(server), "znrt_server %d left running" % server
        assert list(tmpdir.iterdir()) == []
    finally:
        if bench.poll() is None:
            bench.kill()
            bench.wait()
        if server is not None and alive(server):
            os.kill(server, signal.SIGKILL)


# compare_scale.py at small sizes of every axis: each model's result is
# checked by the script itself (a run that gives another sum ends it with
# status 1); the table's times are not asserted. An empty --ort-dir leaves
# the ONNX Runtime columns out, as on a machine without onnxruntime-node.
SCALE_SIZES = {"chain": (2, 60), "outputs": (2, 60), "inputs": (2, 60), "constants": (2, 60),
               "nested": (2, 20), "loop": (2, 60)}


def test_compare_scale_runs_every_axis(tmp_path):
    argv = ["/usr/bin/python3", os.path.join(SOURCE, "bench", "compare_scale.py"), "--build", BUILD, "--runs", "1",
            "--ort-dir", str(tmp_path / "no_ort"), "--work", str(tmp_path / "models")]
    for axis, sizes in SCALE_SIZES.items():
        argv += ["--sizes", "%s=%s" % (axis, ",".join(str(n) for n in sizes))]
    p = subprocess.run(argv, cwd=tmp_path, env=environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, errors="replace", timeout=DEADLINE)
    assert p.returncode == 0, p.stderr[-3000:]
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
