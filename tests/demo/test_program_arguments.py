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


# Files of build/bin that are not programs a user runs, each with the reason.
NOT_PROGRAMS = {
    # The engine firmware images that the runtime finds on PATH and loads
    # into the emulated cores: data, not programs of this machine.
    "tensor_engine.bin": "engine firmware image",
    "vector_engine.bin": "engine firmware image",
}


def programs():
    folder = os.path.join(BUILD or "", "bin")
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder)
                  if n not in NOT_PROGRAMS and os.access(os.path.join(folder, n), os.X_OK)
                  and os.path.isfile(os.path.join(folder, n)))


def test_the_exceptions_are_in_the_build():
    """An exception that no longer names a file of build/bin is stale."""
    folder = os.path.join(BUILD, "bin")
    assert [n for n in NOT_PROGRAMS if not os.path.exists(os.path.join(folder, n))] == []


def run(argv, tmp_path, env=None):
    p = subprocess.run(argv, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors="replace", timeout=DEADLINE)
    return p.returncode, p.stdout


def test_the_build_has_programs():
    assert len(programs()) > 20, programs()


@pytest.mark.parametrize("name", programs())
def test_help_and_a_bogus_argument(name, tmp_path):
    path = os.path.join(BUILD, "bin", name)
    for flag in ("--help", "-h"):
        status, out = run([path, flag], tmp_path)
        assert status == HELP_STATUS.get(name, 0), "%s %s\n%s" % (name, flag, out)
        assert out.strip(), "%s %s printed nothing" % (name, flag)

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


# Help and the version take nothing after them. Every program of build/bin
# gets a word after -h and --help, and where it has a version flag, after
# that flag; each refuses the word with a line that names it and a non-zero
# status (znss: 255, its status for a refused command line), instead of
# printing its help or version and ending with 0, or reading the two words
# as other arguments (the file programs as INPUT and OUTPUT).
VERSION_FLAGS = {"zno_executor": ["-v", "--version"], "znrt_server": ["-v", "--version"], "znsmi": ["--version"]}
AFTER = "extra"


def flags_of(name):
    return ["-h", "--help"] + VERSION_FLAGS.get(name, [])


@pytest.mark.parametrize("name", programs())
def test_a_word_after_help_or_version_is_refused(name, tmp_path):
    path = os.path.join(BUILD, "bin", name)
    # Files of those names, which a program that read the words as files
    # would act on.
    (tmp_path / "-h").write_text("x")
    (tmp_path / "--help").write_text("x")
    _, help_text = run([path, "--help"], tmp_path)
    usage = set(help_text.splitlines())
    for flag in flags_of(name):
        status, out = run([path, flag, AFTER], tmp_path)
        assert status != 0, "%s %s %s: status 0\n%s" % (name, flag, AFTER, out[-2000:])
        if name in HELP_STATUS:
            assert status == HELP_STATUS[name], "%s %s %s: status %d\n%s" % (name, flag, AFTER, status, out[-2000:])
        assert any(AFTER in line and line not in usage for line in out.splitlines()), \
            "%s %s %s: no line names %r\n%s" % (name, flag, AFTER, AFTER, out[-2000:])
        assert not (tmp_path / AFTER).exists(), "%s %s %s wrote %s" % (name, flag, AFTER, AFTER)


FILE_PROGRAMS = ("aes128_file_encrypt", "aes128_file_decrypt", "sm4_file_encrypt", "sm4_file_decrypt")
OPTION_WORDS = [["in", "--hepl"], ["--hepl", "out"], ["-x", "out"], ["in", "-h"]]


@pytest.mark.parametrize("args", OPTION_WORDS, ids=" ".join)
@pytest.mark.parametrize("name", FILE_PROGRAMS)
def test_the_file_programs_take_an_option_word_as_an_option(name, args, tmp_path):
    """Beside a file, a word of option form is refused by name, never read or
    written as a file, even where a file of that name is in the folder."""
    for word in ("in", "--hepl", "-x", "-h"):
        (tmp_path / word).write_text("x" * 32)
    status, out = run([os.path.join(BUILD, "bin", name)] + args, tmp_path)
    option = next(a for a in args if a.startswith("-"))
    assert status != 0, out[-2000:]
    assert any(option in line for line in out.splitlines()), out[-2000:]
    assert not (tmp_path / "out").exists()
    assert all((tmp_path / w).read_text() == "x" * 32 for w in ("in", "--hepl", "-x", "-h"))


@pytest.mark.parametrize("name", programs())
def test_help_and_version_write_nothing(name, tmp_path):
    """Each help and version flag, in an empty folder with an emulator root
    and a TMPDIR of its own, the root not yet made: the text is printed and
    nothing is created in any of them (no ./rt_config.json, no emulated die).
    A word the program refuses makes no die either (the runtime's programs
    still write ./rt_config.json while their libraries load)."""
    path = os.path.join(BUILD, "bin", name)
    rows = [(flag, [flag], True) for flag in flags_of(name)] + [("bogus", LEADING.get(name, []) + [BOGUS], False)]
    for label, args, quiet in rows:
        work, emu, tmp = (tmp_path / label / part for part in ("work", "emu", "tmp"))
        work.mkdir(parents=True)
        tmp.mkdir()
        env = dict(os.environ, ZN_EMU_ROOT=str(emu), ZN_PLATFORM="emulated", TMPDIR=str(tmp))
        status, out = run([path] + args, work, env)
        assert not emu.exists(), "%s %s made the die %s: %s" % (name, args, emu, sorted(os.listdir(emu)))
        if not quiet:
            assert status != 0, "%s %s: status 0\n%s" % (name, args, out[-2000:])
            continue
        assert status == HELP_STATUS.get(name, 0), "%s %s: status %d\n%s" % (name, args, status, out[-2000:])
        assert out.strip(), "%s %s printed nothing" % (name, args)
        assert os.listdir(work) == [], "%s %s wrote %s" % (name, args, sorted(os.listdir(work)))
        assert os.listdir(tmp) == [], "%s %s wrote %s into TMPDIR" % (name, args, sorted(os.listdir(tmp)))


def test_the_version_flags_are_programs_of_the_build():
    assert sorted(n for n in VERSION_FLAGS if n not in programs()) == []


# Every program of build/bin, one row each: a stray word (where nothing more
# is taken), a mistyped command word or option, and no argument where one is
# needed. Each is refused at once, before anything is done, with a non-zero
# status and a line that names the word (for a missing argument: the usage).
# A case is None where the program has nothing of that kind (no command
# word, no argument needed). A program the build makes without a row fails
# test_every_program_has_a_row: add its row here.
MODEL = "m.zno"  # a file of that name need not exist: each refusal comes first
PCIE_READ = ["1", "1", "0", "0", "0", "0", "16"]
ONESHOT = {"stray": (["extra"], "extra"), "mistyped": (["--hepl"], "--hepl"), "missing": None}
GOOGLE_BENCHMARK = {"stray": (["extra"], "extra"), "mistyped": (["--benchmark_filtre=x"], "--benchmark_filtre=x"),
                    "missing": None}
FILE_CRYPT = {"stray": (["in", "out", "extra"], "extra"), "mistyped": (["--hepl"], "--hepl"),
              "missing": ([], "INPUT OUTPUT")}
ZNO_TOOL = {"stray": (["a.zno", "iv", "b.zno", "extra"], "extra"), "mistyped": (["--hepl"], "--hepl"),
            "missing": ([], "input_zno_file iv_data_file")}
DAEMON = {"stray": (["-h", "extra"], "extra"), "mistyped": (["--hepl"], "--hepl"), "missing": None}
ARGUMENT_ROWS = {
    **{name: ONESHOT for name in ("aes128_cbc_check", "aes192_cbc_check", "aes256_cbc_check", "sm4_cbc_check",
                                  "aes128_efuse_check", "aes192_efuse_check", "aes256_efuse_check",
                                  "aes_thread_check", "mcu_version", "zndev")},
    **{name: GOOGLE_BENCHMARK for name in ("bench_binary_ops", "bench_concat", "bench_detection_resize",
                                           "bench_dyn_compiler", "bench_gather_transpose", "bench_grid_sample",
                                           "bench_hw_m2m", "bench_models", "bench_reduce", "bench_topk")},
    **{name: FILE_CRYPT for name in ("aes128_file_encrypt", "aes128_file_decrypt", "sm4_file_encrypt",
                                     "sm4_file_decrypt")},
    "zno_encrypt_tool": ZNO_TOOL,
    "zno_decrypt_tool": ZNO_TOOL,
    "aes_process_check": {"stray": (["A", "B"], "B"), "mistyped": (["--bogus"], "--bogus"),
                          "missing": ([], "anothernameofprocess")},
    "bench_load": {"stray": ([MODEL, "extra"], "extra"), "mistyped": (["--rnu", MODEL], "--rnu"),
                   "missing": ([], "usage: bench_load")},
    "bench_status_queries": {"stray": (["extra"], "extra"), "mistyped": (["--client", "2"], "--client"),
                             "missing": (["--clients"], "--clients")},
    "efuse_key_check": {"stray": (["read", "extra"], "extra"), "mistyped": (["Write"], "Write"), "missing": None},
    "efuse_field_check": {"stray": (["read", "extra"], "extra"), "mistyped": (["wirte"], "wirte"),
                          "missing": None},
    "mcu_burn_id": {"stray": (["r", "id_board", "extra"], "extra"), "mistyped": (["R", "id_board"], "R"),
                    "missing": ([], "r id_core_board")},
    "mcu_inband_daemon": DAEMON,
    "mcu_upgrade": {"stray": (["fw.bin", "extra"], "extra"), "mistyped": (["--hepl"], "--hepl"),
                    "missing": ([], "mcu_firmware_path")},
    "op_run": {"stray": None, "mistyped": (["--kye", "Add_float"], "--kye"), "missing": ([], "usage: op_run")},
    "pcie_second_stage": {"stray": (["1", "extra"], "extra"), "mistyped": (["1x"], "1x"),
                          "missing": ([], "usage: pcie_second_stage SEGMENT")},
    "spacc_check": {"stray": (["sha1", "16", "nozero_copy", "extra"], "extra"),
                    "mistyped": (["aes_cbcc", "16", "nozero_copy", "noefusekey"], "aes_cbcc"),
                    "missing": ([], "[ciphermode]")},
    "zndms_daemon": DAEMON,
    "znemu_serial": {"stray": (["mcu", "extra"], "extra"), "mistyped": (["mcuu"], "mcuu"),
                     "missing": ([], "Usage:")},
    "zninfo": DAEMON,
    "zno_build": {"stray": (["a.json", "b.zno", "extra"], "extra"), "mistyped": (["--chek", "a.json"], "--chek"),
                  "missing": ([], "Usage: zno_build")},
    "zno_executor": {"stray": (["-m", "perf", "-r", MODEL, "stray"], "stray"),
                     "mistyped": (["--mode=perff", "-r", MODEL], "perff"), "missing": ([], "usage:")},
    "znpcie_op_bench": {"stray": (PCIE_READ + ["extra"], "extra"), "mistyped": (["1", "1", "3"], "3"),
                        "missing": ([], "threads_number run_number")},
    "znpcie_tool": {"stray": (["get_bdf", "0", "extra"], "extra"), "mistyped": (["rdata", "0", "0", "0", "16"], "rdata"),
                    "missing": ([], "znpcie_tool rddata")},
    "znrt_server": {"stray": (["-v", "extra"], "extra"), "mistyped": (["--verison"], "--verison"), "missing": None},
    "znsmi": {"stray": (["extra"], "extra"), "mistyped": (["--lst"], "--lst"), "missing": (["-U"], "U")},
    "znss": {"stray": (["127.0.0.1", "--count", "1"], "127.0.0.1"), "mistyped": (["-m", "devise", "--count", "1"], "devise"),
             "missing": (["-c"], "config")},
}
KINDS = ("stray", "mistyped", "missing")


def test_every_program_has_a_row():
    missing = [name for name in programs() if name not in ARGUMENT_ROWS]
    assert not missing, "programs without a row in ARGUMENT_ROWS: %s" % missing


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", programs())
def test_a_word_not_taken_is_refused(name, kind, tmp_path):
    row = ARGUMENT_ROWS.get(name)
    if row is None:
        pytest.fail("%s has no row in ARGUMENT_ROWS" % name)
    case = row[kind]
    if case is None:
        pytest.skip("%s has no %s case" % (name, kind))
    args, named = case
    status, out = run([os.path.join(BUILD, "bin", name)] + args, tmp_path)
    assert status != 0, "%s %s: status 0\n%s" % (name, args, out[-2000:])
    assert named in out, "%s %s: nothing names %r\n%s" % (name, args, named, out[-2000:])
    if kind != "missing":
        # A line of its own names the word, not only the usage that happens
        # to contain it.
        _, help_text = run([os.path.join(BUILD, "bin", name), "--help"], tmp_path)
        usage = set(help_text.splitlines())
        assert any(named in line and line not in usage for line in out.splitlines()), out[-2000:]


# The scripts README runs by name: --help ends with its text (not with the
# script's first command), and an unknown word is refused before any build.
SCRIPTS = [
    (["scripts/test", "--help"], 0, "ctest options"),
    # Every variable the script reads is listed.
    (["scripts/test", "--help"], 0, "ZN_JOBS"),
    (["scripts/test", "--help"], 0, "ZN_BUILD_TYPE"),
    (["scripts/test", "--bogus"], 2, "--bogus"),
    (["scripts/test", "-R"], 2, "-R"),
    (["scripts/fuzz", "--help"], 0, "ZN_FUZZ_BUILD_DIR"),
    (["scripts/fuzz", "--bogus"], 2, "--bogus"),
    (["scripts/unity-groups", "--help"], 0, "zn_unity_group"),
    (["scripts/unity-groups", "--bogus"], 2, "--bogus"),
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


# scripts/install-deps takes no word but -h or --help alone. Each row runs it
# with apt-get, sudo and dpkg-query replaced by stand-ins first on PATH (the
# package query says that nothing is installed, so a script that went on would
# call apt-get at once): the real apt-get is never reached, and the stand-ins
# record any call. A refused word ends with 2 and a line naming it, help with
# 0 and the usage; neither looks for packages or installs.
INSTALL_DEPS = [
    (["--help"], 0, "Usage: scripts/install-deps"),
    (["-h"], 0, "Usage: scripts/install-deps"),
    (["--bogus"], 2, "--bogus"),
    (["install"], 2, "install"),
    (["-y"], 2, "-y"),
    ([""], 2, "''"),
    (["--help", "extra"], 2, "extra"),
    (["-h", "-y"], 2, "-y"),
]


@pytest.mark.parametrize("args,status,named", INSTALL_DEPS, ids=[" ".join(r[0]) or "(empty word)" for r in INSTALL_DEPS])
def test_install_deps_refuses_a_word_it_does_not_take(args, status, named, tmp_path):
    stand_ins = tmp_path / "stand_ins"
    stand_ins.mkdir()
    record = tmp_path / "calls"
    for tool in ("apt-get", "sudo", "dpkg-query"):
        path = stand_ins / tool
        path.write_text("#!/bin/sh\necho \"%s $*\" >> '%s'\nexit 1\n" % (tool, record))
        path.chmod(0o755)
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % stand_ins)
    p = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps")] + args, cwd=tmp_path, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace", timeout=DEADLINE)
    assert not record.exists(), "install-deps %s ran %s" % (args, record.read_text())
    assert p.returncode == status, p.stdout[-2000:]
    assert named in p.stdout, p.stdout[-2000:]
    if status == 0:
        assert "set -euo pipefail" not in p.stdout and "apt-get install" not in p.stdout, p.stdout
    else:
        lines = p.stdout.strip().splitlines()
        assert any(named in line and not line.startswith("Usage:") for line in lines), p.stdout
        assert any(line.startswith("Usage: scripts/install-deps") for line in lines), p.stdout
