"""Sample models loaded and run through _pyznrt (model-file objects, and
graphs with models and contexts), synchronously and asynchronously, with
numpy inputs; outputs compared with numpy's computation of the same graph."""
import ctypes
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import EXAMPLES_DIR, Worker, copy_of, join_all, reference, sample_model

MODEL = "add"
# copy, engines and loop_copy have hardware layers on the emulated engines
# (loop_copy inside a loop body); the outputs of engines' tensor- and
# vector-engine layers are not computed and not compared.
SAMPLES = ["add", "preprocess", "postprocess", "loop", "condition", "batch_loop", "subgraph", "copy", "engines",
           "loop_copy"]


def numpy_dtype(znrt, dtype):
    return {znrt.HX_Bool: np.bool_, znrt.HX_Int8: np.int8, znrt.HX_Int16: np.int16, znrt.HX_Int32: np.int32,
            znrt.HX_Int64: np.int64, znrt.HX_Uint8: np.uint8, znrt.HX_Uint16: np.uint16,
            znrt.HX_Uint32: np.uint32, znrt.HX_Uint64: np.uint64, znrt.HX_Float16: np.float16,
            znrt.HX_Float32: np.float32, znrt.HX_Float64: np.float64}[dtype]


def description(name):
    ref = reference()
    if ref is None:
        pytest.skip("numpy reference of the samples not found")
    sample_model(name)
    return ref, ref.load_description(str(EXAMPLES_DIR / (name + ".json")))


class Blocks:
    """Device blocks for one run: tensors over them, filled from numpy arrays."""

    def __init__(self, znrt, mgr):
        self.znrt, self.mgr, self.mems = znrt, mgr, []

    def tensor(self, array, dtype, dev=0):
        mem = self.mgr.MmzAlloc(dev, max(array.nbytes, 1))
        assert mem.phy_address != 0
        self.mems.append(mem)
        self.mgr.MmzFromHost(mem, np.ascontiguousarray(array), array.nbytes)
        return self.znrt.Tensor(mem, list(array.shape), dtype)

    def read(self, tensor, np_dtype):
        out = np.empty(tensor.Shape(), dtype=np_dtype)
        mem = tensor.DeviceMem_Const()
        self.mgr.MmzToHost(mem, out, out.nbytes)
        return out

    def free(self):
        for mem in self.mems:
            assert self.mgr.MmzFree(mem)
            assert mem.phy_address == 0


def make_io(znrt, info, blocks, seed, name=MODEL, dev=0):
    """Input groups from the reference's inputs of that seed, zeroed output
    groups, and the reference's outputs."""
    ref, desc = description(name)
    arrays = ref.make_inputs(desc, seed=seed)
    assert list(arrays) == info.input_names
    inputs = [[blocks.tensor(arrays[n], t, dev) for n, t in zip(info.input_names, info.input_types)]]
    outputs = [[blocks.tensor(np.zeros(shape, numpy_dtype(znrt, t)), t, dev)
                for shape, t in zip(info.output_shapes, info.output_types)]]
    return ref.run(desc, arrays), inputs, outputs


def check(znrt, info, blocks, want, groups):
    """The output groups read back from device memory equal the reference."""
    assert len(groups) == 1 and len(groups[0]) == len(info.output_names) == len(want)
    for tensor, dtype, name in zip(groups[0], info.output_types, info.output_names):
        if want[name] is None:
            continue  # an engine output: no reference values
        got = blocks.read(tensor, numpy_dtype(znrt, dtype))
        if np.issubdtype(got.dtype, np.floating):
            np.testing.assert_allclose(got, want[name], rtol=1e-6, atol=0, err_msg=name)
        else:
            np.testing.assert_array_equal(got, want[name], err_msg=name)


@pytest.fixture
def loaded_zno(znrt):
    zno = znrt.Zno()
    assert zno.LoadZnoModel(str(sample_model(MODEL)), 0, "", 0) == znrt.HX_SUCCESS
    return zno


@pytest.fixture
def blocks(znrt):
    b = Blocks(znrt, znrt.MmzMgr())
    yield b
    b.free()


def test_zno_model_info(znrt, loaded_zno):
    info = loaded_zno.GetModelInfo()
    assert info.input_names == ["a", "b"] and info.output_names == ["y"]
    assert info.input_types == [znrt.HX_Float32] * 2 and info.output_shapes == [[2, 3]]
    assert info.input_bytes == [24, 24] and info.output_bytes == [24]


@pytest.mark.parametrize("name", SAMPLES)
def test_every_sample_runs_as_numpy_computes(znrt, blocks, name):
    zno = znrt.Zno()
    assert zno.LoadZnoModel(str(sample_model(name)), 0, "", 0) == znrt.HX_SUCCESS
    info = zno.GetModelInfo()
    want, inputs, outputs = make_io(znrt, info, blocks, 11, name)
    status, groups = zno.Run(inputs, outputs)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)

    graph = znrt.Graph()
    assert graph.ParserZnoConfig(str(sample_model(name)), "", 0) == znrt.HX_SUCCESS
    model = graph.LoadModel(graph.GetModelInfo("main_graph"), 1, False, None)  # the second device
    assert model.GetDeviceId() == 1
    context = znrt.Context(model, 1, False, None)
    want, inputs, outputs = make_io(znrt, info, blocks, 12, name, dev=1)
    status, groups = context.Run(inputs, outputs)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)
    del context
    assert graph.ReleaseModel(model) == znrt.HX_SUCCESS


def test_zno_run_and_async_runs(znrt, loaded_zno, blocks):
    info = loaded_zno.GetModelInfo()
    want, inputs, outputs = make_io(znrt, info, blocks, 1)
    status, groups = loaded_zno.Run(inputs, outputs)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)

    first = make_io(znrt, info, blocks, 2)
    second = make_io(znrt, info, blocks, 3)
    status1, id1 = loaded_zno.AsyncRun(first[1], first[2])
    status2, id2 = loaded_zno.AsyncRun(second[1], second[2])
    assert status1 == status2 == znrt.HX_SUCCESS and id1 != id2
    del first[1][:], first[2][:]  # the binding keeps what the runs use
    status, groups = loaded_zno.AsyncWait(id2)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, second[0], groups)
    status, groups = loaded_zno.AsyncWait(id1)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, first[0], groups)
    assert loaded_zno.AsyncWait(id1)[1] == []


def test_zno_from_numpy_bytes(znrt, blocks):
    data = np.fromfile(str(sample_model(MODEL)), dtype=np.uint8)
    zno = znrt.Zno()
    assert zno.LoadZnoModel(data, data.size, 0, "", 0) == znrt.HX_SUCCESS
    info = zno.GetModelInfo()
    want, inputs, outputs = make_io(znrt, info, blocks, 4)
    status, groups = zno.Run(inputs, outputs)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)


def test_graph_model_and_context(znrt, blocks):
    graph = znrt.Graph()
    assert graph.ParserZnoConfig(str(sample_model(MODEL)), "", 0) == znrt.HX_SUCCESS
    model_info = graph.GetModelInfo("main_graph")
    model = graph.LoadModel(model_info, 0, False, None)
    assert isinstance(model, znrt.ModelImpl)
    assert model.GetDeviceId() == 0
    info = model.GetIOInfo()
    assert info.input_names == ["a", "b"]

    context = znrt.Context(model, 2, False, None)
    want, inputs, outputs = make_io(znrt, info, blocks, 5)
    status, groups = context.Run(inputs, outputs)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)

    runs = [make_io(znrt, info, blocks, 6 + i) for i in range(3)]
    ids = [context.AsyncRun(r[1], r[2]) for r in runs]
    assert len(set(ids)) == 3
    for run, run_id in reversed(list(zip(runs, ids))):
        status, groups = context.AsyncWait(run_id)
        assert status == znrt.HX_SUCCESS
        check(znrt, info, blocks, run[0], groups)
    assert context.AsyncWait(ids[0]) == (znrt.HX_CONTEXT_RUN_ASYNC_ID_INVALID, [])
    del context
    assert graph.ReleaseModel(model) == znrt.HX_SUCCESS


def test_runs_from_several_python_threads(znrt, blocks):
    """Runs release the interpreter lock; the kept runs of one context stay
    apart when several Python threads start and wait for them at once."""
    graph = znrt.Graph()
    assert graph.ParserZnoConfig(str(sample_model(MODEL)), "", 0) == znrt.HX_SUCCESS
    model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
    context = znrt.Context(model, 4, False, None)
    info = model.GetIOInfo()
    runs = [[make_io(znrt, info, blocks, 100 + 10 * t + i) for i in range(4)] for t in range(4)]

    def worker(mine):
        for want, inputs, outputs in mine:
            status, groups = context.Run(inputs, outputs)
            assert status == znrt.HX_SUCCESS
            check(znrt, info, blocks, want, groups)
            run_id = context.AsyncRun(inputs, outputs)
            status, groups = context.AsyncWait(run_id)
            assert status == znrt.HX_SUCCESS
            check(znrt, info, blocks, want, groups)

    threads = [Worker(worker, (mine,)) for mine in runs]
    for t in threads:
        t.start()
    join_all(threads)
    del context
    assert graph.ReleaseModel(model) == znrt.HX_SUCCESS


@pytest.mark.parametrize("kind", ["context", "zno"])
def test_destruction_waits_for_pending_runs(znrt, blocks, kind):
    """Dropping a context or model-file object with runs still pending waits
    for them: their outputs are complete in device memory afterwards."""
    path = str(sample_model(MODEL))
    if kind == "context":
        graph = znrt.Graph()
        assert graph.ParserZnoConfig(path, "", 0) == znrt.HX_SUCCESS
        model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
        runner, info = znrt.Context(model, 2, False, None), model.GetIOInfo()
        start = runner.AsyncRun
    else:
        runner = znrt.Zno()
        assert runner.LoadZnoModel(path, 0, "", 0) == znrt.HX_SUCCESS
        info = runner.GetModelInfo()
        start = lambda i, o: runner.AsyncRun(i, o)[1]  # noqa: E731
    runs = [make_io(znrt, info, blocks, 200 + i) for i in range(6)]
    for _, inputs, outputs in runs:
        start(inputs, outputs)
    del start, runner
    for want, _, outputs in runs:
        check(znrt, info, blocks, want, outputs)
    if kind == "context":
        assert graph.ReleaseModel(model) == znrt.HX_SUCCESS


def test_graph_parses_model_file_bytes(znrt, blocks):
    """The model file's bytes in a capsule (with their size) or in any
    buffer (its own size); a key byte is padded to the 16-byte vector."""
    data = np.fromfile(str(sample_model(MODEL)), dtype=np.uint8)
    raw = ctypes.create_string_buffer(data.tobytes(), data.size)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    capsule = new_capsule(ctypes.addressof(raw), None, None)
    for args in [(capsule, data.size, 0, 0), (data, 0, 0), (memoryview(data.tobytes()), 7, 0),
                 (str(sample_model(MODEL)), 0, 0)]:
        graph = znrt.Graph()
        assert graph.ParserZnoConfig(*args) == znrt.HX_SUCCESS
        model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
        context = znrt.Context(model, 1, False, None)
        info = model.GetIOInfo()
        want, inputs, outputs = make_io(znrt, info, blocks, 300)
        status, groups = context.Run(inputs, outputs)
        assert status == znrt.HX_SUCCESS
        check(znrt, info, blocks, want, groups)
        del context
        assert graph.ReleaseModel(model) == znrt.HX_SUCCESS
    with pytest.raises(ValueError):
        znrt.Graph().ParserZnoConfig(np.zeros((4, 4), np.uint8)[:, ::2], 0, 0)


def test_run_with_empty_output_list(znrt, blocks):
    graph = znrt.Graph()
    assert graph.ParserZnoConfig(str(sample_model(MODEL)), "", 0) == znrt.HX_SUCCESS
    model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
    context = znrt.Context(model, 1, False, None)
    _, inputs, _ = make_io(znrt, model.GetIOInfo(), blocks, 9)
    status, groups = context.Run(inputs, [])
    assert groups == [] and status != znrt.HX_SUCCESS
    del context
    graph.ReleaseModel(model)


def read_block(mgr, mem):
    out = np.zeros(mem.mem_size, np.uint8)
    mgr.MmzToHost(mem, out, mem.mem_size)
    return out


def zno_runner(znrt, name=MODEL):
    zno = znrt.Zno()
    assert zno.LoadZnoModel(str(sample_model(name)), 0, "", 0) == znrt.HX_SUCCESS
    return zno, zno.GetModelInfo()


def context_runner(znrt, name=MODEL):
    graph, model = loaded_model(znrt, name=name)
    return znrt.Context(model, 1, False, None), model.GetIOInfo()


# Every call that runs tensors, on the runner it is called on.
RUN_CALLS = {
    "Zno.Run": (zno_runner, lambda r, i, o: r.Run(i, o)),
    "Zno.AsyncRun": (zno_runner, lambda r, i, o: r.AsyncRun(i, o)),
    "Context.Run": (context_runner, lambda r, i, o: r.Run(i, o)),
    "Context.AsyncRun": (context_runner, lambda r, i, o: r.AsyncRun(i, o)),
}


@pytest.mark.parametrize("call", RUN_CALLS)
@pytest.mark.parametrize("stale", ["output", "input"])
@pytest.mark.parametrize("after", ["freed", "freed and handed out again"])
def test_tensor_of_a_freed_block_is_refused(znrt, call, stale, after):
    """A tensor keeps naming its block after MmzFree. Once that block is freed
    (and perhaps handed out again at the same address to a new owner), a run
    with the tensor raises ValueError before anything runs, and the new
    owner's bytes stay as they were; so do the other uses of the tensor."""
    mgr = znrt.MmzMgr()
    blocks = Blocks(znrt, mgr)
    make, run = RUN_CALLS[call]
    runner, info = make(znrt)
    _, inputs, outputs = make_io(znrt, info, blocks, 21)
    tensor = outputs[0][0] if stale == "output" else inputs[0][0]
    address = tensor.DeviceMem_Const().phy_address
    mem = next(m for m in blocks.mems if m.phy_address == address)
    size = mem.mem_size
    assert mgr.MmzFree(mem)
    blocks.mems.remove(mem)
    owner = None
    if after.endswith("again"):
        owner = mgr.MmzAlloc(0, size)
        assert owner.phy_address == address  # the address is handed out again
        mgr.MmzFromHost(owner, np.full(size, 0x5A, np.uint8), size)
    with pytest.raises(ValueError, match=call + ": the block at 0x%x of a tensor was freed" % address):
        run(runner, inputs, outputs)
    for use in (lambda: tensor.DeviceMem_Const(), lambda: tensor.DeviceMem_Mutable(), lambda: znrt.Tensor(tensor)):
        with pytest.raises(ValueError, match="freed"):
            use()
    if owner is not None:
        np.testing.assert_array_equal(read_block(mgr, owner), np.full(size, 0x5A, np.uint8))
        # The new owner's own tensor at that address runs normally.
        fresh = znrt.Tensor(owner, tensor.Shape(), tensor.Dtype())
        assert fresh.DeviceMem_Const().phy_address == address
        assert mgr.MmzFree(owner)
    blocks.free()


def test_tensors_a_run_returns_keep_their_block(znrt):
    """The output tensors a run hands back name the same allocation as the
    ones given: after MmzFree, and the address handed out again, they are
    refused too."""
    mgr = znrt.MmzMgr()
    for make, _ in (RUN_CALLS["Zno.Run"], RUN_CALLS["Context.Run"]):
        blocks = Blocks(znrt, mgr)
        runner, info = make(znrt)
        _, inputs, outputs = make_io(znrt, info, blocks, 22)
        status, groups = runner.Run(inputs, outputs)
        assert status == znrt.HX_SUCCESS
        returned = groups[0][0]
        address = returned.DeviceMem_Const().phy_address
        mem = next(m for m in blocks.mems if m.phy_address == address)
        assert mgr.MmzFree(mem)
        blocks.mems.remove(mem)
        owner = mgr.MmzAlloc(0, mem.mem_size)
        assert owner.phy_address == address
        with pytest.raises(ValueError, match="handed out again"):
            runner.Run(inputs, groups)
        with pytest.raises(ValueError, match="handed out again"):
            returned.DeviceMem_Const()
        assert mgr.MmzFree(owner)
        blocks.free()


# Runners of one model, and how a run is started on one without waiting for
# it (giving the run's id; both are waited for with AsyncWait).
ASYNC_RUNNERS = {
    "Zno": (zno_runner, lambda r, i, o: r.AsyncRun(i, o)[1]),
    "Context": (context_runner, lambda r, i, o: r.AsyncRun(i, o)),
}
# The model of the runs below (its runs take a while: 600 KiB in and out),
# groups in one run that keeps a runner busy (a fraction of a second), and
# runs queued that way: one more than a Zno's runners, so that even a
# synchronous run finds every runner busy and a run queued ahead of it.
HOLD_MODEL = "preprocess"
HOLD_GROUPS = 1000
HOLD_RUNS = 3


def hold_runners(znrt, runner, start, info, blocks):
    """Runs that keep every runner of runner busy for a while, each writing
    its own output block (the inputs are shared: they are only read)."""
    _, inputs, _ = make_io(znrt, info, blocks, 30, HOLD_MODEL)
    ids = []
    for i in range(HOLD_RUNS):
        _, _, outputs = make_io(znrt, info, blocks, 31 + i, HOLD_MODEL)
        ids.append(start(runner, inputs * HOLD_GROUPS, outputs * HOLD_GROUPS))
    return ids


def wait_until_queued(znrt, beyond, thread):
    """Waits (at most a minute) until the device counts more runs than
    beyond queued or running, or thread has ended."""
    manager = znrt.DeviceManager.GetInstance()
    deadline = time.monotonic() + 60
    while thread.is_alive() and time.monotonic() < deadline:
        if manager.GetDeviceInfo(0).task_count > beyond:
            return
        time.sleep(0.001)


def queued_run(znrt, kind, freed, seed):
    """A new runner of kind whose runners runs hold, a run queued behind
    them, and the block of that run's first output or input (freed):
    (mgr, blocks, runner, info, holders, want, outputs, run_id, mem)."""
    make, start = ASYNC_RUNNERS[kind]
    mgr = znrt.MmzMgr()
    blocks = Blocks(znrt, mgr)
    runner, info = make(znrt, HOLD_MODEL)
    holders = hold_runners(znrt, runner, start, info, blocks)
    want, inputs, outputs = make_io(znrt, info, blocks, seed, HOLD_MODEL)
    run_id = start(runner, inputs, outputs)
    address = (outputs[0][0] if freed == "output" else inputs[0][0]).DeviceMem_Const().phy_address
    mem = next(m for m in blocks.mems if m.phy_address == address)
    return mgr, blocks, runner, info, holders, want, outputs, run_id, mem


@pytest.mark.parametrize("kind", ASYNC_RUNNERS)
@pytest.mark.parametrize("freed", ["output", "input"])
@pytest.mark.parametrize("through", ["its record", "another record"])
@pytest.mark.parametrize("released_by", ["AsyncWait", "dropping the runner"])
def test_block_of_a_pending_run_is_not_freed(znrt, kind, freed, through, released_by):
    """A run queued behind busy runners reaches its blocks only when it
    starts. Until it has been waited for, MmzFree refuses each of its blocks,
    so none is handed out to another owner: the new owner's bytes stay as
    they were and the run writes its own outputs. Afterwards the block is
    freed normally."""
    mgr, blocks, runner, info, holders, want, outputs, run_id, mem = queued_run(znrt, kind, freed, 40)
    address = mem.phy_address
    record = mem if through == "its record" else copy_of(znrt, mem)
    size = mem.mem_size
    with pytest.raises(ValueError, match="MmzFree: the block at 0x%x is held by 1 run" % address):
        mgr.MmzFree(record)
    assert record.phy_address == address
    owner = mgr.MmzAlloc(0, size)
    assert owner.phy_address not in (0, address)  # the held block was not handed out
    mgr.MmzFromHost(owner, np.full(size, 0x5A, np.uint8), size)
    if released_by == "AsyncWait":
        for holder in holders:
            assert runner.AsyncWait(holder)[0] == znrt.HX_SUCCESS
        status, groups = runner.AsyncWait(run_id)
        assert status == znrt.HX_SUCCESS
        check(znrt, info, blocks, want, groups)
    else:
        del runner  # waits for every pending run
        check(znrt, info, blocks, want, outputs)
    np.testing.assert_array_equal(read_block(mgr, owner), np.full(size, 0x5A, np.uint8))
    assert mgr.MmzFree(record)
    blocks.mems.remove(mem)
    assert mgr.MmzFree(owner)
    blocks.free()


@pytest.mark.parametrize("kind", ASYNC_RUNNERS)
def test_block_of_a_queued_call_is_not_freed(znrt, kind):
    """A synchronous call queued behind busy runners holds its blocks from
    its check until it returns. Whatever the order in which the call and a
    free from another thread come, the free is refused while the call holds
    the block, or the call is refused because the block was freed first, or
    the call was over before the free: a new owner's bytes never change."""
    make, start = ASYNC_RUNNERS[kind]
    call = kind + ".Run"
    mgr = znrt.MmzMgr()
    blocks = Blocks(znrt, mgr)
    runner, info = make(znrt, HOLD_MODEL)
    holders = hold_runners(znrt, runner, start, info, blocks)
    want, inputs, outputs = make_io(znrt, info, blocks, 50, HOLD_MODEL)
    address = outputs[0][0].DeviceMem_Const().phy_address
    mem = next(m for m in blocks.mems if m.phy_address == address)
    size = mem.mem_size
    result = {}

    def run():
        try:
            result["run"] = runner.Run(inputs, outputs)
        except ValueError as e:
            result["refused"] = str(e)

    thread = Worker(run)
    thread.start()
    wait_until_queued(znrt, HOLD_RUNS, thread)
    try:
        freed = mgr.MmzFree(mem)
        assert freed
        blocks.mems.remove(mem)
    except ValueError as e:
        assert "MmzFree: the block at 0x%x is held by 1 run" % address in str(e)
        freed = False
    owner = mgr.MmzAlloc(0, size)
    mgr.MmzFromHost(owner, np.full(size, 0x5A, np.uint8), size)
    thread.join()
    for holder in holders:
        assert runner.AsyncWait(holder)[0] == znrt.HX_SUCCESS
    np.testing.assert_array_equal(read_block(mgr, owner), np.full(size, 0x5A, np.uint8))
    if "refused" in result:
        assert freed and call + ": the block at 0x%x of a tensor was freed" % address in result["refused"]
    else:
        status, groups = result["run"]
        assert status == znrt.HX_SUCCESS
        if not freed:
            check(znrt, info, blocks, want, groups)
    assert mgr.MmzFree(owner)
    blocks.free()


# How many runners each kind of runner has (a Zno's are the runtime's, a
# context of context_runner is made with one): a run queued behind the
# holders has not ended while the device counts that many runs or more.
RUNNERS = {"Zno": 2, "Context": 1}


def in_call(thread):
    """Waits until thread is inside its call into the module, then a moment
    more for the call to reach the runtime (should it not have, the two
    waits only swap their parts)."""
    deadline = time.monotonic() + 60
    while thread.is_alive() and thread.ident not in sys._current_frames() and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.01)


def until_one_ends(threads):
    """Waits (at most a minute) until one of threads has ended."""
    deadline = time.monotonic() + 60
    while all(t.is_alive() for t in threads) and time.monotonic() < deadline:
        time.sleep(0.001)


@pytest.mark.parametrize("kind", ASYNC_RUNNERS)
@pytest.mark.parametrize("freed", ["output", "input"])
@pytest.mark.parametrize("second", ["before the first", "while the first waits", "after the first returned"])
def test_second_wait_for_a_run_changes_nothing(znrt, kind, freed, second):
    """Two threads wait for the same run, queued behind busy runners. One
    wait returns the run with its outputs; the other is refused at once
    (HX_CONTEXT_RUN_ASYNC_ID_INVALID, no groups) and changes nothing: the
    run keeps its blocks, MmzFree of them is refused while it is pending,
    a new owner's bytes stay as they were and nothing crashes."""
    mgr, blocks, runner, info, holders, want, outputs, run_id, mem = queued_run(znrt, kind, freed, 70)
    address, size = mem.phy_address, mem.mem_size
    results = {}

    def wait(name):
        results[name] = runner.AsyncWait(run_id)

    threads = {name: Worker(wait, (name,)) for name in ("first", "second")}
    order = ["second", "first"] if second == "before the first" else ["first", "second"]
    threads[order[0]].start()
    if second == "after the first returned":
        threads["first"].join()
        status, groups = results["first"]
        assert status == znrt.HX_SUCCESS
        check(znrt, info, blocks, want, groups)
    else:
        in_call(threads[order[0]])
    threads[order[1]].start()
    until_one_ends([threads["second"]] if second == "after the first returned" else list(threads.values()))
    try:
        assert mgr.MmzFree(mem)
        blocks.mems.remove(mem)
        was_freed = True
    except ValueError as e:
        assert "MmzFree: the block at 0x%x is held by 1 run" % address in str(e)
        was_freed = False
    if znrt.DeviceManager.GetInstance().GetDeviceInfo(0).task_count >= RUNNERS[kind]:
        assert not was_freed, "the block of a run still pending was freed"
    if second == "after the first returned":
        assert was_freed
    owner = mgr.MmzAlloc(0, size)
    mgr.MmzFromHost(owner, np.full(size, 0x5A, np.uint8), size)
    join_all(threads.values())
    for holder in holders:
        assert runner.AsyncWait(holder)[0] == znrt.HX_SUCCESS
    refused = [name for name in threads if results[name] == (znrt.HX_CONTEXT_RUN_ASYNC_ID_INVALID, [])]
    assert len(refused) == 1, results
    if second == "after the first returned":
        assert refused == ["second"]
    status, groups = results["first" if refused == ["second"] else "second"]
    assert status == znrt.HX_SUCCESS
    if not (was_freed and freed == "output"):
        check(znrt, info, blocks, want, groups)
    np.testing.assert_array_equal(read_block(mgr, owner), np.full(size, 0x5A, np.uint8))
    # The run was returned once: every later wait is refused, its blocks free.
    assert runner.AsyncWait(run_id) == (znrt.HX_CONTEXT_RUN_ASYNC_ID_INVALID, [])
    assert mgr.MmzFree(owner)
    blocks.free()


def test_reload_ends_the_earlier_models_runs(znrt):
    """Loading a model file in place of another ends the earlier model's
    runs first: their outputs are written and their blocks free to go. The
    new model's run ids start again; a run under an id that an earlier run
    had returns its own outputs, and the earlier ids are no longer pending."""
    mgr = znrt.MmzMgr()
    blocks = Blocks(znrt, mgr)
    zno, info = zno_runner(znrt, HOLD_MODEL)
    start = ASYNC_RUNNERS["Zno"][1]
    holders = hold_runners(znrt, zno, start, info, blocks)
    want, inputs, outputs = make_io(znrt, info, blocks, 80, HOLD_MODEL)
    earlier = holders + [start(zno, inputs, outputs)]
    assert zno.LoadZnoModel(str(sample_model(HOLD_MODEL)), 0, "", 0) == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, outputs)
    address = outputs[0][0].DeviceMem_Const().phy_address
    mem = next(m for m in blocks.mems if m.phy_address == address)
    assert mgr.MmzFree(mem)
    blocks.mems.remove(mem)
    want, inputs, outputs = make_io(znrt, info, blocks, 81, HOLD_MODEL)
    run_id = start(zno, inputs, outputs)
    assert run_id in earlier
    status, groups = zno.AsyncWait(run_id)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)
    for old in earlier:
        assert zno.AsyncWait(old) == (znrt.HX_CONTEXT_RUN_ASYNC_ID_INVALID, [])
    blocks.free()


def test_blocks_of_a_run_not_queued_are_not_held(znrt):
    """A model-file object without a model queues nothing: the blocks of the
    refused asynchronous run are free to go at once."""
    blocks = Blocks(znrt, znrt.MmzMgr())
    _, info = zno_runner(znrt)
    _, inputs, outputs = make_io(znrt, info, blocks, 60)
    assert znrt.Zno().AsyncRun(inputs, outputs)[0] == znrt.HX_ZNO_OBJECT_IS_EMPTY
    blocks.free()


def test_refused_async_runs_leave_nothing_behind(znrt):
    """AsyncRun calls that the runtime refuses at once (no model loaded)
    return its status and id 0, and leave neither a record nor a hold
    behind: a wait for id 0 finds no run of the module's (the runtime's own
    answer, no groups), the blocks are free to go, and a model loaded
    afterwards runs and is waited for as usual."""
    mgr = znrt.MmzMgr()
    blocks = Blocks(znrt, mgr)
    _, info = zno_runner(znrt)
    want, inputs, outputs = make_io(znrt, info, blocks, 61)
    zno = znrt.Zno()
    for _ in range(100):
        assert zno.AsyncRun(inputs, outputs) == (znrt.HX_ZNO_OBJECT_IS_EMPTY, 0)
    assert zno.AsyncWait(0) == (znrt.HX_ZNO_OBJECT_IS_EMPTY, [])
    assert zno.LoadZnoModel(str(sample_model(MODEL)), 0, "", 0) == znrt.HX_SUCCESS
    status, run_id = zno.AsyncRun(inputs, outputs)
    assert status == znrt.HX_SUCCESS and run_id != 0
    assert zno.AsyncWait(0) == (znrt.HX_CONTEXT_RUN_ASYNC_ID_INVALID, [])
    status, groups = zno.AsyncWait(run_id)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)
    blocks.free()


def loaded_model(znrt, graph=None, name=MODEL):
    graph = graph or znrt.Graph()
    assert graph.ParserZnoConfig(str(sample_model(name)), "", 0) == znrt.HX_SUCCESS
    return graph, graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)


# Every use of a model object, with what it is called.
MODEL_USES = {
    "Init": lambda z, g, m: m.Init(True),
    "GetIOInfo": lambda z, g, m: m.GetIOInfo(),
    "GetDeviceId": lambda z, g, m: m.GetDeviceId(),
    "Model.GetDeviceId": lambda z, g, m: z.Model.GetDeviceId(m),
    "Context": lambda z, g, m: z.Context(m, 1, False, None),
    "ReleaseModel again": lambda z, g, m: g.ReleaseModel(m),
    "ReleaseModel by another graph": lambda z, g, m: z.Graph().ReleaseModel(m),
}


@pytest.mark.parametrize("use", MODEL_USES)
@pytest.mark.parametrize("releaser", ["own graph", "another graph"])
def test_released_model_refuses_every_use(znrt, use, releaser):
    graph, model = loaded_model(znrt)
    assert model.Init(True) and model.GetDeviceId() == 0
    by = graph if releaser == "own graph" else znrt.Graph()
    assert by.ReleaseModel(model) == znrt.HX_SUCCESS
    # A model loaded afterwards (possibly where the released one lived) is a
    # new object and leaves the released one refused.
    _, again = loaded_model(znrt, graph)
    assert again is not model and again.GetIOInfo().input_names == ["a", "b"]
    with pytest.raises(ValueError, match="released by Graph.ReleaseModel"):
        MODEL_USES[use](znrt, graph, model)
    assert isinstance(model, znrt.ModelImpl)
    assert graph.ReleaseModel(again) == znrt.HX_SUCCESS


def test_model_lifetimes_around_release(znrt, blocks):
    """A context made before the release keeps its own share of the model
    and runs on; a model outlives the graph that loaded it; models that the
    runtime did not load get the runtime's status, not an exception."""
    graph, model = loaded_model(znrt)
    context = znrt.Context(model, 1, False, None)
    info = model.GetIOInfo()
    del graph
    assert model.GetDeviceId() == 0
    assert znrt.Graph().ReleaseModel(model) == znrt.HX_SUCCESS
    want, inputs, outputs = make_io(znrt, info, blocks, 21)
    status, groups = context.Run(inputs, outputs)
    assert status == znrt.HX_SUCCESS
    check(znrt, info, blocks, want, groups)
    del context

    class Mine(znrt.Model):
        def GetDeviceId(self):
            return 0

    graph = znrt.Graph()
    assert graph.ReleaseModel(Mine()) == znrt.HX_MODEL_RELEASE_ERROR
    assert graph.ReleaseModel(None) == znrt.HX_MODEL_IS_EMPTY


def test_release_while_contexts_run(znrt, blocks):
    """Releasing a model while other threads run contexts made on it: the
    runs stay correct, the model object is refused from then on."""
    graph, model = loaded_model(znrt)
    info = model.GetIOInfo()
    work = [(znrt.Context(model, 2, False, None), [make_io(znrt, info, blocks, 400 + 10 * t + i) for i in range(6)])
            for t in range(2)]
    started = threading.Barrier(len(work) + 1, timeout=60)

    def worker(context, runs):
        started.wait()
        for want, inputs, outputs in runs:
            status, groups = context.Run(inputs, outputs)
            assert status == znrt.HX_SUCCESS
            check(znrt, info, blocks, want, groups)

    threads = [Worker(worker, w) for w in work]
    for t in threads:
        t.start()
    started.wait()
    try:
        assert graph.ReleaseModel(model) == znrt.HX_SUCCESS
        with pytest.raises(ValueError):
            model.GetIOInfo()
    finally:
        join_all(threads)


EXIT_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    import _pyznrt as z

    path, mode = sys.argv[1], sys.argv[2]
    mgr = z.MmzMgr()

    def tensor(array):
        mem = mgr.MmzAlloc(0, array.nbytes)
        mgr.MmzFromHost(mem, array, array.nbytes)
        return z.Tensor(mem, list(array.shape), z.HX_Float32)

    def groups(n):
        return [[tensor(np.full((2, 3), float(i), np.float32)) for i in range(n)]]

    if mode == "zno":
        zno = z.Zno()
        assert zno.LoadZnoModel(path, 0, "", 0) == z.HX_SUCCESS
        for _ in range(8):
            zno.AsyncRun(groups(2), groups(1))
        keep = [zno]
        keep.append(keep)  # a cycle: only the exit hook can wait for these runs
    else:
        graph = z.Graph()
        assert graph.ParserZnoConfig(path, "", 0) == z.HX_SUCCESS
        model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
        context = z.Context(model, 2, False, None)
        for _ in range(8):
            context.AsyncRun(groups(2), groups(1))
    print("started", flush=True)
""")


@pytest.mark.parametrize("mode", ["zno", "context"])
def test_interpreter_exit_with_runs_pending(znrt, tmp_path, mode):
    script = tmp_path / "exit_pending.py"
    script.write_text(EXIT_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(sample_model(MODEL)), mode],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "started" in done.stdout
    assert "Sanitizer" not in done.stderr


WAITING_SCRIPT = textwrap.dedent("""
    import sys
    import threading
    import time
    import numpy as np
    import _pyznrt as z

    kind, path, groups, runs, ending = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    mgr = z.MmzMgr()

    def tensor(shape, dtype):
        size = max(int(np.prod(shape)) * z.GetDataTypeSize(dtype), 1)
        mem = mgr.MmzAlloc(0, size)
        mgr.MmzFromHost(mem, np.zeros(size, np.uint8), size)
        return z.Tensor(mem, list(shape), dtype)

    if kind == "Zno":
        runner = z.Zno()
        assert runner.LoadZnoModel(path, 0, "", 0) == z.HX_SUCCESS
        info = runner.GetModelInfo()
        start = lambda i, o: runner.AsyncRun(i, o)[1]
    else:
        graph = z.Graph()
        assert graph.ParserZnoConfig(path, "", 0) == z.HX_SUCCESS
        model = graph.LoadModel(graph.GetModelInfo("main_graph"), 0, False, None)
        info = model.GetIOInfo()
        runner = z.Context(model, 1, False, None)
        start = runner.AsyncRun
    inputs = [[tensor(s, t) for s, t in zip(info.input_shapes, info.input_types)]]

    def outputs():
        return [[tensor(s, t) for s, t in zip(info.output_shapes, info.output_types)]]

    # Runs that keep every runner busy, and one queued behind them.
    ids = [start(inputs * groups, outputs() * groups) for _ in range(runs)] + [start(inputs, outputs())]

    def wait(run):
        runner.AsyncWait(run)
        while True:  # back into the module again and again, answered at once
            runner.AsyncWait(run)
            time.sleep(0.001)

    threads = [threading.Thread(target=wait, args=(run,), daemon=True) for run in ids]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    while any(t.ident not in sys._current_frames() for t in threads) and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.01)  # into their waits
    print("waiting", flush=True)
    if ending.startswith("sys.exit"):
        sys.exit(int(ending[len("sys.exit("):-1]))
    if ending == "an uncaught exception":
        raise RuntimeError("the script ends here")
""")

# How a script ends, and the status its process ends with.
ENDINGS = {"sys.exit(0)": 0, "sys.exit(3)": 3, "the end of the script": 0, "an uncaught exception": 1}


@pytest.mark.parametrize("kind", ASYNC_RUNNERS)
@pytest.mark.parametrize("ending", ENDINGS)
def test_interpreter_exit_while_threads_wait(znrt, tmp_path, kind, ending):
    """The interpreter ends while daemon threads wait in AsyncWait for runs
    queued behind busy runners (and come back into the module once those
    have returned). The exit hook waits the runs out; a thread that would
    take the interpreter lock again after that stops instead of being ended
    in the middle of a call, so the process ends with the program's own
    status and no abort."""
    script = tmp_path / "exit_waiting.py"
    script.write_text(WAITING_SCRIPT)
    done = subprocess.run([sys.executable, str(script), kind, str(sample_model(HOLD_MODEL)), str(HOLD_GROUPS),
                           str(RUNNERS[kind] + 1), ending],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert "waiting" in done.stdout, done.stderr[-4000:]
    assert done.returncode == ENDINGS[ending], (done.returncode, done.stderr[-4000:])
    assert "terminate called" not in done.stderr
    assert "Exception in thread" not in done.stderr, done.stderr[-4000:]
    assert "Sanitizer" not in done.stderr, done.stderr[-4000:]
    if ending == "an uncaught exception":
        assert "RuntimeError: the script ends here" in done.stderr


# The start of the scripts below: tensors of ones in new blocks of device 0.
SCRIPT_HEAD = textwrap.dedent("""
    import os
    import sys
    import threading
    import time
    import numpy as np
    import _pyznrt as z

    mgr = z.MmzMgr()

    def tensor(shape):
        array = np.ones(shape, np.float32)
        mem = mgr.MmzAlloc(0, array.nbytes)
        mgr.MmzFromHost(mem, array, array.nbytes)
        return z.Tensor(mem, list(shape), z.HX_Float32)
""")

UTILISATION_SCRIPT = SCRIPT_HEAD + textwrap.dedent("""
    add, copy = sys.argv[1], sys.argv[2]
    device = z.GetDevice(0)

    zno = z.Zno()
    assert zno.LoadZnoModel(add, 0, "", 0) == z.HX_SUCCESS
    assert zno.Run([[tensor((2, 3)), tensor((2, 3))]], [[tensor((2, 3))]])[0] == z.HX_SUCCESS
    info = z.DeviceManager.GetInstance().GetDeviceInfo(0)
    print("add", *device.UtilizationRate(), info.ce_rate, info.ppe_rate, flush=True)

    zno = z.Zno()
    assert zno.LoadZnoModel(copy, 0, "", 0) == z.HX_SUCCESS
    inputs, outputs = [[tensor((4, 8))]], [[tensor((6, 8)), tensor((4, 4))]]
    deadline = time.monotonic() + 120
    rates = (0.0, 0.0)
    while time.monotonic() < deadline:
        for _ in range(50):
            assert zno.Run(inputs, outputs)[0] == z.HX_SUCCESS
        rates = device.UtilizationRate()
        if rates[0] > 0 and rates[1] > 0 and rates[0] != rates[1]:
            break
    info = z.DeviceManager.GetInstance().GetDeviceInfo(0)
    print("copy", *rates, info.ce_rate, info.ppe_rate, flush=True)
""")


def test_device_utilisation_is_each_engines_own(tmp_path):
    # In a process of its own on an emulated die of its own, whose engines
    # no earlier test has started (a die's engines serve one process): the
    # add sample runs on the CPU and shows none; the copy sample copies on
    # both engines, and each engine's figure appears once the local runtime
    # service's sampler has measured a period (2 s).
    script = tmp_path / "utilisation.py"
    script.write_text(UTILISATION_SCRIPT)
    (tmp_path / "emu").mkdir()
    env = dict(os.environ, ZN_EMU_ROOT=str(tmp_path / "emu"))
    done = subprocess.run([sys.executable, str(script), str(sample_model("add")), str(sample_model("copy"))],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    # The local runtime service prints its own lines as it starts the engines.
    figures = {words[0]: [float(w) for w in words[1:]] for words in map(str.split, done.stdout.splitlines())
               if words and words[0] in ("add", "copy")}
    assert figures["add"] == [0, 0, 0, 0], done.stdout
    te, ve, ce_rate, ppe_rate = figures["copy"]
    assert 0 < te < 1 and 0 < ve < 1 and te != ve, done.stdout
    assert ce_rate > 0 and ppe_rate > 0, done.stdout  # the device manager's record reads the same figures


ENVIRONMENT_SCRIPT = SCRIPT_HEAD + textwrap.dedent("""
    copy, shm = sys.argv[1], sys.argv[2]

    zno = z.Zno()
    assert zno.LoadZnoModel(copy, 0, "", 0) == z.HX_SUCCESS
    inputs, outputs = [[tensor((4, 8))]], [[tensor((6, 8)), tensor((4, 4))]]
    assert zno.Run(inputs, outputs)[0] == z.HX_SUCCESS

    stop = threading.Event()
    statuses = []
    failures = []  # what ended the runs' thread early: raised by the main thread

    def runs():
        try:
            while not stop.is_set():
                statuses.append(zno.Run(inputs, outputs)[0])
        except BaseException as e:
            failures.append(e)

    def records():
        out = []
        for name in ("util_te0", "util_ve0"):
            with open(os.path.join(shm, name), "rb") as f:
                out.append(f.read()[:80])
        return out

    deadline = time.monotonic() + 240
    while not all(os.path.exists(os.path.join(shm, n)) for n in ("util_te0", "util_ve0")):
        assert time.monotonic() < deadline, "no utilisation file written"
        time.sleep(0.1)
    runner = threading.Thread(target=runs)
    runner.start()
    try:
        # Variables added one after another make the environment array grow
        # (and move); deleting them moves the entries after them down.
        last, rewrites, changes = records(), [0, 0], 0
        while (changes < 5000 or min(rewrites) < 2) and time.monotonic() < deadline and not failures:
            for i in range(32):
                os.environ["ZN_TEST_CHURN_%d" % i] = str(changes)
            for i in range(32):
                del os.environ["ZN_TEST_CHURN_%d" % i]
            changes += 64
            now = records()
            rewrites = [n + (a != b) for n, a, b in zip(rewrites, last, now)]
            last = now
    finally:
        stop.set()
        runner.join(60)
    assert not runner.is_alive(), "the runs did not stop"
    if failures:
        raise failures[0]
    print("changes", changes, "rewrites", *rewrites, "runs", len(statuses),
          "failed", sum(s != z.HX_SUCCESS for s in statuses), flush=True)
""")


def test_environment_changes_while_engines_sample(tmp_path):
    # While a model with hardware layers runs, Python code adds and deletes
    # variables thousands of times, over at least two periods of every
    # utilisation sampler: the engines' threads (firmware, samplers, the
    # runtime's pools) never read the environment, so no run fails and, in a
    # sanitizer build, nothing is reported. In a process of its own so that
    # a report is this test's.
    script = tmp_path / "environment.py"
    script.write_text(ENVIRONMENT_SCRIPT)
    (tmp_path / "emu").mkdir()
    env = dict(os.environ, ZN_EMU_ROOT=str(tmp_path / "emu"))
    done = subprocess.run([sys.executable, str(script), str(sample_model("copy")), str(tmp_path / "emu/dev/shm")],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    assert "Sanitizer" not in done.stderr, done.stderr
    words = next(line.split() for line in done.stdout.splitlines() if line.startswith("changes "))
    changes, te_rewrites, ve_rewrites, runs, failed = (int(words[i]) for i in (1, 3, 4, 6, 8))
    assert changes >= 5000 and te_rewrites >= 2 and ve_rewrites >= 2, done.stdout
    assert runs > 0 and failed == 0, done.stdout
