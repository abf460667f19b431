"""MmzMgr: device-memory blocks of the emulated die allocated, mapped, copied
to and from numpy arrays and freed from Python."""
import collections
import threading

import numpy as np
import pytest

from conftest import Worker, copy_of, join_all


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


# Every use of a record whose block was freed, and what it is called with.
USES = {
    "MmzFree": lambda z, g, m: g.MmzFree(m),
    "MmzMap": lambda z, g, m: g.MmzMap(m, False),
    "MmzMap cached": lambda z, g, m: g.MmzMap(m, True),
    "MmzUnmap": lambda z, g, m: g.MmzUnmap(m),
    "MmzFromHost": lambda z, g, m: g.MmzFromHost(m, np.ones(64, np.uint8), 64),
    "MmzToHost": lambda z, g, m: g.MmzToHost(m, np.zeros(64, np.uint8), 64),
    "MmzToHost of nothing": lambda z, g, m: g.MmzToHost(m, np.zeros(0, np.uint8), 0),
    "Tensor": lambda z, g, m: z.Tensor(m, [64], z.HX_Uint8),
    "Context": lambda z, g, m: z.Context(None, 1, False, m),
    "LoadModel": lambda z, g, m: z.Graph().LoadModel(z.ModelInfo(), 0, False, m),
}


@pytest.mark.parametrize("use", USES)
@pytest.mark.parametrize("record", ["handle", "copy", "handle, block reallocated"])
def test_freed_block_is_refused(znrt, mgr, use, record):
    """The record MmzAlloc returned stays refused once its block is freed,
    also when the address is handed out again; another record of a freed
    block is refused while nothing holds its address. The block that took the
    address over keeps its data and is freed normally."""
    mem = mgr.MmzAlloc(0, 64)
    assert mgr.MmzMap(mem, False)
    copy = copy_of(znrt, mem)
    assert mgr.MmzFree(mem)
    reused = mgr.MmzAlloc(0, 64) if record.endswith("reallocated") else None
    if reused is not None:
        mgr.MmzFromHost(reused, np.full(64, 9, np.uint8), 64)
    with pytest.raises(ValueError, match="freed"):
        USES[use](znrt, mgr, copy if record == "copy" else mem)
    if reused is not None:
        np.testing.assert_array_equal(read(mgr, reused), np.full(64, 9, np.uint8))
        assert mgr.MmzFree(reused)


def test_stale_and_foreign_mappings_are_refused(znrt, mgr, block):
    """vir_address is used only while it is a live mapping that MmzMap made
    of the record's block: after an unmap through another record, after the
    block is freed, or when set by hand, copies and unmaps raise."""
    data = np.arange(64, dtype=np.uint8)
    mgr.MmzFromHost(block, data, 64)
    assert mgr.MmzMap(block, False)
    mapped = copy_of(znrt, block)
    np.testing.assert_array_equal(read(mgr, mapped), data)  # live: fine
    assert mgr.MmzUnmap(block)
    for call in (lambda: mgr.MmzFromHost(mapped, data, 64), lambda: read(mgr, mapped),
                 lambda: mgr.MmzUnmap(mapped), lambda: mgr.MmzMap(mapped, True)):
        with pytest.raises(ValueError, match="not a live mapping|not a mapping"):
            call()
    forged = copy_of(znrt, block)
    forged.vir_address = data.ctypes.data  # host memory, no mapping of the block
    with pytest.raises(ValueError):
        mgr.MmzToHost(forged, np.zeros(64, np.uint8), 64)
    with pytest.raises(ValueError):
        mgr.MmzUnmap(forged)
    # A mapping covers the record's own range only.
    assert mgr.MmzMap(block, False)
    inner = copy_of(znrt, block)
    inner.phy_address += 8
    inner.vir_address += 8
    inner.mem_size = 56
    np.testing.assert_array_equal(read(mgr, inner, 56), data[8:])
    inner.vir_address += 1
    with pytest.raises(ValueError):
        read(mgr, inner, 56)
    np.testing.assert_array_equal(read(mgr, block), data)


def test_free_unmaps_every_mapping_of_the_block(znrt, mgr):
    mem = mgr.MmzAlloc(0, 64)
    other = copy_of(znrt, mem)
    assert mgr.MmzMap(other, True) and mgr.MmzMap(mem, False)
    assert other.vir_address != mem.vir_address
    assert mgr.MmzFree(mem)
    with pytest.raises(ValueError):
        mgr.MmzFromHost(other, np.zeros(64, np.uint8), 64)


@pytest.mark.parametrize("change,call", [
    ("mem_size", lambda g, m: g.MmzMap(m, False)),                        # mapping past the block
    ("mem_size", lambda g, m: g.MmzFromHost(m, np.ones(128, np.uint8), 128)),
    ("offset", lambda g, m: g.MmzToHost(m, np.zeros(64, np.uint8), 64)),  # starts inside, ends past
    ("offset", lambda g, m: g.MmzFree(m)),                                # not a block's start
])
def test_records_reaching_past_their_block_are_refused(znrt, mgr, block, change, call):
    mgr.MmzFromHost(block, np.full(64, 5, np.uint8), 64)
    neighbour = mgr.MmzAlloc(0, 64)
    mgr.MmzFromHost(neighbour, np.full(64, 6, np.uint8), 64)
    record = copy_of(znrt, block)
    if change == "mem_size":
        record.mem_size = 128
    else:
        record.phy_address += 32
    with pytest.raises(ValueError):
        call(mgr, record)
    np.testing.assert_array_equal(read(mgr, block), np.full(64, 5, np.uint8))
    np.testing.assert_array_equal(read(mgr, neighbour), np.full(64, 6, np.uint8))
    assert mgr.MmzFree(neighbour)


def test_free_of_a_block_not_allocated_here_is_refused(znrt, mgr, block):
    foreign = copy_of(znrt, block)
    foreign.phy_address = 4096
    with pytest.raises(ValueError, match="not the start of a block"):
        mgr.MmzFree(foreign)


@pytest.mark.parametrize("direction", ["MmzFromHost", "MmzToHost"])
def test_copies_that_cannot_reach_their_block_raise(znrt, mgr, direction):
    """A block the library cannot map (here: an address in no zone) loses no
    data silently: the copy raises and the array is untouched."""
    mem = znrt.HX_DeviceMem()
    mem.phy_address, mem.mem_size = 4096, 64
    array = np.full(64, 4, np.uint8)
    with pytest.raises(RuntimeError, match="could not be mapped"):
        getattr(mgr, direction)(mem, array, 64)
    assert mem.vir_address == 0 and (array == 4).all()
    mem.phy_address = 0
    with pytest.raises(ValueError, match="no block"):
        getattr(mgr, direction)(mem, array, 64)


@pytest.mark.parametrize("direction", ["MmzFromHost", "MmzToHost"])
def test_arrays_of_python_objects_are_refused(mgr, block, direction):
    objects = np.array([object() for _ in range(8)], dtype=object)
    with pytest.raises(TypeError, match="Python objects"):
        getattr(mgr, direction)(block, objects, 64)
    assert all(isinstance(o, object) for o in objects)


def test_failures_are_values(znrt, mgr):
    unknown = mgr.MmzAlloc(7, 64)  # no zone for this device
    assert unknown.phy_address == 0 and unknown.dev_id == 7
    assert mgr.MmzFree(znrt.HX_DeviceMem())
    assert not mgr.MmzMap(znrt.HX_DeviceMem(), True)
    huge = mgr.MmzAlloc(0, 2 ** 40)
    assert huge.phy_address == 0


def test_blocks_from_several_threads(znrt, mgr):
    """The account of blocks, mappings and handles stays whole when Python
    threads allocate, map, copy, free and drop records at once. A second
    record of a block (a plain copy, no handle) that was mapped is refused
    once the block is freed, unless another thread has been handed a block
    at the same address meanwhile and mapped it where the copy points: a
    freed record must not be used again, and the module cannot tell such a
    copy from one of the new owner's."""
    lock = threading.Lock()
    handed = collections.Counter()  # blocks handed out at each address so far
    read_after_free = []  # (address, blocks handed out there when it was freed)

    def worker(seed):
        for i in range(25):
            mem = mgr.MmzAlloc(0, 256)
            address = mem.phy_address
            assert address != 0
            with lock:
                handed[address] += 1
            data = np.full(256, (seed + i) % 256, np.uint8)
            mgr.MmzFromHost(mem, data, 256)
            other = copy_of(znrt, mem)
            assert mgr.MmzMap(other, i % 2 == 0)
            np.testing.assert_array_equal(read(mgr, other, 256), data)
            assert mgr.MmzFree(mem)
            with lock:
                before = handed[address]
            try:
                read(mgr, other, 256)  # freed, or its mapping is gone
            except ValueError:
                pass
            else:
                read_after_free.append((address, before))
            del mem, other

    threads = [Worker(worker, (17 * t,)) for t in range(4)]
    for t in threads:
        t.start()
    join_all(threads)
    for address, before in read_after_free:
        assert handed[address] > before, "the freed block at 0x%x was read through a stale record" % address
