"""MmzMgr: device-memory blocks of the emulated die allocated, mapped, copied
to and from numpy arrays and freed from Python."""
import numpy as np
import pytest


@pytest.fixture
def mgr(znrt):
    return znrt.MmzMgr()


@pytest.fixture
def block(mgr):
    mem = mgr.MmzAlloc(0, 64)
    yield mem
    assert mgr.MmzFree(mem)


def read(mgr, mem, n=64):
    out = np.zeros(n, np.uint8)
    mgr.MmzToHost(mem, out, n)
    return out


def test_alloc_record(znrt, mgr, block):
    assert block.phy_address != 0 and block.vir_address == 0
    assert (block.dev_id, block.mem_size) == (0, 64)
    assert block.resource.mm_fd >= 0
    # The resource is opened once: a second manager hands out the same one.
    other = znrt.MmzMgr().MmzAlloc(1, 16)
    assert other.phy_address != 0 and other.resource.mm_fd == block.resource.mm_fd
    assert mgr.MmzFree(other)


def test_map_and_unmap(mgr, block):
    assert mgr.MmzUnmap(block) and block.vir_address == 0  # unmapped: nothing to do
    assert mgr.MmzMap(block, True) and block.vir_address != 0
    address = block.vir_address
    assert mgr.MmzMap(block, False) and block.vir_address == address  # kept, flag ignored
    data = np.arange(64, dtype=np.uint8)
    mgr.MmzFromHost(block, data, 64)
    assert block.vir_address == address
    np.testing.assert_array_equal(read(mgr, block), data)
    assert mgr.MmzUnmap(block) and block.vir_address == 0
    np.testing.assert_array_equal(read(mgr, block), data)


def test_copies_through_temporary_mappings(mgr, block):
    data = np.arange(16, dtype=np.float32)
    mgr.MmzFromHost(block, data, 64)
    assert block.vir_address == 0
    back = np.zeros(16, np.float32)
    mgr.MmzToHost(block, back, 64)
    assert block.vir_address == 0
    np.testing.assert_array_equal(back, data)
    # A shorter count copies only its bytes.
    part = np.zeros(16, np.float32)
    mgr.MmzToHost(block, part, 8)
    np.testing.assert_array_equal(part[:2], data[:2])
    assert not part[2:].any()


@pytest.mark.parametrize("direction", ["MmzFromHost", "MmzToHost"])
@pytest.mark.parametrize("array,count", [
    (np.zeros(32, np.uint8), 33),                  # more than the array holds
    (np.zeros(128, np.uint8), 65),                 # more than the block holds
    (np.zeros((8, 16), np.uint8)[:, ::2], 64),     # not one contiguous block
    (np.zeros((8, 8), np.uint8).T, 64),            # Fortran order
])
def test_oversized_or_strided_copies_raise(mgr, block, direction, array, count):
    before = np.full(64, 7, np.uint8)
    mgr.MmzFromHost(block, before, 64)
    snapshot = array.copy()
    with pytest.raises(ValueError):
        getattr(mgr, direction)(block, array, count)
    np.testing.assert_array_equal(read(mgr, block), before)
    np.testing.assert_array_equal(array, snapshot)
    assert block.vir_address == 0


def test_to_host_refuses_read_only_array(mgr, block):
    mgr.MmzFromHost(block, np.full(64, 3, np.uint8), 64)
    target = np.zeros(64, np.uint8)
    target.flags.writeable = False
    with pytest.raises((BufferError, ValueError)):
        mgr.MmzToHost(block, target, 64)
    assert not target.any()


def test_free_clears_the_record(mgr):
    mem = mgr.MmzAlloc(0, 4096)
    assert mgr.MmzMap(mem, False)
    assert mgr.MmzFree(mem)
    assert (mem.phy_address, mem.vir_address) == (0, 0)
    assert mgr.MmzFree(mem)  # nothing left to free: no second free of the block
    assert not mgr.MmzMap(mem, False)


def test_failures_are_values(znrt, mgr):
    unknown = mgr.MmzAlloc(7, 64)  # no zone for this device
    assert unknown.phy_address == 0 and unknown.dev_id == 7
    assert mgr.MmzFree(znrt.HX_DeviceMem())
    assert not mgr.MmzMap(znrt.HX_DeviceMem(), True)
    huge = mgr.MmzAlloc(0, 2 ** 40)
    assert huge.phy_address == 0
