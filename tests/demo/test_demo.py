"""scripts/demo against the build folder of this test run: every `scripts/demo
[NAME]` command that README.md offers runs, its outputs (written by
zno_executor on the emulated die) equal numpy's and its last line sums up the
comparison and the throughput; a model whose outputs differ from numpy ends
with a non-zero exit; --help prints the usage alone; a demo stopped by a
signal says so."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not BUILD or not SOURCE, reason="run through ctest (ZN_BUILD_DIR unset)")

DEFAULT = "preprocess"
SUMMARY = re.compile(r"^demo: (\w+): (.*); throughput ([0-9.]+) fps with 1 stream, ([0-9.]+) fps with 4 streams$")


def run_demo(*args, build=None, skip_build=True):
    env = dict(os.environ, ZN_BUILD_DIR=build or BUILD, ZN_DEMO_SECONDS="1")
    if skip_build:
        env["ZN_DEMO_SKIP_BUILD"] = "1"
    proc = subprocess.run([os.path.join(SOURCE, "scripts", "demo"), *args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    return proc.returncode, proc.stdout.decode(errors="replace")


def readme_demo_commands():
    """The model names of the `scripts/demo` commands in README.md's command
    lines ('' for the one without a name)."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    names = re.findall(r"^ {4,}scripts/demo(?:[ \t]+([\w-]+))?[ \t]*(?:#.*)?$", text, re.M)
    return sorted(set(names))


def test_readme_offers_the_demo_with_every_sample():
    # The command without a name runs the default sample.
    assert sorted(n or DEFAULT for n in readme_demo_commands()) == sample_names()


def description(name):
    with open(os.path.join(BUILD, "examples", name + ".json"), encoding="utf-8") as f:
        return json.load(f)


@pytest.mark.parametrize("name", readme_demo_commands() if SOURCE else [])
def test_readme_command_runs_and_equals_numpy(name):
    rc, out = run_demo(*([name] if name else []))
    assert rc == 0, out
    model = name or DEFAULT
    desc = description(model)
    # Outputs of tensor-engine and vector-engine layers are not computed by
    # the emulated engines and are not compared.
    not_computed = {o for l in desc["layers"] if l["op"] in ("TE", "VE") for o in l["outputs"]}
    per_sample = sum((o["name"] if isinstance(o, dict) else o) not in not_computed for o in desc["outputs"])
    assert len(re.findall(r"^sample\d \w+: .* equal to numpy$", out, re.M)) == 4 * per_sample, out
    assert "DIFFERS" not in out
    assert len(re.findall(r"^fps avg: [0-9.]+, fps max: [0-9.]+", out, re.M)) == 2, out
    last = out.rstrip("\n").splitlines()[-1]
    m = SUMMARY.match(last)
    assert m, last
    assert m.group(1) == model
    assert m.group(2) == "all %d outputs of 4 samples equal numpy" % (4 * per_sample)
    assert float(m.group(3)) > 0 and float(m.group(4)) > 0


def test_outputs_that_differ_end_with_a_nonzero_exit(tmp_path):
    # A build folder whose add.zno computes a + b while its description (the
    # numpy side) says a - b.
    build = tmp_path / "build"
    (build / "examples").mkdir(parents=True)
    os.symlink(os.path.join(BUILD, "bin"), build / "bin")
    shutil.copy(os.path.join(BUILD, "examples", "add.zno"), build / "examples")
    desc = description("add")
    for layer in desc["layers"]:
        if layer["op"] == "Add":
            layer["op"] = "Sub"
    (build / "examples" / "add.json").write_text(json.dumps(desc))
    rc, out = run_demo("add", build=str(build))
    assert rc == 1, out
    assert len(re.findall(r"^sample\d y: .* DIFFERS from numpy", out, re.M)) == 4, out
    m = SUMMARY.match(out.rstrip("\n").splitlines()[-1])
    assert m and m.group(2) == "4 of 4 outputs DIFFER from numpy", out


def test_help_prints_the_usage_alone():
    # No build and no run: the build folder named does not exist.
    rc, out = run_demo("--help", build="/nonexistent", skip_build=False)
    assert rc == 0
    assert out.startswith("Usage: scripts/demo [MODEL]\n")
    assert "==" not in out and "set -" not in out and "cmake" not in out.lower()
    # It names every sample the README offers, no fewer.
    m = re.search(r"\(one of: ([\w ]+);", out)
    assert m, out
    assert sorted(m.group(1).split()) == sample_names()


def sample_names():
    return sorted(n[:-len(".json")] for n in os.listdir(os.path.join(SOURCE, "examples", "models")))


@pytest.mark.parametrize("args,message", [
    (["nosuchmodel"], "demo: no sample model named 'nosuchmodel' (have: %s)"),
    (["-x"], "demo: unknown option '-x'"),
    (["add", "preprocess"], "demo: one model name at most"),
])
def test_usage_errors_exit_with_2_before_building(args, message):
    rc, out = run_demo(*args, build="/nonexistent", skip_build=False)
    assert rc == 2, out
    if "%s" in message:
        message = message % " ".join(sample_names())
    assert out.startswith(message + "\n"), out


@pytest.mark.parametrize("name", ["../models/add", "./add", "add/../add", "add.json", "add/", "", "*", "ad?"])
def test_only_the_name_of_a_sample_is_taken(name):
    # Each reaches a description (or every one) by path or pattern. Against
    # this test run's build, a name let through would run a model or fail
    # later with advice to build; it is refused before anything runs.
    rc, out = run_demo(name)
    assert rc == 2, out
    assert out == "demo: no sample model named '%s' (have: %s)\n" % (name, " ".join(sample_names())), out


def test_a_missing_build_folder_gets_the_demos_own_line(tmp_path):
    missing = str(tmp_path / "nosuchbuild")
    rc, out = run_demo("add", build=missing)
    assert rc == 1, out
    assert out == "demo: add: FAILED: no build folder %s (ZN_BUILD_DIR; without ZN_DEMO_SKIP_BUILD=1 the demo " \
                  "builds it)\n" % missing, out


# Seconds from a stop to the demo's end: the measurement is stopped at once
# (zno_executor ends its runs within a moment); a measurement that ran on
# would take the whole ZN_DEMO_SECONDS.
STOP_BOUND = 1.0
MEASURE_SECONDS = 60
# A row: the signal, and whether it goes to the demo's whole process group
# (a terminal's Ctrl-C, which reaches the group in the terminal's foreground)
# or to the demo alone (kill PID).
STOP_ROWS = [
    (signal.SIGINT, True),
    (signal.SIGTERM, True),
    (signal.SIGTERM, False),
    (signal.SIGHUP, False),
]


@pytest.mark.parametrize("sig,group", STOP_ROWS,
                         ids=["%s %s" % (r[0].name, "group" if r[1] else "alone") for r in STOP_ROWS])
def test_a_demo_stopped_during_its_throughput_run_says_it_was_stopped(sig, group, tmp_path):
    """A stop during the throughput run, once the measurement has printed its
    first throughput line (about 2 s into it): the measurement is stopped
    with the demo, which ends within STOP_BOUND; the last line says the demo
    was stopped, not that a step failed, the status is 128 + the signal, and
    no crash report is left."""
    env = dict(os.environ, ZN_BUILD_DIR=BUILD, ZN_DEMO_SECONDS=str(MEASURE_SECONDS), ZN_DEMO_SKIP_BUILD="1",
               TMPDIR=str(tmp_path))
    proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "demo"), "add"], env=env, cwd=str(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        out = b""
        deadline = time.monotonic() + 240
        while b"++++ total fps[" not in out and time.monotonic() < deadline:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
        assert b"++++ total fps[" in out, out.decode(errors="replace")[-2000:]
        if group:
            os.killpg(proc.pid, sig)
        else:
            os.kill(proc.pid, sig)
        try:
            rest, _ = proc.communicate(timeout=STOP_BOUND)
        except subprocess.TimeoutExpired:
            pytest.fail("the demo ran on %.1f s after %s" % (STOP_BOUND, sig.name))
        text = (out + rest).decode(errors="replace")
        assert proc.returncode == 128 + sig, "status %d\n%s" % (proc.returncode, text[-2000:])
        assert text.rstrip().splitlines()[-1] == "demo: add: stopped by %s" % sig.name, text[-2000:]
        assert "FAILED" not in text and "backtrace" not in text, text[-2000:]
        # The demo's scratch folder (in TMPDIR) is gone with the demo.
        assert [n for n in os.listdir(str(tmp_path)) if n.startswith("zn-demo.")] == [], os.listdir(str(tmp_path))
    finally:
        # The demo's session: the measurement's group too, which a demo that
        # did not stop it would leave running.
        subprocess.run(["pkill", "-KILL", "-s", str(proc.pid)])
        proc.wait()


# A stand-in for cmake on PATH: the configure step passes, the build runs
# until it is stopped and says so in MARKS.
FAKE_CMAKE = """#!/bin/sh
case "$1" in --build) ;; *) exit 0 ;; esac
trap 'echo stopped > "$MARKS/build.stopped"; exit 143' INT TERM HUP
touch "$MARKS/build.started"
while :; do sleep 0.1; done
"""


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGHUP, "SIGHUP")])
def test_a_demo_stopped_during_its_build_stops_the_build(sig, name, tmp_path):
    """A stop signal sent to the demo alone (kill PID) while it builds: the
    build is stopped too, the last line says the demo was stopped, and the
    status is 128 + the signal."""
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "cmake").write_text(FAKE_CMAKE)
    (fake / "cmake").chmod(0o755)
    env = dict(os.environ, ZN_BUILD_DIR=str(tmp_path / "build"), MARKS=str(tmp_path), TMPDIR=str(tmp_path),
               PATH="%s:%s" % (fake, os.environ.get("PATH", "/usr/bin:/bin")))
    env.pop("ZN_DEMO_SKIP_BUILD", None)
    # Output to a file: a build that carried on would hold a pipe open.
    log = tmp_path / "demo.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "demo"), "add"], env=env, cwd=str(tmp_path),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not (tmp_path / "build.started").exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert (tmp_path / "build.started").exists(), log.read_text(errors="replace")
        os.kill(proc.pid, sig)
        proc.wait(timeout=60)
        text = log.read_text(errors="replace")
        assert proc.returncode == 128 + sig, "status %d\n%s" % (proc.returncode, text[-2000:])
        assert text.rstrip().splitlines()[-1] == "demo: add: stopped by %s" % name, text[-2000:]
        assert (tmp_path / "build.stopped").exists(), "the build carried on after the demo ended"
    finally:
        # The demo's session: what is left of it, a build that carried on too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
