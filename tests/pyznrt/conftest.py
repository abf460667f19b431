"""Shared fixtures of the _pyznrt tests: the module, the sample models and
their numpy references, threads whose failures fail their test, and the
thread sanitizer's reports as failures of the test that made them."""
import ctypes
import os
import pathlib
import shutil
import sys
import tempfile
import threading

import pytest

BUILD_DIR = pathlib.Path(os.environ.get("ZN_BUILD_DIR", "build"))
SOURCE_DIR = pathlib.Path(os.environ.get("ZN_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES_DIR = BUILD_DIR / "examples"


@pytest.fixture(scope="session")
def znrt():
    import _pyznrt
    return _pyznrt


def sample_model(name):
    """Path of a sample model file, or skip when the examples are not built."""
    path = EXAMPLES_DIR / (name + ".zno")
    if not path.exists():
        pytest.skip("sample model %s not built" % path)
    return path


def reference():
    """The examples' numpy reference module, or None when it is not there."""
    folder = SOURCE_DIR / "examples"
    if not (folder / "zno_reference.py").exists():
        return None
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    import zno_reference
    return zno_reference


def copy_of(znrt, mem):
    """A second record of the same block, as Python code may build one."""
    other = znrt.HX_DeviceMem()
    other.resource, other.dev_id, other.phy_address = mem.resource, mem.dev_id, mem.phy_address
    other.vir_address, other.mem_size = mem.vir_address, mem.mem_size
    return other


FIRMWARE = []  # the folder of the engines' firmware images, while the session lasts


def pytest_configure(config):
    # A thread that ends with an exception nobody joined for fails its test
    # rather than leaving a warning behind.
    config.addinivalue_line("filterwarnings", "error::pytest.PytestUnhandledThreadExceptionWarning")
    SANITIZER_REPORTS.start()
    # The emulated engines' firmware images, found on PATH by the local
    # runtime service that models with hardware layers start. The runtime
    # reads PATH once, while the module loads: it is set before any test
    # imports the module (and for the programs the tests start).
    folder = pathlib.Path(tempfile.mkdtemp(prefix="firmware-"))
    for name in ("tensor_engine.bin", "vector_engine.bin"):
        (folder / name).write_bytes(b"Z" * 256)
    os.environ["PATH"] = str(folder) + os.pathsep + os.environ.get("PATH", "")
    FIRMWARE.append(folder)


def pytest_unconfigure(config):
    SANITIZER_REPORTS.stop()
    for folder in FIRMWARE:
        shutil.rmtree(folder, ignore_errors=True)


class SanitizerReports:
    """In a thread-sanitizer build, where a report does not end the process:
    the reports of this process and of the programs the tests start go to
    files of a folder in the suite's own working folder (pytest would drop
    what a passing case writes to its descriptors), and the test during
    which one appears fails with its text. Once the session is over they go
    to standard error again, so that those of the interpreter's exit reach
    the log as well. (The address sanitizer ends the process at its first
    report; the suite runs without descriptor capture in sanitizer builds,
    so that report reaches the log as it is.)"""

    def __init__(self):
        self.folder, self.prefix, self.seen, self.set_path = None, None, {}, None

    def start(self):
        process = ctypes.CDLL(None)
        if not hasattr(process, "__tsan_init") or not hasattr(process, "__sanitizer_set_report_path"):
            return
        self.set_path = getattr(process, "__sanitizer_set_report_path")  # not mangled as a name in a class
        self.set_path.argtypes = [ctypes.c_char_p]
        self.folder = pathlib.Path.cwd().resolve() / "sanitizer-reports"
        self.folder.mkdir(exist_ok=True)
        self.prefix = str(self.folder / "report")
        self.set_path(self.prefix.encode())
        # Children read the option when they start; a later option wins.
        os.environ["TSAN_OPTIONS"] = (os.environ.get("TSAN_OPTIONS", "") + " log_path=" + self.prefix).strip()

    def new_text(self):
        """The report text written since the last call."""
        if self.folder is None:
            return ""
        parts = []
        for path in sorted(self.folder.iterdir()):
            data = path.read_bytes()
            done = self.seen.get(path.name, 0)
            if len(data) > done:
                parts.append("%s:\n%s" % (path.name, data[done:].decode(errors="replace")))
                self.seen[path.name] = len(data)
        return "\n".join(parts)

    def stop(self):
        if self.folder is None:
            return
        self.set_path(b"stderr")
        left = self.new_text()
        if left:
            sys.stderr.write("thread sanitizer reports after the last test:\n" + left + "\n")
        self.folder = None


SANITIZER_REPORTS = SanitizerReports()


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    SANITIZER_REPORTS.new_text()  # those of an earlier test have failed it
    yield
    text = SANITIZER_REPORTS.new_text()
    if text:
        pytest.fail("the thread sanitizer reported:\n" + text, pytrace=False)


class Worker(threading.Thread):
    """A thread of a test: whatever ends its work early (a failed assertion,
    a pytest.raises that saw nothing, any exception) is raised again by
    join() in the joining thread, so that it fails the test. join() waits at
    most `deadline` seconds and fails when the thread is still running."""

    def __init__(self, target, args=(), deadline=300):
        super().__init__(target=self._work, daemon=True)
        self.work, self.work_args, self.deadline = target, args, deadline
        self.result, self.failure = None, None

    def _work(self):
        try:
            self.result = self.work(*self.work_args)
        except BaseException as e:  # noqa: B036 -- handed to the joining thread
            self.failure = e

    def join(self, timeout=None):
        super().join(self.deadline if timeout is None else timeout)
        if self.is_alive():
            raise AssertionError("thread %s still runs after %s s" % (self.name, timeout or self.deadline))
        if self.failure is not None:
            raise self.failure
        return self.result


def join_all(threads):
    """Joins every thread (each within its deadline), then raises the first
    failure among them."""
    failures = []
    for t in threads:
        try:
            t.join()
        except BaseException as e:  # noqa: B036 -- raised below, after every join
            failures.append(e)
    if failures:
        raise failures[0]
