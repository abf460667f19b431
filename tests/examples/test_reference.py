"""The numpy reference of the sample models: the die's element rules, the
constants as the model file holds them, and the raw input/output files."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

SOURCE = os.environ.get("ZN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")
sys.path.insert(0, EXAMPLES)
import zno_reference as ref  # noqa: E402


def one_layer(op, dtype, a, b):
    desc = {
        "inputs": [{"name": "a", "dtype": dtype, "shape": list(np.shape(a))},
                   {"name": "b", "dtype": dtype, "shape": list(np.shape(b))}],
        "layers": [{"op": op, "inputs": ["a", "b"], "outputs": ["y"]}],
        "outputs": ["y"],
    }
    t = ref.DTYPES[dtype]
    return ref.run(desc, {"a": np.array(a, dtype=t), "b": np.array(b, dtype=t)})["y"]


# (op, dtype, a, b, expected): the die's arithmetic where numpy differs.
RULES = [
    ("Add", "int8", [127], [1], [-128]),
    ("RealDiv", "int8", [-7, 7, -128, 5], [2, 0, -1, -3], [-3, 0, -128, -1]),
    ("RealDiv", "uint8", [200], [0], [0]),
    ("RealMod", "int32", [-7, 7, -2147483648], [2, 0, -1], [-1, 0, 0]),
    ("TruncDiv", "float32", [7.0, float("nan"), -1.0], [2.0, 1.0, 4.0], [3.0, 0.0, 0.0]),
    ("Maximum", "float32", [1.0, float("nan")], [2.0, 0.0], [2.0, float("nan")]),
    ("EQ", "int16", [1, 2], [1, 3], [True, False]),
    ("And", "bool", [True, False, True], [True, True, False], [True, False, False]),
]


@pytest.mark.parametrize("op,dtype,a,b,want", RULES)
def test_element_rules(op, dtype, a, b, want):
    got = one_layer(op, dtype, a, b)
    expected = np.array(want, dtype=bool if op == "EQ" else ref.DTYPES[dtype])
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
    if op == "TruncDiv":
        assert not np.signbit(got[2]), "a zero quotient is +0"


def test_constants_and_reshape():
    desc = {
        "inputs": [{"name": "x", "dtype": "float32", "shape": [2, 3]}],
        "constants": [{"name": "k", "dtype": "float32", "shape": [3], "fill": {"start": 0.5, "step": 0.1}},
                      {"name": "n", "dtype": "int8", "shape": [2, 1], "values": [[-1], [2]]},
                      {"name": "f", "dtype": "float32", "shape": [2], "values": ["-inf", 0.1]}],
        "layers": [{"op": "Mul", "inputs": ["x", "k"], "outputs": ["m"]},
                   {"op": "Reshape", "inputs": ["m"], "outputs": ["r"], "shape": [-1, 2]}],
        "outputs": ["r"],
    }
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    k = (0.5 + np.arange(3, dtype=np.float64) * 0.1).astype(np.float32)
    out = ref.run(desc, {"x": x})
    np.testing.assert_array_equal(out["r"], (x * k).reshape(3, 2))
    np.testing.assert_array_equal(ref.constant(desc["constants"][1]), np.array([[-1], [2]], dtype=np.int8))
    np.testing.assert_array_equal(ref.constant(desc["constants"][2]), np.array([-np.inf, 0.1], dtype=np.float32))
    # Every tensor of the graph, as the model probe compares them by name.
    every = ref.tensors(desc, {"x": x})
    assert sorted(every) == ["f", "k", "m", "n", "r", "x"]
    np.testing.assert_array_equal(every["m"], x * k)
    np.testing.assert_array_equal(every["r"], out["r"])
    np.testing.assert_array_equal(every["x"], x)


def test_wrong_input_is_refused():
    desc = ref.load_description(os.path.join(EXAMPLES, "models", "add.json"))
    with pytest.raises(ValueError):
        ref.run(desc, {"a": np.zeros((3, 2), np.float32), "b": np.zeros((2, 3), np.float32)})
    with pytest.raises(KeyError):
        ref.run(desc, {"a": np.zeros((2, 3), np.float32)})


def test_cli_writes_raw_inputs_and_outputs(tmp_path):
    path = os.path.join(EXAMPLES, "models", "add.json")
    proc = subprocess.run([sys.executable, os.path.join(EXAMPLES, "zno_reference.py"), path,
                           "--make-inputs", "7", "--write-io", str(tmp_path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    index = json.loads((tmp_path / "io.json").read_text())
    assert [e["name"] for e in index["inputs"]] == ["a", "b"]
    assert [e["name"] for e in index["outputs"]] == ["y"]
    arrays = {}
    for e in index["inputs"] + index["outputs"]:
        a = np.fromfile(tmp_path / e["file"], dtype=ref.DTYPES[e["dtype"]]).reshape(e["shape"])
        arrays[e["name"]] = a
    np.testing.assert_array_equal(arrays["y"], arrays["a"] + arrays["b"])
    # The same seed makes the same inputs.
    again = ref.make_inputs(ref.load_description(path), 7)
    np.testing.assert_array_equal(again["a"], arrays["a"])


def test_every_sample_description_runs():
    models = os.path.join(EXAMPLES, "models")
    names = sorted(f for f in os.listdir(models) if f.endswith(".json"))
    assert "add.json" in names
    for name in names:
        desc = ref.load_description(os.path.join(models, name))
        inputs = ref.make_inputs(desc, 3)
        out = ref.run(desc, inputs)
        assert list(out) == ref.output_names(desc)
        every = ref.tensors(desc, inputs)
        for name, want in out.items():
            if want is None:
                assert every[name] is None
            else:
                np.testing.assert_array_equal(every[name], want)


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "zno_reference.py"), *args], cwd=str(cwd),
                          capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("kind", ["fifo", "device_link", "folder"])
@pytest.mark.parametrize("role", ["description", "input"])
def test_cli_refuses_what_is_not_a_regular_file_at_once(kind, role, tmp_path):
    """A FIFO nobody writes, a link to /dev/zero or a folder as the
    description or an input: refused at once with a line naming it."""
    given = tmp_path / "given"
    if kind == "fifo":
        os.mkfifo(str(given))
    elif kind == "device_link":
        os.symlink("/dev/zero", str(given))
    else:
        given.mkdir()
    np.save(str(tmp_path / "a.npy"), np.ones((2, 3), np.float32))
    desc = os.path.join(EXAMPLES, "models", "add.json")
    args = ([str(given), "--make-inputs", "1"] if role == "description"
            else [desc, "--inputs", "a.npy", str(given)])
    proc = run_cli(*args, cwd=tmp_path)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "zno_reference: error: %s: " % given in proc.stderr, proc.stderr


@pytest.mark.parametrize("kind", ["link", "fifo", "folder"])
def test_cli_outputs_replace_what_is_at_their_names(kind, tmp_path):
    """--out-dir DIR writes DIR/y.npy and --write-io DIR writes DIR/io.json:
    a link there is replaced and its target left alone, a FIFO replaced
    without a wait, a folder refused with a line naming it."""
    victim = tmp_path / "victim.txt"
    victim.write_text("victim")
    np.save(str(tmp_path / "a.npy"), np.ones((2, 3), np.float32))
    desc = os.path.join(EXAMPLES, "models", "add.json")
    for folder, name, args in (("out", "y.npy", [desc, "--inputs", "a.npy", "a.npy", "--out-dir", "out"]),
                               ("io", "io.json", [desc, "--make-inputs", "1", "--write-io", "io"])):
        (tmp_path / folder).mkdir()
        target = tmp_path / folder / name
        if kind == "link":
            os.symlink(str(victim), str(target))
        elif kind == "fifo":
            os.mkfifo(str(target))
        else:
            target.mkdir()
        proc = run_cli(*args, cwd=tmp_path)
        assert victim.read_text() == "victim"
        if kind == "folder":
            assert proc.returncode == 1, proc.stderr
            assert "%s/%s: Is a directory" % (folder, name) in proc.stderr, proc.stderr
        else:
            assert proc.returncode == 0, proc.stderr
            assert target.is_file() and not target.is_symlink()
        assert not [n for n in os.listdir(str(tmp_path / folder)) if n.startswith(".")], os.listdir(str(tmp_path / folder))


# A user id no account has: the folder case runs the tool as that user.
OTHER_UID = 20400


def as_other_user():
    os.setgroups([])
    os.setresgid(OTHER_UID, OTHER_UID, OTHER_UID)
    os.setresuid(OTHER_UID, OTHER_UID, OTHER_UID)


@pytest.mark.parametrize("option", ["--out-dir", "--write-io"])
@pytest.mark.parametrize("place", ["a file", "below a file", "a folder of another user"])
def test_cli_folder_it_cannot_write_is_an_error_line(option, place, tmp_path):
    """An --out-dir or --write-io folder that cannot be made or written
    (a file at its name or on its path, a folder the user may not write)
    gives the tool's error line naming it and exit status 1, not a Python
    traceback."""
    np.save(str(tmp_path / "a.npy"), np.ones((2, 3), np.float32))
    desc = os.path.join(EXAMPLES, "models", "add.json")
    (tmp_path / "file").write_text("a file")
    demote = None
    if place == "a file":
        folder = "file"
    elif place == "below a file":
        folder = "file/out"
    else:
        if os.geteuid() != 0:
            pytest.skip("running as another user needs root")
        os.chmod(str(tmp_path), 0o755)
        (tmp_path / "theirs").mkdir(mode=0o755)
        for name in ("a.npy", "file"):
            os.chmod(str(tmp_path / name), 0o644)
        folder = "theirs"
        demote = as_other_user
    inputs = ["--inputs", "a.npy", "a.npy"] if option == "--out-dir" else ["--make-inputs", "1"]
    proc = subprocess.run([sys.executable, os.path.join(EXAMPLES, "zno_reference.py"), desc, *inputs, option, folder],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=30, preexec_fn=demote)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.startswith("zno_reference: error: %s" % folder), proc.stderr
    assert os.listdir(str(tmp_path)).count("file") == 1 and (tmp_path / "file").read_text() == "a file"
