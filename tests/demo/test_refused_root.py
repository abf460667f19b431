"""Every program of the build folder, started for a job on an emulated die
that is refused: a named root any user may write, and a root of the caller's
own whose node file others may read. Each says the refusal in one line, with
nothing after it about the board it then misses (no "Cannot open file
/dev/znmem", no failed pool, no empty device list), writes nothing, and ends
with status 1 at once, servers and daemons too. A program added to build/bin
must get a row here: its job, or why it never reaches the die."""
import os
import signal
import subprocess

import pytest

# The programs of build/bin, as the argument checks find them.
from test_program_arguments import programs

BUILD = os.environ.get("ZN_BUILD_DIR")

pytestmark = pytest.mark.skipif(not BUILD, reason="run through ctest (ZN_BUILD_DIR unset)")

# Seconds: a refusal comes at once; a server that went on would serve until
# it is killed.
DEADLINE = 30
ADD = os.path.join(BUILD or "", "examples", "add.zno")
PCIE_READ = ["1", "1", "0", "0", "0", "0", "16"]

# A program's job on the die: its arguments (files it reads are made in the
# working folder: in.bin, iv.bin, fw.bin).
JOBS = {
    **{name: [] for name in ("aes128_efuse_check", "aes192_efuse_check", "aes256_efuse_check",
                             "efuse_field_check", "efuse_key_check", "mcu_inband_daemon", "mcu_version",
                             "zndev", "zndms_daemon", "zninfo", "znrt_server", "znsmi")},
    **{name: ["in.bin", "out.bin"] for name in ("aes128_file_encrypt", "aes128_file_decrypt", "sm4_file_encrypt",
                                                "sm4_file_decrypt")},
    "bench_hw_m2m": ["--benchmark_min_time=0.01"],
    "bench_models": ["--benchmark_min_time=0.01"],
    "bench_load": [ADD],
    "mcu_burn_id": ["r", "id_core_board"],
    "mcu_upgrade": ["fw.bin"],
    "pcie_second_stage": ["0"],
    "spacc_check": ["sha1", "16", "nozero_copy"],
    "znemu_serial": ["mcu"],
    "zno_decrypt_tool": [ADD, "iv.bin", "out.zno"],
    "zno_encrypt_tool": [ADD, "iv.bin", "out.zno"],
    "zno_executor": ["-m", "perf", "-r", ADD, "-e", "1"],
    "znpcie_op_bench": PCIE_READ,
    "znpcie_tool": ["rddata", "0", "0", "0", "16"],
    "znss": ["--count", "1"],
}
# Programs whose jobs never reach the die, with the reason.
NO_DIE = {
    **{name: "the built-in test key, in software" for name in ("aes128_cbc_check", "aes192_cbc_check",
                                                              "aes256_cbc_check", "sm4_cbc_check",
                                                              "aes_process_check", "aes_thread_check")},
    **{name: "operators on the CPU" for name in ("bench_binary_ops", "bench_concat", "bench_detection_resize",
                                                 "bench_gather_transpose", "bench_grid_sample", "bench_reduce",
                                                 "bench_topk", "op_run")},
    "bench_dyn_compiler": "the compiler alone",
    "zno_build": "writes model files",
    # Its die is a root of its own that it makes for the server it starts.
    "bench_status_queries": "a root of its own",
}


def test_every_program_has_a_row():
    assert [n for n in programs() if n not in JOBS and n not in NO_DIE] == []
    assert [n for n in list(JOBS) + list(NO_DIE) if n not in programs()] == []


def run(argv, cwd, root):
    env = dict(os.environ, ZN_EMU_ROOT=root, ZN_PLATFORM="emulated")
    # A session of its own: a program that went on is killed with what it
    # started.
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        return None, out.decode(errors="replace")
    return p.returncode, out.decode(errors="replace")


def refused_open_root(tmp_path):
    root = tmp_path / "for-everyone"
    root.mkdir()
    root.chmod(0o777)
    return str(root), "znemu: the emulator root %s may be written by any user (" % root


def refused_node(tmp_path):
    root = tmp_path / "own"
    root.mkdir(mode=0o700)
    status, out = run([os.path.join(BUILD, "bin", "zndev")], str(tmp_path), str(root))
    assert status == 0, out
    node = root / "dev" / "znmem"
    node.chmod(0o644)
    return str(root), "znemu: the die's file %s may be read or written by other users (" % node


@pytest.mark.parametrize("refusal", [refused_open_root, refused_node], ids=["open root", "open node"])
@pytest.mark.parametrize("name", sorted(JOBS))
def test_a_refused_die_is_said_in_one_line(name, refusal, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "in.bin").write_bytes(b"sixteen bytes!!\n")
    (work / "iv.bin").write_bytes(bytes(range(16)))
    (work / "fw.bin").write_bytes(b"\x5a" * 64)
    root, line = refusal(tmp_path)
    before = sorted(os.listdir(work))
    status, out = run([os.path.join(BUILD, "bin", name)] + JOBS[name], str(work), root)
    lines = [l for l in out.replace("\r", "").split("\n") if l.strip()]
    assert status == 1, "%s: status %s\n%s" % (name, status, out[-3000:])
    assert len(lines) == 1 and lines[0].startswith(line), "%s:\n%s" % (name, out[-3000:])
    # Nothing written: no output file, no die, no log or crash report (the
    # runtime's programs still write ./rt_config.json while their libraries
    # load).
    after = [n for n in sorted(os.listdir(work)) if n not in before and n != "rt_config.json"]
    assert after == [], "%s wrote %s" % (name, after)
    if refusal is refused_open_root:
        assert os.listdir(root) == [], "%s made %s in the refused root" % (name, sorted(os.listdir(root)))
