"""The bound names of _pyznrt that need no model run: enums, records, their
texts, tensors, argument checking, devices and Python subclasses."""
import pickle
import re

import numpy as np
import pytest


# ---- Module and enums ----------------------------------------------------------

CLASSES = ["HX_ErrorCode", "HX_DataType", "znmem_resource_struct", "HX_DeviceMem", "FuncEntryDataStruct",
           "ZnoConfigInfo", "ModelInfo", "DynamicLibInfo", "ZnoInfo", "ModelIOInfo", "Tensor", "Zno", "Device",
           "DeviceImpl", "DeviceManager", "MmzMgr", "Graph", "Context", "Model", "ModelImpl"]
FUNCTIONS = ["GetDataTypeSize", "ComputeMemsize", "GetDevice", "GetDeviceCount"]


def test_module_names_and_exported_members(znrt):
    names = set(dir(znrt))
    assert set(CLASSES + FUNCTIONS) <= names
    for enum in (znrt.HX_ErrorCode, znrt.HX_DataType):
        assert set(enum.__members__) <= names
    for name in CLASSES:
        assert getattr(znrt, name).__module__ == "_pyznrt"


def runtime_codes():
    """Name and value of every enumerator of the runtime's status enum, read
    from its header."""
    from conftest import SOURCE_DIR
    header = SOURCE_DIR / "src/runtime/runtime_common/include/common/hx_error_code.h"
    codes = dict((n, int(v)) for n, v in re.findall(r"^\s*(HX_\w+) = (\d+),", header.read_text(), re.M))
    assert len(codes) > 100
    return codes


def test_error_code_members(znrt):
    """Every code the runtime has is a member under its own name, in the
    logger table's order: the first members come as registered, not by value."""
    members = znrt.HX_ErrorCode.__members__
    assert {name: m.value for name, m in members.items()} == runtime_codes()
    assert list(members)[:3] == ["HX_UNKNOWN_ERROR", "HX_SUCCESS", "HX_INPUT_PARAMS_IS_EMPTY"]
    for name in ("HX_SUBGRAPH_CODITION_IS_NULL", "HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR",
                 "HX_SUBGRAPH_CODITION_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY"):
        assert name in members
    assert znrt.HX_ErrorCode(1044000).name == "HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR"
    assert str(znrt.HX_ErrorCode(1041081)) == "HX_ErrorCode.HX_GET_CONST_DATA_ERROR"
    assert znrt.HX_ZNO_DECRYPT_ERROR is znrt.HX_ErrorCode.HX_ZNO_DECRYPT_ERROR
    assert znrt.HX_ErrorCode(1042000).name == "???"  # category 2 has no codes


@pytest.mark.parametrize("name,value", [
    ("HX_SUCCESS", 1040000), ("HX_UNKNOWN_ERROR", 1044022), ("HX_CONTEXT_RUN_ASYNC_ID_INVALID", 1044020),
    ("HX_MODEL_PATH_IS_EMPTY", 1044010), ("HX_INFER_HW_ENGINE_RUN_TIMEOUT", 1041064),
    ("HX_INFER_TASK_IS_EMPTY", 1043032), ("HX_SUBGRAPH_CODITION_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY", 1041076),
])
def test_error_code_values(znrt, name, value):
    assert int(getattr(znrt.HX_ErrorCode, name)) == value


def test_enum_behaviour(znrt):
    assert znrt.HX_SUCCESS is znrt.HX_ErrorCode.HX_SUCCESS
    assert znrt.HX_ErrorCode.HX_SUCCESS == 1040000
    assert znrt.HX_ErrorCode.HX_SUCCESS != None  # noqa: E711 (the comparison itself is under test)
    assert int(znrt.HX_DataType.HX_Float32) == 11
    assert repr(znrt.HX_Float16) == "<HX_DataType.HX_Float16: 10>"
    assert str(znrt.HX_Float16) == "HX_DataType.HX_Float16"
    assert znrt.HX_ErrorCode(1040000) is not None and znrt.HX_ErrorCode(1040000) == znrt.HX_SUCCESS
    assert [m.value for m in znrt.HX_DataType.__members__.values()] == list(range(15))
    assert pickle.loads(pickle.dumps(znrt.HX_Int8)) == znrt.HX_Int8
    assert [0, 1, 2][znrt.HX_Int8] == 2  # __index__


@pytest.mark.parametrize("make", [
    lambda z: z.HX_ErrorCode(2 ** 31),
    lambda z: z.HX_ErrorCode(1.5),
    lambda z: z.HX_DataType(1.0),
    lambda z: z.HX_DataType(-1),
    lambda z: z.HX_DataType(2 ** 32),
])
def test_enum_constructor_refuses(znrt, make):
    with pytest.raises(TypeError):
        make(znrt)


@pytest.mark.parametrize("value", [2 ** 31, 2 ** 32 - 1, 15])
def test_data_type_is_unsigned_32_bit(znrt, value):
    """Values without a member keep their unsigned value through every place
    that carries an element type: enum, tensors, records, pickling."""
    dtype = znrt.HX_DataType(value)
    assert dtype.value == int(dtype) == value and dtype.name == "???"
    assert pickle.loads(pickle.dumps(dtype)) == value
    t = znrt.Tensor(znrt.HX_DeviceMem(), [2], dtype)
    assert t.Dtype() == value and t.Dtype().value == value and t.ElemSize() == 0
    io = znrt.ModelIOInfo()
    io.input_types = [dtype, znrt.HX_Int8]
    assert io.input_types == [value, znrt.HX_Int8]
    assert "< ModelIOInfo.input_types: '%d'>" % value in repr(io)
    assert znrt.GetDataTypeSize(dtype) == 0 and znrt.ComputeMemsize([3], dtype) == 0


# ---- Records and their texts -----------------------------------------------------

ZERO_MEM = ("< HX_DeviceMem.dev_id: '0'>, < HX_DeviceMem.phy_address: '0'>, "
            "< HX_DeviceMem.vir_address: '0'>, < HX_DeviceMem.mem_size: '0'>")


def test_device_mem_record(znrt):
    mem = znrt.HX_DeviceMem()
    assert repr(mem) == ZERO_MEM
    mem.dev_id = -1
    assert repr(mem).startswith("< HX_DeviceMem.dev_id: '-1'>")
    mem.phy_address = 2 ** 64 - 1
    mem.vir_address = 4096
    assert "< HX_DeviceMem.phy_address: '18446744073709551615'>" in repr(mem)
    assert "< HX_DeviceMem.vir_address: '4096'>" in repr(mem)
    with pytest.raises(TypeError):
        mem.phy_address = -1
    assert mem.phy_address == 2 ** 64 - 1
    # resource is a view into the record; assigning a new one resets it.
    view = mem.resource
    view.sysdma1_fd = 7
    assert mem.resource.sysdma1_fd == 7
    mem.resource = znrt.znmem_resource_struct()
    assert (mem.resource.mm_fd, mem.resource.sysdma0_fd, mem.resource.sysdma1_fd) == (0, 0, 0)
    with pytest.raises(TypeError):
        mem.resource.mm_fd = 2 ** 31
    with pytest.raises(AttributeError):
        mem.extra = 1  # no instance dictionary


def test_info_record_texts(znrt):
    assert repr(znrt.FuncEntryDataStruct()) == \
        "< FuncEntryDataStruct.func_key: ''>, < FuncEntryDataStruct.func_symbol: ''>"
    info = znrt.ModelInfo()
    info.model_name, info.model_md5, info.model_path = "a", "b", "c"
    info.mem_pool_size, info.const_data_size = 10, 20
    assert repr(info) == ("< ModelInfo.model_name: 'a'>, < ModelInfo.model_md5: 'b'>, < ModelInfo.model_path: 'c'>, "
                          "< ModelInfo.mem_pool_size: '10'>, < ModelInfo.const_data_size: '20'>")
    with pytest.raises(TypeError):
        info.mem_pool_size = -1

    io = znrt.ModelIOInfo()
    io.input_names, io.output_names = ["x", "y"], ["z"]
    io.input_types, io.output_types = [znrt.HX_Float32, znrt.HX_Int8], [znrt.HX_Float16]
    io.input_shapes, io.output_shapes = [[1, 3, 2, 2], [5]], [[1, 1000]]
    io.input_bytes, io.output_bytes = [48, 5], [2000]
    assert repr(io) == ("< ModelIOInfo.input_names: 'x'>, < ModelIOInfo.output_names: 'z'>, "
                        "< ModelIOInfo.input_types: '11'>, < ModelIOInfo.input_shapes: '1'>, "
                        "< ModelIOInfo.input_bytes: '48'>, < ModelIOInfo.output_types: '10'>, "
                        "< ModelIOInfo.output_shapes: '1'>, < ModelIOInfo.output_bytes: '2000'>")


def test_model_io_info_text_of_empty_lists(znrt):
    empty = ("< ModelIOInfo.input_names: ''>, < ModelIOInfo.output_names: ''>, < ModelIOInfo.input_types: ''>, "
             "< ModelIOInfo.input_shapes: ''>, < ModelIOInfo.input_bytes: ''>, < ModelIOInfo.output_types: ''>, "
             "< ModelIOInfo.output_shapes: ''>, < ModelIOInfo.output_bytes: ''>")
    assert repr(znrt.ModelIOInfo()) == empty
    io = znrt.ModelIOInfo()
    io.input_shapes = [[]]  # a scalar first input: no first dimension to show
    assert "< ModelIOInfo.input_shapes: ''>" in repr(io)


def test_list_and_map_fields(znrt):
    io = znrt.ModelIOInfo()
    io.input_names = ("a", "b")
    first, second = io.input_names, io.input_names
    assert first == second == ["a", "b"] and first is not second
    first.append("c")
    assert io.input_names == ["a", "b"]
    with pytest.raises(TypeError):
        io.input_types = [1, 2]
    with pytest.raises(TypeError):
        io.input_names = "ab"

    cfg = znrt.ZnoConfigInfo()
    entry = znrt.FuncEntryDataStruct()
    entry.func_key = "run"
    cfg.entry_points = (entry,)
    assert [e.func_key for e in cfg.entry_points] == ["run"]
    with pytest.raises(TypeError):
        cfg.entry_points = [znrt.ModelInfo()]
    assert [e.func_key for e in cfg.entry_points] == ["run"]

    zinfo = znrt.ZnoInfo()
    zinfo.model_map = {"b": znrt.ModelInfo(), "a": znrt.ModelInfo()}
    models = zinfo.model_map
    assert list(models) == ["a", "b"]
    models["a"].mem_pool_size = 99  # a view of the stored record
    models["c"] = znrt.ModelInfo()  # the returned dict is a new container
    assert zinfo.model_map["a"].mem_pool_size == 99 and list(zinfo.model_map) == ["a", "b"]
    with pytest.raises(TypeError):
        zinfo.model_map = [1]
    with pytest.raises(TypeError):
        znrt.DynamicLibInfo()


# ---- Tensor ------------------------------------------------------------------------

def test_tensor(znrt):
    mem = znrt.HX_DeviceMem()
    mem.dev_id, mem.phy_address, mem.mem_size = 1, 4096, 64
    t = znrt.Tensor(mem, (1, 4, 2, 2), znrt.HX_Float32)
    assert repr(t) == "< Tensor.dev_id: '1'>, < Tensor.phy_address: '4096'>, < Tensor.mem_size: '64'>"
    assert t.Shape() == [1, 4, 2, 2] and t.Dtype() == znrt.HX_Float32
    t.Shape().append(5)
    t.DeviceMem_Mutable().dev_id = 0
    t.DeviceMem_Const().mem_size = 1
    assert t.Shape() == [1, 4, 2, 2]
    assert (t.DeviceMem_Const().dev_id, t.DeviceMem_Const().mem_size) == (1, 64)
    copy = znrt.Tensor(t)
    assert copy is not t and repr(copy) == repr(t) and copy.Shape() == t.Shape()
    znrt.Tensor()  # an empty tensor is constructible
    # Python's own record is not tied to the tensor: changing it afterwards
    # leaves the tensor as it was made.
    mem.phy_address = 8192
    assert t.DeviceMem_Const().phy_address == 4096


@pytest.mark.parametrize("call", [
    lambda z, m: z.Tensor(m, [1, 3], 11),                      # int for an enum
    lambda z, m: z.Tensor(m, "abc", z.HX_Float32),             # str as a shape
    lambda z, m: z.Tensor(m, [1.5], z.HX_Float32),             # float dimension
    lambda z, m: z.Tensor(m, [1]),                             # no matching arity
    lambda z, m: z.GetDataTypeSize(11),
    lambda z, m: z.GetDataTypeSize(dtype=z.HX_Float32),        # no argument has a name
    lambda z, m: z.ComputeMemsize([1, 2], 11),
    lambda z, m: z.ComputeMemsize(shape=[1], dtype=z.HX_Float32),
    lambda z, m: z.GetDevice(2 ** 31),
    lambda z, m: z.GetDevice("0"),
    lambda z, m: z.MmzMgr.MmzAlloc(z.MmzMgr(), 0, -1),
    lambda z, m: z.MmzMgr().MmzFromHost(m, [1, 2, 3], 3),      # only numpy arrays
    lambda z, m: z.MmzMgr().MmzToHost(m, b"abc", 3),
    lambda z, m: z.MmzMgr().MmzFree(None),
    lambda z, m: z.Zno().LoadZnoModel([1, 2, 3], 3, 0, "", 0),  # a list is no array
    lambda z, m: z.Zno().LoadZnoModel("x.zno", 0, "", -1),
    lambda z, m: z.Zno().AsyncWait(-1),
    lambda z, m: z.Graph().ParserZnoConfig("x.zno", 256, 0),   # a key is one byte
    lambda z, m: z.Graph().ParserZnoConfig(b"\x00" * 4, 4, 0, 0),  # bytes are no capsule
    lambda z, m: z.Graph().LoadModel(z.ModelIOInfo(), 0, False, None),
    lambda z, m: z.Context(None, -1, False, None),
    lambda z, m: z.Context(None, 1, False, None).AsyncWait(-1),
    lambda z, m: z.Context(None, 1, False, None).Run([[1]], []),
    lambda z, m: z.Device().MemInfo(-1, 0),
])
def test_type_errors(znrt, call):
    with pytest.raises(TypeError):
        call(znrt, znrt.HX_DeviceMem())


def test_keyword_arguments_refused_everywhere(znrt):
    with pytest.raises(TypeError):
        znrt.Graph().ParserZnoConfig(path="x", text="", number=0)
    with pytest.raises(TypeError):
        znrt.ModelInfo(model_name="a")
    with pytest.raises(TypeError):
        znrt.MmzMgr().MmzAlloc(dev_id=0, bytes=16)


# ---- Devices and Python subclasses -------------------------------------------------

def test_devices(znrt):
    ids = znrt.GetDeviceCount()
    assert isinstance(ids, list) and all(isinstance(i, int) for i in ids)
    for dev_id in ids:
        device = znrt.GetDevice(dev_id)
        assert isinstance(device, znrt.DeviceImpl)
        assert device.DevId() == dev_id
        total, free = device.MemInfo(0, 0)
        assert total >= free >= 0
        rates = device.UtilizationRate()
        assert isinstance(rates, tuple) and len(rates) == 2
        assert device.TaskCount() >= 0
        assert znrt.DeviceManager.GetInstance().CheckDeviceId(dev_id)
        info = znrt.DeviceManager.GetInstance().GetDeviceInfo(dev_id)
        if info is not None:
            assert info.dev_id == dev_id
    unknown = max(ids, default=-1) + 100
    assert znrt.GetDevice(unknown) is None
    assert znrt.DeviceManager.GetInstance().CheckDeviceId(unknown) is False
    assert znrt.DeviceManager.GetInstance().GetDeviceInfo(unknown) is None
    with pytest.raises(TypeError):
        znrt.DeviceManager()


def test_python_device(znrt):
    class Rates(znrt.Device):
        def __init__(self, rates):
            super().__init__()
            self.rates = rates

        def UtilizationRate(self):
            return self.rates

        def MemInfo(self, total, free):
            return (total + 100, free + 40)

    # Calls through the bound base-class methods go through the native
    # virtual call and back into the Python override, as a runtime call does.
    assert znrt.Device.UtilizationRate(Rates((0.5, 1))) == (0.5, 1.0)
    with pytest.raises(RuntimeError):  # the binding library's cast error
        znrt.Device.UtilizationRate(Rates([0.1, 0.2, 0.3]))
    assert znrt.Device.MemInfo(Rates(None), 1, 2) == (101, 42)
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "Device::DevId"'):
        znrt.Device().DevId()

    class Silent(znrt.Device):
        def MemInfo(self, total, free):
            return None

    assert znrt.Device.MemInfo(Silent(), 5, 6) == (5, 6)


def test_python_model(znrt):
    class OnlyDevice(znrt.Model):
        def GetDeviceId(self):
            return 3

    model = OnlyDevice()
    assert znrt.Model.GetDeviceId(model) == 3
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "Model::Init"'):
        model.Init(True)
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "Model::GetDeviceId"'):
        znrt.Model().GetDeviceId()

    class WithInfo(znrt.Model):
        def __init__(self):
            super().__init__()
            self.info = znrt.ModelIOInfo()
            self.info.input_names = ["in"]

        def GetIOInfo(self):
            return self.info  # kept alive by the instance

    assert znrt.Model.GetIOInfo(WithInfo()).input_names == ["in"]

    class BadInfo(znrt.Model):
        def GetIOInfo(self):
            return [1]

    with pytest.raises(RuntimeError):
        znrt.Model.GetIOInfo(BadInfo())


def test_graph_without_model_file(znrt, tmp_path):
    graph = znrt.Graph()
    missing = str(tmp_path / "missing.zno")
    assert graph.ParserZnoConfig(missing, "", 0) != znrt.HX_SUCCESS
    assert graph.ParserZnoConfig(missing.encode(), 0, 0) != znrt.HX_SUCCESS  # bytes path, key overload
    assert graph.ParserZnoConfig(None, 0, 0, 0) != znrt.HX_SUCCESS
    assert graph.LoadModel(znrt.ModelInfo(), 0, False, None) is None
    zno = znrt.Zno()
    assert zno.LoadZnoModel(missing, 0, "", 0) != znrt.HX_SUCCESS
    assert zno.LoadZnoModel(missing.encode(), 0, "", 0) != znrt.HX_SUCCESS
    assert repr(zno.GetModelInfo()) == repr(znrt.ModelIOInfo())  # nothing loaded: an empty record
    config = zno.GetZnoConfigInfo()
    config.dev_id = 5
    assert zno.GetZnoConfigInfo() is not config and zno.GetZnoConfigInfo().dev_id != 5


def test_zno_array_overload_checks_size_and_layout(znrt):
    zno = znrt.Zno()
    data = np.zeros(64, dtype=np.uint8)
    with pytest.raises(ValueError):
        zno.LoadZnoModel(data, 65, 0, "", 0)
    with pytest.raises(ValueError):
        zno.LoadZnoModel(np.zeros((8, 8), dtype=np.uint8)[:, ::2], 16, 0, "", 0)
    assert zno.LoadZnoModel(data, 64, 0, "", 0) != znrt.HX_SUCCESS  # zero bytes are no model file


def test_context_wait_on_unknown_id(znrt):
    context = znrt.Context(None, 1, False, None)
    status, groups = context.AsyncWait(12345)
    assert status == znrt.HX_CONTEXT_RUN_ASYNC_ID_INVALID and groups == []
