"""Every program of the build folder that reads a file a user names, handed
what is not a file it can take: a folder, a device (/dev/zero, and a link to
it), a FIFO that nobody writes, an empty file and a sparse file of 2 GiB
(no disk is used). Each ends at once with a line that names the file and a
non-zero status: none waits on the FIFO, reads the device or the sparse file
to the end of memory, or goes on as if it had been given nothing. A program
added to build/bin must get a row here or be listed as taking no file.

The files a program finds in a folder it is given (zno_executor's samples in
-i DIR) are taken as the files a user names. The files a program writes under
a name of its own (zno_executor's outputs DIR/LABEL.npy in -o DIR) go to a new
file renamed over the name: a link there is replaced and its target left
alone, a FIFO there replaced without a wait, a folder there refused with a
line naming it. A program whose output pipe closes ends by the pipe, with no
crash report and no backtrace, whatever ./rt_config.json says of crash
reports; a program that crashes writes its report only where
"rt_basic/hook_signal_enable" asks for reports."""
import os
import select
import signal
import socket
import subprocess
import time

import numpy as np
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


# zno_executor's samples: -i DIR with --input-number 2 groups DIR/s_0.npy and
# DIR/s_1.npy into one sample of add.zno (two float32 [2, 3] inputs); s_1.npy
# is a valid array and s_0.npy the thing under test.
SAMPLE_KINDS = ("folder", "device_link", "fifo", "empty", "sparse")


def sample_folder(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    np.save(str(data / "s_1.npy"), np.ones((2, 3), np.float32))
    return data


@pytest.mark.parametrize("graph", ["0", "1"])
@pytest.mark.parametrize("kind", SAMPLE_KINDS)
def test_a_sample_file_that_is_not_one_is_refused_at_once(kind, graph, tmp_path):
    path = os.path.join(BUILD, "bin", "zno_executor")
    data = sample_folder(tmp_path)
    make(kind, str(data / "s_0.npy"))
    argv = [path, "-m", "acc", "-r", ADD, "-g", graph, "-i", str(data), "--input-number", "2"]
    check("zno_executor", argv, kind, str(tmp_path), "s_0.npy")


# zno_executor's outputs: -o DIR writes DIR/s.npy for the sample s (the label
# of s_0.npy and s_1.npy). A thing put at that name beforehand (by another
# user of a shared folder, say) never takes the output.
OUTPUT_KINDS = ("link", "dangling_link", "fifo", "folder")


@pytest.mark.parametrize("kind", OUTPUT_KINDS)
def test_an_output_name_taken_beforehand_is_replaced_or_refused(kind, tmp_path):
    path = os.path.join(BUILD, "bin", "zno_executor")
    data = sample_folder(tmp_path)
    np.save(str(data / "s_0.npy"), np.full((2, 3), 2, np.float32))
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"victim")
    name = out / "s.npy"
    if kind == "link":
        os.symlink(str(victim), str(name))
    elif kind == "dangling_link":
        os.symlink(str(tmp_path / "made_through_the_link"), str(name))
    elif kind == "fifo":
        os.mkfifo(str(name))
    else:
        os.mkdir(str(name))
    argv = [path, "-m", "acc", "-r", ADD, "-i", str(data), "--input-number", "2", "-o", str(out)]
    status, text, seconds = run(argv, str(tmp_path))
    print("zno_executor -o, %-13s %6.3f s  status %s" % (kind, seconds, status))
    assert status is not None, "zno_executor waits on a %s at its output name (killed after %d s):\n%s" % (
        kind, DEADLINE, text[-2000:])
    assert victim.read_bytes() == b"victim", text[-2000:]
    assert not (tmp_path / "made_through_the_link").exists(), text[-2000:]
    if kind == "folder":
        assert status != 0, text[-2000:]
        assert "s.npy" in text and "Is a directory" in text, text[-2000:]
        assert os.path.isdir(str(name))
    else:
        assert status == 0, text[-2000:]
        assert not os.path.islink(str(name)) and os.path.isfile(str(name)), text[-2000:]
        assert np.array_equal(np.load(str(name)), np.full((2, 3), 3, np.float32)), text[-2000:]
    # Nothing of the write is left beside the name.
    assert sorted(os.listdir(str(out))) == ["s.npy"], os.listdir(str(out))


def crash_reports(folder):
    error = os.path.join(folder, "error")
    return sorted(os.listdir(error)) if os.path.isdir(error) else []


def run_into_closed_pipe(argv, cwd, lines):
    """Runs argv with its standard output a pipe that is closed after the
    first `lines` lines; the wait status and standard error."""
    env = dict(os.environ, ZN_EMU_ROOT=os.path.join(cwd, "emu"), ZN_PLATFORM="emulated")
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    for _ in range(lines):
        p.stdout.readline()
    p.stdout.close()
    try:
        _, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        _, err = p.communicate()
        return None, err.decode(errors="replace")
    return p.returncode, err.decode(errors="replace")


CRASH_SIGNALS = (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGSYS)


def expect_end_by_the_pipe(name, status, err, cwd):
    assert status is not None, "%s goes on writing into a closed pipe:\n%s" % (name, err[-2000:])
    assert status >= 0 or -status not in CRASH_SIGNALS, "%s: ended by signal %d\n%s" % (name, -status, err[-2000:])
    assert "backtrace" not in err and "Signal id" not in err and "Traceback" not in err, "%s:\n%s" % (
        name, err[-2000:])
    assert crash_reports(cwd) == [], "%s wrote crash reports %s" % (name, crash_reports(cwd))


@pytest.mark.parametrize("hook", ["false", "true"])
def test_a_closed_output_pipe_ends_the_measurement_without_a_crash_report(hook, tmp_path):
    """zno_executor -m perf -u 3 | head -1: the pipe closes after the first
    line; the program ends by the pipe (SIGPIPE), not as a crash."""
    with open(tmp_path / "rt_config.json", "w") as f:
        f.write('{"rt_basic": {"hook_signal_enable": %s}}' % hook)
    argv = [os.path.join(BUILD, "bin", "zno_executor"), "-m", "perf", "-r", ADD, "-s", "1", "-u", "3"]
    status, err = run_into_closed_pipe(argv, str(tmp_path), 1)
    expect_end_by_the_pipe("zno_executor", status, err, str(tmp_path))
    assert status in (-signal.SIGPIPE, 0, 1), "status %s\n%s" % (status, err[-2000:])


@pytest.mark.parametrize("hook", ["false", "true"])
def test_every_program_writing_into_a_closed_pipe_leaves_no_crash_report(hook, tmp_path):
    """Every program of build/bin printing its help into a pipe closed before
    it starts: none ends as a crash or writes a crash report."""
    with open(tmp_path / "rt_config.json", "w") as f:
        f.write('{"rt_basic": {"hook_signal_enable": %s}}' % hook)
    for name in programs():
        status, err = run_into_closed_pipe([os.path.join(BUILD, "bin", name), "--help"], str(tmp_path), 0)
        expect_end_by_the_pipe(name, status, err, str(tmp_path))


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_ready(p, name, port, bound=60):
    """True once the program has started its work (the hub is started
    before it): zno_executor's line that its threads run, znrt_server's
    port answering; False when it ended or the bound passed first."""
    end = time.monotonic() + bound
    seen = b""
    while time.monotonic() < end and p.poll() is None:
        if name == "znrt_server":
            with socket.socket() as s:
                s.settimeout(1)
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return True
            time.sleep(0.1)
            continue
        ready, _, _ = select.select([p.stdout], [], [], 1)
        if ready:
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                return False
            seen += chunk
            if b"infer start" in seen:
                return True
    return False


@pytest.mark.parametrize("hook", ["false", "true"])
@pytest.mark.parametrize("name", ["zno_executor", "znrt_server"])
def test_a_crash_writes_a_report_only_where_the_hook_is_enabled(name, hook, tmp_path):
    """A running zno_executor or znrt_server meets SIGSEGV. With
    "rt_basic/hook_signal_enable" false in ./rt_config.json the hub installs
    no crash handler: the program ends by the signal at once, with no crash
    report and no backtrace. With it true it writes its one report and ends
    by the same signal."""
    port = free_loopback_port()
    with open(tmp_path / "rt_config.json", "w") as f:
        f.write('{"rt_basic": {"hook_signal_enable": %s}, "rt_service": {"server_address": "127.0.0.1:%d"}}'
                % (hook, port))
    argv = {"zno_executor": [os.path.join(BUILD, "bin", "zno_executor"), "-m", "perf", "-r", ADD, "-s", "1",
                             "-u", "120"],
            "znrt_server": [os.path.join(BUILD, "bin", "znrt_server")]}[name]
    env = dict(os.environ, ZN_EMU_ROOT=str(tmp_path / "emu"), ZN_PLATFORM="emulated")
    # In a sanitizer build the sanitizer's own SIGSEGV handler would take the
    # signal that no handler of the program's is to take.
    for var in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        env[var] = ":".join(o for o in (env.get(var, ""), "handle_segv=0") if o)
    err_path = tmp_path / "err.txt"
    with open(err_path, "wb") as err_file:
        p = subprocess.Popen(argv, cwd=str(tmp_path), env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE if name == "zno_executor" else subprocess.DEVNULL,
                             stderr=err_file, start_new_session=True)
    try:
        ready = wait_until_ready(p, name, port)
        if ready:
            os.kill(p.pid, signal.SIGSEGV)
            p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    err = err_path.read_text(errors="replace")
    assert ready, "%s did not start:\n%s" % (name, err[-2000:])
    assert p.returncode == -signal.SIGSEGV, "%s: status %s\n%s" % (name, p.returncode, err[-2000:])
    reports = crash_reports(str(tmp_path))
    if hook == "false":
        assert reports == [], "%s wrote crash reports %s" % (name, reports)
        assert "backtrace" not in err and "Signal id" not in err, err[-2000:]
    else:
        assert len(reports) == 1 and reports[0].startswith(name + "_") and reports[0].endswith("_crash_info.log"), \
            reports
        assert "Signal id: 11" in err, err[-2000:]
