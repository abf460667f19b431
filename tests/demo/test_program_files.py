"""Every program of the build folder that reads a file a user names, handed
what is not a file it can take: a folder, a device (/dev/zero, and a link to
it), a FIFO that nobody writes, an empty file and a sparse file of 2 GiB
(no disk is used). Each ends at once with a line that names the file and a
non-zero status: none waits on the FIFO, reads the device or the sparse file
to the end of memory, or goes on as if it had been given nothing. A program
added to build/bin must get a row here or be listed as taking no file."""
import os
import subprocess
import time

import pytest

BUILD = os.environ.get("ZN_BUILD_DIR")

pytestmark = pytest.mark.skipif(not BUILD, reason="run through ctest (ZN_BUILD_DIR unset)")

# Seconds: an answer comes within a second; the bound only tells a program
# that waits (which would never end) from one that is slow to start.
DEADLINE = 5
SPARSE_BYTES = 2 << 30
KINDS = ("folder", "device", "device_link", "fifo", "empty", "sparse")

ADD = os.path.join(BUILD or "", "examples", "add.zno")
F = "{F}"  # where the file under test goes in a row's arguments
# A row: program, its arguments, and the kinds it may take as a real input
# (an empty file is a file to encrypt: it encrypts to an empty file).
ROWS = [
    ("zno_build", [F, "out.zno"], ()),
    ("zno_build", ["--check", F], ()),
    ("op_run", ["--key", "Add_float", "--out", "out.npy", F, F], ()),
    ("bench_load", [F], ()),
    ("bench_load", ["--read-crc", F], ()),
    ("bench_load", ["--warmup", F, ADD], ()),
    ("zno_executor", ["-m", "perf", "-r", F], ()),
    ("zno_executor", ["-m", "perf", "-r", ADD, "-e", "1", "--iv", F], ()),
    ("zno_executor", ["-m", "perf", "--input_znos", F, "-e", "1"], ()),
    ("zno_executor", ["-m", "perf", "-r", ADD, "-e", "1", "--input-files", F], ()),
    ("znss", ["-c", F, "--count", "1"], ()),
    ("mcu_upgrade", [F], ()),
    ("znemu_serial", ["mcu", "--script", F], ()),
    ("zno_encrypt_tool", [F, "iv.bin", "out.zno"], ()),
    ("zno_encrypt_tool", [ADD, F, "out.zno"], ()),
    ("zno_decrypt_tool", [F, "iv.bin", "out.zno"], ()),
    ("zno_decrypt_tool", [ADD, F, "out.zno"], ()),
    ("aes128_file_encrypt", [F, "out.bin"], ("empty",)),
    ("aes128_file_decrypt", [F, "out.bin"], ("empty",)),
    ("sm4_file_encrypt", [F, "out.bin"], ("empty",)),
    ("sm4_file_decrypt", [F, "out.bin"], ("empty",)),
]
# Programs whose file is their working folder's ./rt_config.json (the
# runtime's configuration, read when the libraries load): the servers, and
# a tool that loads the same libraries.
CONFIG_ROWS = [
    ("znrt_server", []),
    ("zndms_daemon", []),
    ("zno_executor", ["-m", "perf", "-r", ADD, "-e", "1"]),
]
# Programs that read no file a user names (their files are the die's,
# reached through the platform seam, or they take none).
NO_FILE = {
    "aes128_cbc_check", "aes192_cbc_check", "aes256_cbc_check", "sm4_cbc_check", "aes128_efuse_check",
    "aes192_efuse_check", "aes256_efuse_check", "aes_process_check", "aes_thread_check", "bench_binary_ops",
    "bench_concat", "bench_detection_resize", "bench_dyn_compiler", "bench_gather_transpose", "bench_grid_sample",
    "bench_hw_m2m", "bench_models", "bench_reduce", "bench_status_queries", "bench_topk", "efuse_field_check",
    "efuse_key_check", "mcu_burn_id", "mcu_inband_daemon", "mcu_version", "pcie_second_stage", "spacc_check",
    "zndev", "zninfo", "znpcie_op_bench", "znpcie_tool", "znsmi",
}

TIMES = {}


def programs():
    folder = os.path.join(BUILD or "", "bin")
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder)
                  if not n.endswith(".bin") and os.access(os.path.join(folder, n), os.X_OK)
                  and os.path.isfile(os.path.join(folder, n)))


def make(kind, path):
    """Puts a thing of the kind at path."""
    if kind == "folder":
        os.mkdir(path)
    elif kind == "device":
        return "/dev/zero"
    elif kind == "device_link":
        os.symlink("/dev/zero", path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "empty":
        open(path, "wb").close()
    elif kind == "sparse":
        with open(path, "wb") as f:
            f.truncate(SPARSE_BYTES)
    return path


def run(argv, cwd):
    env = dict(os.environ, ZN_EMU_ROOT=os.path.join(cwd, "emu"), ZN_PLATFORM="emulated")
    start = time.monotonic()
    # A new session: a program that waits is killed with everything it started.
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        out, _ = p.communicate()
        return None, out.decode(errors="replace"), time.monotonic() - start
    return p.returncode, out.decode(errors="replace"), time.monotonic() - start


def check(name, argv, kind, cwd, named, accepted=()):
    status, out, seconds = run(argv, cwd)
    TIMES[(name, " ".join(argv[1:]), kind)] = seconds
    print("%-20s %-12s %6.3f s  status %s" % (name, kind, seconds, status))
    assert status is not None, "%s waits on %s (killed after %d s): %s\n%s" % (name, kind, DEADLINE, argv,
                                                                                out[-2000:])
    if kind in accepted:
        assert status == 0, "%s %s: status %d\n%s" % (name, kind, status, out[-2000:])
        return
    assert status != 0, "%s took a %s as its file, status 0: %s\n%s" % (name, kind, argv, out[-2000:])
    assert named in out, "%s %s: no line names %r\n%s" % (name, kind, named, out[-2000:])


def test_every_program_has_a_row():
    rows = {row[0] for row in ROWS} | {row[0] for row in CONFIG_ROWS}
    missing = [n for n in programs() if n not in rows and n not in NO_FILE]
    assert not missing, "programs with neither a row nor a place in NO_FILE: %s" % missing


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name,args,accepted", ROWS, ids=["%s %s" % (r[0], " ".join(r[1]).replace(ADD, "add.zno"))
                                                         for r in ROWS])
def test_a_file_that_is_not_one_is_refused_at_once(name, args, accepted, kind, tmp_path):
    path = os.path.join(BUILD, "bin", name)
    if not os.path.exists(path):
        pytest.skip(name + " is not built")
    with open(tmp_path / "iv.bin", "wb") as f:
        f.write(b"0123456789abcdef")
    # The file programs' key and IV, a file of the emulated die (README).
    key = tmp_path / "emu" / "opt" / "zn" / "etc" / "zncrypto_file.key"
    os.makedirs(key.parent)
    with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("000102030405060708090a0b0c0d0e0f\nf0e0d0c0b0a090807060504030201000\n")
    target = make(kind, str(tmp_path / "given"))
    argv = [path] + [target if a == F else a for a in args]
    check(name, argv, kind, str(tmp_path), os.path.basename(target), accepted)


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "device"])
@pytest.mark.parametrize("name,args", CONFIG_ROWS, ids=[r[0] for r in CONFIG_ROWS])
def test_a_configuration_that_is_not_a_file_is_refused_at_once(name, args, kind, tmp_path):
    path = os.path.join(BUILD, "bin", name)
    if not os.path.exists(path):
        pytest.skip(name + " is not built")
    make(kind, str(tmp_path / "rt_config.json"))
    check(name, [path] + args, kind, str(tmp_path), "rt_config.json")


def test_an_iv_for_a_model_that_is_not_encrypted_is_refused(tmp_path):
    """An IV file is only of use to an encrypted model: given for a plain one
    it is refused by name, not ignored by a run that ends with 0."""
    path = os.path.join(BUILD, "bin", "zno_executor")
    with open(tmp_path / "iv.bin", "wb") as f:
        f.write(b"0123456789abcdef")
    status, out, _ = run([path, "-m", "perf", "-r", ADD, "-e", "1", "--iv", "iv.bin"], str(tmp_path))
    assert status not in (None, 0), out[-2000:]
    assert "is not encrypted" in out and "iv.bin" in out, out[-2000:]
