"""tests/isolate.sh, the wrapper ctest runs every test in, stopped while its
test runs: Ctrl-C of scripts/test (SIGINT to the terminal's whole process
group: ctest, the wrapper and the test), or SIGTERM or SIGHUP to the wrapper
alone. The signal goes on to the test and what it started; the test's folder
under TMPDIR goes once they have ended (a server still stopping writes its
log first), and the wrapper ends by the same signal (ctest reports the test
as stopped)."""
import os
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
# could; the test itself ends at once. The server marks the folder once its
# trap is set, so that the stop never comes before it.
SERVER = ("env --default-signal=INT,TERM sh -c 'stop() { sleep 1; if echo bye > server.log; "
          "then echo written > \"$OUT\"; else echo lost > \"$OUT\"; fi; exit 0; }; trap stop INT TERM; "
          "touch started; while :; do sleep 0.1; done' & exec sleep 600")
# A row: who runs the wrapper, the test's command, the signal, and whether it
# goes to the whole process group (a terminal's Ctrl-C) or the wrapper alone.
ROWS = [
    ("ctest", LONG, signal.SIGINT, True),
    ("ctest", SERVER, signal.SIGINT, True),
    ("wrapper", SERVER, signal.SIGTERM, False),
    ("wrapper", LONG, signal.SIGINT, True),
    ("wrapper", SHORT, signal.SIGTERM, False),
    ("wrapper", SHORT, signal.SIGHUP, False),
]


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
                         ids=["%s %s %s" % (r[0], r[2].name, "group" if r[3] else "alone") for r in ROWS])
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
        if command == SERVER:
            assert (tmp_path / "server.out").read_text() == "written\n", "the server's log came after the folder went"
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
