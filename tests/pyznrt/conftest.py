"""Shared fixtures of the _pyznrt tests: the module, the sample models and
their numpy references."""
import os
import pathlib
import sys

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
