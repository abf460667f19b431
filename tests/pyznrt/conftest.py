"""Shared fixtures of the _pyznrt tests: the module, the sample models and
their numpy references."""
import os
import pathlib
import sys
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


def pytest_configure(config):
    # A thread that ends with an exception nobody joined for fails its test
    # rather than leaving a warning behind.
    config.addinivalue_line("filterwarnings", "error::pytest.PytestUnhandledThreadExceptionWarning")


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
