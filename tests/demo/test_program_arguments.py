"""Every program of the build folder, and the scripts README runs, with --help
and with an argument it does not take: help is printed (status 0, or the
status a program's own rules give it), and the argument is refused with a
line and a non-zero status, at once, instead of being dropped while the
program goes on (serves, queries another address, runs its check). A program
added to build/bin is checked by the same rows without being named here."""
import os
import subprocess
import sys

import pytest

BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not BUILD or not SOURCE, reason="run through ctest (ZN_BUILD_DIR unset)")

DEADLINE = 60  # seconds: a refusal comes at once; a program that serves would never end
BOGUS = "--no-such-argument"

# Arguments that stand before the bogus one, for programs whose first word is
# free text (a label, a path): the bogus word comes where nothing more is
# taken.
LEADING = {"aes_process_check": ["A"], "mcu_upgrade": ["fw.bin"]}
# The status of --help where the program's own rules give another than 0
# (the status console ends every run that queries nothing with -1).
HELP_STATUS = {"znss": 255}
# Stray words where only options are taken, and arguments of another
# program's habit: each is refused, and the line names it.
STRAY = [
    ("znss", ["127.0.0.1", "--count", "1"], "127.0.0.1"),
    ("zno_executor", ["--mode=perf", "-r", "x.zno", "stray"], "stray"),
    ("znrt_server", ["--port", "28002"], "--port"),
    ("zndms_daemon", ["--port", "28002"], "--port"),
    ("zndev", ["extra"], "extra"),
    ("mcu_version", ["extra"], "extra"),
    ("aes128_cbc_check", ["extra"], "extra"),
    ("aes_thread_check", ["extra"], "extra"),
    ("aes_process_check", ["A", "B"], "B"),
    ("mcu_upgrade", ["fw.bin", "extra"], "extra"),
]


def programs():
    folder = os.path.join(BUILD or "", "bin")
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder)
                  if not n.endswith(".bin") and os.access(os.path.join(folder, n), os.X_OK)
                  and os.path.isfile(os.path.join(folder, n)))


def run(argv, tmp_path):
    p = subprocess.run(argv, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors="replace", timeout=DEADLINE)
    return p.returncode, p.stdout


def test_the_build_has_programs():
    assert len(programs()) > 20, programs()


@pytest.mark.parametrize("name", programs())
def test_help_and_a_bogus_argument(name, tmp_path):
    path = os.path.join(BUILD, "bin", name)
    status, out = run([path, "--help"], tmp_path)
    assert status == HELP_STATUS.get(name, 0), out
    assert out.strip(), "%s --help printed nothing" % name

    status, out = run([path] + LEADING.get(name, []) + [BOGUS], tmp_path)
    assert status != 0, "%s took %s: %s" % (name, BOGUS, out[-2000:])
    assert out.strip(), "%s refused %s without a word" % (name, BOGUS)


@pytest.mark.parametrize("name,args,named", STRAY, ids=[row[0] + " " + " ".join(row[1]) for row in STRAY])
def test_stray_words_are_refused_by_name(name, args, named, tmp_path):
    path = os.path.join(BUILD, "bin", name)
    if not os.path.exists(path):
        pytest.skip(name + " is not built")
    status, out = run([path] + args, tmp_path)
    assert status != 0, out[-2000:]
    # The refusal (after the usage, for a program that prints it on any
    # other count of arguments), not the program's run.
    lines = out.strip().splitlines()
    assert len(lines) <= 2 and any(named in line for line in lines), out[-2000:]


# The scripts README runs by name: --help ends with its text (not with the
# script's first command), and an unknown word is refused before any build.
SCRIPTS = [
    (["scripts/test", "--help"], 0, "ctest options"),
    (["scripts/test", "--bogus"], 2, "--bogus"),
    (["scripts/test", "-R"], 2, "-R"),
    (["scripts/fuzz", "--help"], 0, "ZN_FUZZ_BUILD_DIR"),
    (["scripts/fuzz", "--bogus"], 2, "--bogus"),
    ([sys.executable, "tests/rtgraph/model_probe.py", "--build", ".", "--bogus"], 2, "--bogus"),
]


@pytest.mark.parametrize("argv,status,named", SCRIPTS, ids=[os.path.basename(row[0][0 if row[0][0] != sys.executable else 1]) + " " + row[0][-1] for row in SCRIPTS])
def test_scripts(argv, status, named, tmp_path):
    if not argv[0].startswith("/"):
        argv = [os.path.join(SOURCE, argv[0])] + argv[1:]
    else:
        argv = [argv[0], os.path.join(SOURCE, argv[1])] + argv[2:]
    got, out = run(argv, tmp_path)
    assert got == status, out[-2000:]
    assert named in out, out[-2000:]
    if "--help" in argv:
        assert "set -euo pipefail" not in out, out
