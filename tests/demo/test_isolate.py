"""tests/isolate.sh, the wrapper ctest runs every test in, stopped while its
test runs: Ctrl-C of scripts/test (SIGINT to the terminal's whole process
group: ctest, the wrapper and the test), or SIGTERM or SIGHUP to the wrapper
alone. The signal goes on to the test and what it started; the test's folder
under TMPDIR goes once they have ended (a server still stopping writes its
log first), and the wrapper ends by the same signal (ctest reports the test
as stopped). A stop that comes at any moment of a run of many short tests
(one starting, one's folder being made or removed), or as a test starts,
leaves no folder either."""
import os
import shutil
import signal
import subprocess
import time

import pytest

SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not SOURCE, reason="run through ctest (ZN_SOURCE_DIR unset)")

DEADLINE = 30  # seconds: each step takes a moment; a folder left is never removed
# The test in the wrapper: marks its folder, then runs until stopped (or,
# where the signal comes to the wrapper alone, ends by itself a moment later).
LONG = "touch started; exec sleep 600"
SHORT = "touch started; exec sleep 1"
# The test starts a server that, stopped, takes a moment before it writes its
# log into the working folder, and says in OUT (outside TMPDIR) whether it
# could (and its process id in OUT.pid). The server marks the folder once
# its trap is set, so that the stop never comes before it.
SERVE = ("env --default-signal=INT,TERM sh -c 'echo $$ > \"$OUT.pid\"; stop() { sleep 1; if echo bye > server.log; "
         "then echo written > \"$OUT\"; else echo lost > \"$OUT\"; fi; exit 0; }; trap stop INT TERM; "
         "touch %s; while :; do sleep 0.1; done' & ")
SERVER = SERVE % "started" + "exec sleep 600"
# The test ends once its server runs, leaving it: the stop comes while the
# wrapper waits for what the test left, and goes on to it.
LEFT = SERVE % "ready" + "while [ ! -e ready ]; do sleep 0.01; done; touch started"
# A row: who runs the wrapper, the test's command, the signal, and whether it
# goes to the whole process group (a terminal's Ctrl-C) or the wrapper alone.
ROWS = [
    ("ctest", LONG, signal.SIGINT, True),
    ("ctest", SERVER, signal.SIGINT, True),
    ("wrapper", SERVER, signal.SIGTERM, False),
    ("wrapper", LEFT, signal.SIGTERM, False),
    ("wrapper", LONG, signal.SIGINT, True),
    ("wrapper", SHORT, signal.SIGTERM, False),
    ("wrapper", SHORT, signal.SIGHUP, False),
]
NAMES = {LONG: "long", SHORT: "short", SERVER: "server", LEFT: "left"}


def wait_for(condition):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def started(tmpdir):
    return any(os.path.exists(os.path.join(tmpdir, d, "started")) for d in os.listdir(tmpdir))


@pytest.mark.parametrize("runner,command,stop,group", ROWS,
                         ids=["%s %s %s %s" % (r[0], NAMES[r[1]], r[2].name, "group" if r[3] else "alone") for r in ROWS])
def test_a_stopped_test_leaves_no_folder(runner, command, stop, group, tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir), OUT=str(tmp_path / "server.out"))
    env.pop("ZN_KEEP_TEST_DIRS", None)
    # In a file: ctest's command line would take the quotes of SERVER apart.
    (tmp_path / "test.sh").write_text(command + "\n")
    wrapper = [os.path.join(SOURCE, "tests", "isolate.sh"), "/bin/sh", str(tmp_path / "test.sh")]
    if runner == "ctest":
        project = tmp_path / "project"
        project.mkdir()
        (project / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.20)\nproject(stopped NONE)\nenable_testing()\n"
            "add_test(NAME stopped COMMAND %s)\n" % " ".join('"%s"' % a for a in wrapper))
        subprocess.run(["cmake", "-S", str(project), "-B", str(project / "build")], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=DEADLINE)
        argv = ["ctest", "--test-dir", str(project / "build")]
    else:
        argv = wrapper
    # A session of its own: the group a terminal's Ctrl-C reaches.
    p = subprocess.Popen(argv, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_for(lambda: started(str(tmpdir))), "the test never started"
        if group:
            os.killpg(p.pid, stop)
        else:
            os.kill(p.pid, stop)
        status = p.wait(timeout=DEADLINE)
        assert wait_for(lambda: os.listdir(tmpdir) == []), "left in TMPDIR: %s" % os.listdir(tmpdir)
        if runner == "wrapper":
            assert status == -stop, status
        if command in (SERVER, LEFT):
            assert (tmp_path / "server.out").exists(), "the server was not stopped"
            assert (tmp_path / "server.out").read_text() == "written\n", "the server's log came after the folder went"
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        # A server the stop did not reach, in the test's session.
        if (tmp_path / "server.out.pid").exists():
            try:
                os.kill(int((tmp_path / "server.out.pid").read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass


def ctest_project(tmp_path, command, count, env):
    """A ctest project of count tests, each the wrapper around command."""
    (tmp_path / "test.sh").write_text(command + "\n")
    project = tmp_path / "project"
    project.mkdir()
    wrapper = '"%s" /bin/sh "%s"' % (os.path.join(SOURCE, "tests", "isolate.sh"), tmp_path / "test.sh")
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(stopped NONE)\nenable_testing()\n"
        "foreach(i RANGE 1 %d)\n  add_test(NAME t${i} COMMAND %s)\nendforeach()\n" % (count, wrapper))
    subprocess.run(["cmake", "-S", str(project), "-B", str(project / "build")], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=DEADLINE)
    return ["ctest", "--test-dir", str(project / "build"), "-j", "8"]


# A test that ends at once and leaves a folder of many files, so that its
# wrapper spends much of its time making and removing folders.
BUSY = "mkdir many; i=0; while [ $i -lt 200 ]; do : > many/$i; i=$((i + 1)); done"
REPEATS = 10  # each stop comes at another moment; one repeat takes about a second


def test_ctrl_c_at_any_moment_of_a_run_leaves_no_folder(tmp_path):
    """Ctrl-C of a ctest run of many short tests, after the 1st, 6th, 11th ...
    test has ended: whatever each wrapper was doing (making its folder,
    starting its test, removing its folder), every folder goes."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir))
    env.pop("ZN_KEEP_TEST_DIRS", None)
    argv = ctest_project(tmp_path, BUSY, 400, env)
    left = []
    for repeat in range(REPEATS):
        # ctest as a terminal starts it, SIGINT at its default (a job of a
        # shell without job control would ignore it, and ctest run on).
        p = subprocess.Popen(argv, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            ended = 0
            for line in p.stdout:
                ended += b" Test #" in line
                if ended > 5 * repeat:
                    break
            assert ended > 5 * repeat, "the run ended before its stop"
            os.killpg(p.pid, signal.SIGINT)
            p.stdout.close()
            p.wait(timeout=DEADLINE)
            if not wait_for(lambda: os.listdir(tmpdir) == []):
                left.append((repeat, sorted(os.listdir(tmpdir))))
                break
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
    assert left == [], "folders left (repeat, names): %s" % left


# A stand-in for setsid first on PATH: it marks that the test's process has
# been started (the wrapper has forked it), then takes a moment before it
# makes the test's session and group.
SLOW_SETSID = """#!/bin/sh
touch "$STARTING/$$"
sleep 0.2
exec "%s" "$@"
"""
# A row: the stop, whether it goes to the wrapper's whole group (a
# terminal's Ctrl-C) or to the wrapper alone, and the moment it comes: as
# soon as the test's folder is there, or while the test's process is being
# started, before it leads a group of its own.
START_ROWS = [
    (signal.SIGINT, True, "folder"),
    (signal.SIGTERM, False, "folder"),
    (signal.SIGINT, True, "starting"),
    (signal.SIGTERM, False, "starting"),
]


@pytest.mark.parametrize("stop,group,moment", START_ROWS,
                         ids=["%s %s %s" % (r[0].name, "group" if r[1] else "alone", r[2]) for r in START_ROWS])
def test_a_stop_as_the_test_starts_stops_it(stop, group, moment, tmp_path):
    """The stop comes as the wrapper makes the test's folder or starts the
    test: the test is stopped all the same (a stop the test's group did not
    take yet is not lost), the wrapper ends by the signal, and the folder
    goes, in each repeat."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    starting = tmp_path / "starting"
    starting.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir), STARTING=str(starting))
    env.pop("ZN_KEEP_TEST_DIRS", None)
    if moment == "starting":
        fake = tmp_path / "bin"
        fake.mkdir()
        (fake / "setsid").write_text(SLOW_SETSID % shutil.which("setsid"))
        (fake / "setsid").chmod(0o755)
        env["PATH"] = "%s:%s" % (fake, env.get("PATH", "/usr/bin:/bin"))
    # The test says its process id outside TMPDIR, so that a test the stop
    # did not reach (in a session of its own) is ended here.
    pids = tmp_path / "pids"
    pids.mkdir()
    (tmp_path / "test.sh").write_text('echo > "%s/$$"; %s\n' % (pids, LONG))
    argv = [os.path.join(SOURCE, "tests", "isolate.sh"), "/bin/sh", str(tmp_path / "test.sh")]
    ready = (lambda: os.listdir(tmpdir)) if moment == "folder" else (lambda: os.listdir(starting))
    try:
        for repeat in range(REPEATS):
            for name in os.listdir(starting):
                os.unlink(starting / name)
            stop_as_it_starts(argv, env, tmpdir, ready, stop, group, repeat, tmp_path)
    finally:
        for pid in os.listdir(pids):
            try:
                os.killpg(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


def stop_as_it_starts(argv, env, tmpdir, ready, stop, group, repeat, cwd):
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        # No sleep: the moment may be a few milliseconds long.
        end = time.monotonic() + DEADLINE
        while not ready() and p.poll() is None and time.monotonic() < end:
            pass
        if group:
            os.killpg(p.pid, stop)
        else:
            os.kill(p.pid, stop)
        try:
            status = p.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            pytest.fail("repeat %d: the test ran on after %s" % (repeat, stop.name))
        assert status == -stop, "repeat %d: status %d" % (repeat, status)
        assert wait_for(lambda: os.listdir(tmpdir) == []), "left in TMPDIR: %s" % os.listdir(tmpdir)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
