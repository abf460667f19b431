#!/usr/bin/python3
"""numpy reference of the sample model descriptions (examples/models/*.json).

Computes a description's graph outputs from its inputs (loops, conditions,
batch loops and subgraphs run their nested graphs as the runtime does, with
empty values too: a layer reading one gives empty outputs, a nested graph runs
and gives whole what it computes from its other inputs, and an empty control
or flag fails as the runtime's layer does) with the die's
element rules (integer wrap-around, division and remainder by zero giving 0,
MIN / -1 giving MIN, float truncating division saturating through a 64-bit
integer with NaN giving 0), so that any area can compare what the runtime
computes with numpy. Copy layers (M2M) are computed; the outputs of
tensor-engine and vector-engine layers are not (the emulated engines compute
no results): hardware_records(desc) gives the firmware records those layers
must send instead.

Python use:
    import zno_reference as ref
    desc = ref.load_description("examples/models/add.json")
    inputs = ref.make_inputs(desc, seed=1)          # {name: ndarray}
    outputs = ref.run(desc, inputs)                 # {name: ndarray}, in output order
    every = ref.tensors(desc, inputs)               # {name: ndarray}, every main-graph tensor

Command line:
    zno_reference.py DESCRIPTION.json --inputs a.npy b.npy [--out-dir DIR]
    zno_reference.py DESCRIPTION.json --make-inputs SEED --write-io DIR
The second form writes the inputs it makes and the expected outputs as raw
little-endian element bytes (<name>.bin) plus io.json naming them, for tests
written in C++, and hardware_records.json (hardware_records) for descriptions
with hardware layers.
"""
import argparse
import json
import os
import stat
import sys
import tempfile

import numpy as np

DTYPES = {
    "bool": np.bool_, "uint8": np.uint8, "uint16": np.uint16, "float32": np.float32,
    "uint32": np.uint32, "uint64": np.uint64, "int8": np.int8, "int16": np.int16,
    "float64": np.float64, "int32": np.int32, "int64": np.int64,
}


def _trunc_div_int(a, b):
    """Integer quotient truncated toward zero; x / 0 gives 0, MIN / -1 gives MIN."""
    a, b = np.broadcast_arrays(a, b)
    zero = b == 0
    safe = np.where(zero, 1, b).astype(a.dtype)
    if a.dtype.kind == "u":
        return np.where(zero, 0, a // safe).astype(a.dtype)
    over = (a == np.iinfo(a.dtype).min) & (safe == -1)
    safe = np.where(over, 1, safe).astype(a.dtype)
    q = np.floor_divide(a, safe)
    r = np.fmod(a, safe)
    q = np.where((r != 0) & ((r < 0) != (safe < 0)), q + 1, q).astype(a.dtype)
    return np.where(zero, 0, q).astype(a.dtype)


def _fmod_int(a, b):
    """Integer remainder with the dividend's sign; x % 0 gives 0, MIN % -1 gives 0."""
    a, b = np.broadcast_arrays(a, b)
    zero = b == 0
    safe = np.where(zero, 1, b).astype(a.dtype)
    if a.dtype.kind == "i":
        safe = np.where(safe == -1, 1, safe).astype(a.dtype)
    return np.where(zero, 0, np.fmod(a, safe)).astype(a.dtype)


def _real_div(a, b):
    return np.true_divide(a, b) if a.dtype.kind == "f" else _trunc_div_int(a, b)


def _real_mod(a, b):
    return np.fmod(a, b) if a.dtype.kind == "f" else _fmod_int(a, b)


def _trunc_div(a, b):
    if a.dtype.kind != "f":
        return _trunc_div_int(a, b)
    q = np.true_divide(a, b)
    lim = 2.0 ** 63
    r = np.where(np.isnan(q), 0, np.clip(np.trunc(q), -lim, lim)).astype(a.dtype)
    return r + a.dtype.type(0)  # a zero quotient is +0


def _and(a, b):
    """0 where the first byte is 0, else the second byte."""
    a, b = np.broadcast_arrays(a, b)
    return np.where(a.view(np.uint8) == 0, np.uint8(0), b.view(np.uint8)).astype(np.uint8).view(a.dtype)


BINARY_OPS = {
    "Add": np.add, "Sub": np.subtract, "Mul": np.multiply,
    "RealDiv": _real_div, "RealMod": _real_mod, "TruncDiv": _trunc_div,
    "Maximum": np.maximum, "Minimum": np.minimum,
    "EQ": np.equal, "GT": np.greater, "LT": np.less, "And": _and,
}


# A description is a small JSON text; a far larger file is no description.
MAX_DESCRIPTION_BYTES = 16 << 20


class FileError(Exception):
    """A file the user named that cannot be taken: the text names it and says why."""


def open_regular(path, mode="rb"):
    """Opens a file the user named for reading, as the system's programs do:
    a folder, a FIFO (never waited on), a device or a socket is refused at
    once with FileError."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise FileError("%s: %s" % (path, e.strerror)) from None
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise FileError("%s: %s" % (path, "Is a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"))
    os.set_blocking(fd, True)
    return os.fdopen(fd, mode)


def write_replacing(path, write):
    """Writes a file under a name this tool makes: write(f) fills a new file
    in the same folder, which is then renamed over path, so that a link at
    path is replaced, never followed, and a FIFO there never waited on; a
    folder there fails with FileError."""
    folder, name = os.path.split(path)
    try:
        fd, tmp = tempfile.mkstemp(dir=folder or ".", prefix="." + name + ".")
    except OSError as e:
        raise FileError("%s: %s" % (path, e.strerror)) from None
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(tmp, path)
    except OSError as e:
        os.unlink(tmp)
        raise FileError("%s: %s" % (path, e.strerror)) from None
    except BaseException:
        os.unlink(tmp)
        raise


def load_description(path):
    with open_regular(path) as f:
        text = f.read(MAX_DESCRIPTION_BYTES + 1)
    if len(text) > MAX_DESCRIPTION_BYTES:
        raise FileError("%s: larger than %d bytes" % (path, MAX_DESCRIPTION_BYTES))
    return json.loads(text.decode("utf-8"))


def load_array(path):
    """One .npy file the user named (a regular file; no pickled objects)."""
    with open_regular(path) as f:
        try:
            return np.load(f, allow_pickle=False)
        except (ValueError, EOFError) as e:
            raise FileError("%s: %s" % (path, e)) from None


def _element(value, dtype):
    if isinstance(value, str):  # "nan", "inf", "-inf" for floats
        return float(value)
    return value


def _flatten(values, out):
    if isinstance(values, list):
        for v in values:
            _flatten(v, out)
    else:
        out.append(values)
    return out


def constant(c):
    """The array of a description's constant, as the model file holds it."""
    dtype = DTYPES[c["dtype"]]
    shape = tuple(c["shape"])
    count = int(np.prod(shape, dtype=np.int64))
    if "values" in c:
        flat = [_element(v, dtype) for v in _flatten(c["values"], [])]
        if np.dtype(dtype).kind == "f":
            # Each value rounds from double to the element type.
            return np.array(flat, dtype=np.float64).astype(dtype).reshape(shape)
        return np.array(flat, dtype=dtype).reshape(shape)
    fill = c["fill"]
    if "value" in fill:
        v = _element(fill["value"], dtype)
        if np.dtype(dtype).kind == "f":
            return np.full(shape, np.float64(v)).astype(dtype)
        return np.full(shape, v, dtype=dtype)
    if np.dtype(dtype).kind == "f":
        seq = np.float64(fill["start"]) + np.arange(count, dtype=np.float64) * np.float64(fill["step"])
        return seq.astype(dtype).reshape(shape)
    seq = [fill["start"] + i * fill["step"] for i in range(count)]
    return np.array(seq, dtype=dtype).reshape(shape)


def _reshape_target(shape, size):
    shape = list(shape)
    if -1 in shape:
        known = int(np.prod([d for d in shape if d != -1], dtype=np.int64))
        shape[shape.index(-1)] = size // known
    return tuple(shape)


def input_specs(desc):
    """[(name, numpy dtype, shape)] of the graph inputs, in order."""
    return [(i["name"], np.dtype(DTYPES[i["dtype"]]), tuple(i["shape"])) for i in desc["inputs"]]


def output_names(desc):
    return [o["name"] if isinstance(o, dict) else o for o in desc["outputs"]]


def _first(a, name):
    """Element 0 of an integer or bool tensor, as the runtime reads controls;
    an empty control has none, and the runtime fails its layer."""
    flat = np.asarray(a).reshape(-1)
    if flat.size == 0:
        raise ValueError("control %s of the shape %s is empty: it has no element 0" % (name, list(np.shape(a))))
    return int(flat[0])


def _controls(layer, args):
    return [_first(a, n) for a, n in zip(args[:4], layer["inputs"][:4])]


def _loop(layer, args):
    """The loop's passes: controls read once, the condition again after each
    pass from the body's output 1; every body output feeds the next pass.
    An empty data value runs through the passes (the body's layers give
    empty values from it)."""
    body = layer["body"]
    loop_max, cond, start, step = _controls(layer, args)
    if start >= loop_max or cond == 0 or step <= 0 or start < 0:
        raise ValueError("loop controls max %d, condition %d, start %d, step %d run no pass"
                         % (loop_max, cond, start, step))
    current = list(args)
    i = start
    while True:
        current = _evaluate(body, dict(zip([t["name"] for t in body["inputs"]], current)))
        cond = _first(current[1], output_names(body)[1])
        i += step
        if cond == 0 or i >= loop_max:
            return current


def _batch_loop(layer, args):
    """The batch loop's passes: the controls (read once) give the pass count
    P; pass j runs the body on rows [j*s, (j+1)*s) of each batched input
    (s = its first dimension // P; rows past P*s are not read) and each body
    output (first dimension 1) is row j of the layer's output."""
    body = layer["body"]
    loop_max, cond, start, step = _controls(layer, args)
    if loop_max == np.iinfo(np.int64).max:
        loop_max = args[4].shape[0]
    if start >= loop_max or cond == 0 or step <= 0 or start < 0:
        raise ValueError("batch loop controls max %d, condition %d, start %d, step %d run no pass"
                         % (loop_max, cond, start, step))
    passes = (loop_max - start + step - 1) // step
    names = [t["name"] for t in body["inputs"]]
    rows = []
    for j in range(passes):
        sliced = list(args[:4])
        for a in args[4:]:
            s = a.shape[0] // passes
            sliced.append(a[j * s:(j + 1) * s])
        rows.append(_evaluate(body, dict(zip(names, sliced))))
    return [np.concatenate([r[k] for r in rows]) for k in range(len(layer["outputs"]))]


def _evaluate(desc, env):
    """The outputs (a list, in output order) of a graph whose inputs are bound in env."""
    env = _walk(desc, env)
    return [env[name] for name in output_names(desc)]


def _walk(desc, env):
    """Every tensor of a graph whose inputs are bound in env: {name: ndarray}."""
    env = dict(env)
    for c in desc.get("constants", []):
        env[c["name"]] = constant(c)
    for layer in desc["layers"]:
        op = layer["op"]
        args = [env[n] for n in layer["inputs"]]
        if op == "Loop":
            outs = _loop(layer, args)
        elif op == "BatchLoop":
            outs = _batch_loop(layer, args)
        elif op == "Subgraph":
            # Its graph runs with empty inputs too: what it computes from its
            # other inputs comes out whole.
            body = layer["body"]
            outs = _evaluate(body, dict(zip([t["name"] for t in body["inputs"]], args)))
        elif op == "Condition":
            # Element 0 of the flag chooses (an empty flag fails the layer);
            # the branch runs with empty data inputs too.
            branch = layer["then"] if _first(args[0], layer["inputs"][0]) != 0 else layer["else"]
            outs = _evaluate(branch, dict(zip([t["name"] for t in branch["inputs"]], args[1:])))
        elif op == "M2M":
            outs = [_copies(layer, env)]
        elif op in ("TE", "VE"):
            # The engines compute nothing here: these outputs have no
            # reference values (hardware_records gives what is checked).
            outs = [None]
        elif op == "Reshape":
            x = args[0]
            outs = [x.reshape(_reshape_target(layer["shape"], x.size))]
        elif op == "Gather":
            # The operator refuses an index outside [-n, n) of the axis;
            # np.take does the same (mode "raise").
            data, indices = args
            outs = [np.take(data, indices, axis=layer.get("attributes", {}).get("axis", 0))]
        elif op == "Transpose":
            outs = [np.ascontiguousarray(np.transpose(args[0], layer.get("attributes", {}).get("perm")))]
        elif op == "Concat":
            outs = [np.concatenate(args, axis=layer.get("attributes", {}).get("axis", 0))]
        else:
            if any(a is None for a in args):
                raise ValueError("layer %s reads an output of an engine layer, which has no reference values" % op)
            a, b = args
            shape = np.broadcast_shapes(a.shape, b.shape)
            with np.errstate(all="ignore"):
                outs = [np.asarray(BINARY_OPS[op](np.atleast_1d(a), np.atleast_1d(b))).reshape(shape)]
        env.update(zip(layer["outputs"], outs))
    return env


def _copies(layer, env):
    """A copy layer's output: rows of row_bytes from each source (every
    `pitch` bytes) to the output (every `to_pitch` bytes), in order."""
    dtype = np.dtype(DTYPES[layer["dtype"]])
    shape = tuple(layer["shape"])
    out = bytearray(int(np.prod(shape, dtype=np.int64)) * dtype.itemsize)
    for c in layer["copies"]:
        src = np.ascontiguousarray(env[c["from"]]).tobytes()
        row = c["row_bytes"]
        rows = c.get("rows", 1)
        pitch, to_pitch = c.get("pitch", row), c.get("to_pitch", row)
        offset, to = c.get("offset", 0), c.get("to_offset", 0)
        for r in range(rows):
            out[to + r * to_pitch:to + r * to_pitch + row] = src[offset + r * pitch:offset + r * pitch + row]
    return np.frombuffer(bytes(out), dtype=dtype).reshape(shape)


# Slot order of the engine blocks: bit i of a record's slot mask is slot i.
TE_SLOTS = ["input", "coeff", "bias", "output", "elmw", "sreg", "freg", "extra_input", "third_input", "lut"]
VE_SLOTS = ["input", "coeff", "extra_coeff", "output", "sreg", "extra_input"]
TE_FLAGS = ["last_block_preloaded", "preload_next_block", "coeff_too_large", "elmw_too_large", "is_bilinear",
            "load_coef_repeated", "load_input_first", "output_at_last"]


def _region(spec, layer, desc):
    """A transfer as the firmware should see it: {"kind": "input", "output",
    "constant", "temp" or "scratch", "name" (tensors), "base" (temporary
    memory and scratch pad offsets), "offset", "row_bytes", and for constants
    "hex", the bytes it reads}."""
    constants = {c["name"]: c for c in desc.get("constants", [])}
    out = {"offset": spec.get("offset", 0)}
    for kind in ("tensor", "constant"):
        if kind in spec:
            name = spec[kind]
            if name in constants:
                data = constant(constants[name]).tobytes()
                row = spec.get("row_bytes", len(data))
                out.update(kind="constant", name=name, row_bytes=row,
                           hex=data[out["offset"]:out["offset"] + row].hex())
            else:
                out.update(kind="output" if name == layer["outputs"][0] else "input", name=name,
                           row_bytes=spec.get("row_bytes"))
            return out
    for kind in ("temp", "scratch"):
        if kind in spec:
            out.update(kind=kind, base=spec[kind], row_bytes=spec.get("row_bytes"))
            return out
    raise ValueError("slot without a region")


def hardware_records(desc):
    """The firmware messages the main graph's hardware layers send (layers
    inside loop and condition bodies, which send one per pass, are not
    listed), in run order: {"kind": "tensor"|"vector"|"m2m", "node": "/dev/te0"|"/dev/ve0",
    "bytes", "records": [{"layer", "mask", "flags", "length", "descs": [the
    transfers in slot order, see _region]}]} (device 0)."""
    messages = []
    index = len(desc.get("constants", []))
    for layer in desc["layers"]:
        index += 1
        op = layer["op"]
        if op == "M2M":
            node = "/dev/te0" if layer.get("engine") == "tensor" else "/dev/ve0"
            records = []
            for c in layer["copies"]:
                rows = {"row_bytes": c["row_bytes"]}
                src = _region(dict(rows, tensor=c["from"], offset=c.get("offset", 0)), layer, desc)
                dst = _region(dict(rows, tensor=layer["outputs"][0], offset=c.get("to_offset", 0)), layer, desc)
                records.append({"layer": index, "mask": 3, "flags": 0, "length": 116, "descs": [src, dst]})
            messages.append({"kind": "m2m", "node": node, "bytes": 116 * len(records), "records": records})
        elif op in ("TE", "VE"):
            slots, header = (TE_SLOTS, 24) if op == "TE" else (VE_SLOTS, 12)
            records = []
            for b in layer["blocks"]:
                present = [s for s in slots if s in b["slots"]]
                mask = sum(1 << slots.index(s) for s in present)
                flags = sum(1 << TE_FLAGS.index(f) for f in b.get("flags", []))
                records.append({"layer": b.get("layer", 0), "mask": mask, "flags": flags,
                                "length": header + 56 * len(present),
                                "descs": [_region(b["slots"][s], layer, desc) for s in present]})
            messages.append({"kind": "tensor" if op == "TE" else "vector",
                             "node": "/dev/te0" if op == "TE" else "/dev/ve0",
                             "bytes": sum(r["length"] for r in records), "records": records})
    return messages


def _bind_inputs(desc, inputs):
    env = {}
    for name, dtype, shape in input_specs(desc):
        if name not in inputs:
            raise KeyError("input %r missing" % name)
        a = np.asarray(inputs[name])
        if a.dtype != dtype or a.shape != shape:
            raise ValueError("input %r: expected %s %s, got %s %s" % (name, dtype, shape, a.dtype, a.shape))
        env[name] = a
    return env


def run(desc, inputs):
    """Graph outputs {name: ndarray} (in output order) of the inputs {name: ndarray}."""
    return dict(zip(output_names(desc), _evaluate(desc, _bind_inputs(desc, inputs))))


def tensors(desc, inputs):
    """Every tensor of the main graph {name: ndarray} for the inputs {name:
    ndarray}: the inputs, the constants and each layer's outputs (None for
    outputs of tensor-engine and vector-engine layers). Tensors of nested
    graphs are not listed."""
    return _walk(desc, _bind_inputs(desc, inputs))


def make_inputs(desc, seed=0):
    """Inputs of the description's shapes: floats in [-4, 4), integers in a
    small range (no zero divisors of interest), bools at random."""
    rng = np.random.default_rng(seed)
    out = {}
    for name, dtype, shape in input_specs(desc):
        if dtype.kind == "f":
            out[name] = (rng.random(shape) * 8.0 - 4.0).astype(dtype)
        elif dtype.kind == "b":
            out[name] = rng.integers(0, 2, size=shape).astype(dtype)
        else:
            lo = 0 if dtype.kind == "u" else -100
            out[name] = rng.integers(lo, 100, size=shape, endpoint=True).astype(dtype)
    return out


def make_folder(folder):
    """The folder the tool writes into, made with its parents when missing;
    FileError naming it when it cannot be (a file there, no permission)."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise FileError("%s: %s" % (folder, e.strerror)) from None


def write_io(desc, inputs, outputs, folder):
    """Raw element bytes of every input and output plus io.json naming them
    (outputs of engine layers, which have no reference values, are listed
    under "not_computed")."""
    make_folder(folder)
    index = {"inputs": [], "outputs": []}
    not_computed = [name for name, a in outputs.items() if a is None]
    if not_computed:
        index["not_computed"] = not_computed
    for kind, arrays in (("inputs", inputs), ("outputs", outputs)):
        for name, a in arrays.items():
            if a is None:
                continue
            a = np.ascontiguousarray(a)
            file_name = "%s_%s.bin" % (kind[:-1], name)
            data = a.astype(a.dtype.newbyteorder("<")).tobytes()
            write_replacing(os.path.join(folder, file_name), lambda f, data=data: f.write(data))
            dtype = next(k for k, v in DTYPES.items() if np.dtype(v) == a.dtype)
            index[kind].append({"name": name, "dtype": dtype, "shape": list(a.shape), "file": file_name})
    write_replacing(os.path.join(folder, "io.json"), lambda f: f.write(json.dumps(index, indent=1).encode()))
    records = hardware_records(desc)
    if records:
        write_replacing(os.path.join(folder, "hardware_records.json"),
                        lambda f: f.write(json.dumps(records, indent=1).encode()))


def main(argv=None):
    p = argparse.ArgumentParser(description="numpy reference of a model description")
    p.add_argument("description")
    p.add_argument("--inputs", nargs="*", help=".npy files, one per graph input in order")
    p.add_argument("--out-dir", help="write <output>.npy files here (default: print the outputs)")
    p.add_argument("--make-inputs", type=int, metavar="SEED", help="make inputs from a seed")
    p.add_argument("--write-io", metavar="DIR", help="with --make-inputs: write inputs and outputs as raw bytes")
    args = p.parse_args(argv)
    try:
        desc = load_description(args.description)
        specs = input_specs(desc)
        if args.make_inputs is not None:
            inputs = make_inputs(desc, args.make_inputs)
        elif args.inputs is not None:
            if len(args.inputs) != len(specs):
                p.error("%d input files for %d graph inputs" % (len(args.inputs), len(specs)))
            inputs = {name: load_array(path) for (name, _, _), path in zip(specs, args.inputs)}
        else:
            p.error("give --inputs or --make-inputs")
        outputs = run(desc, inputs)
        if args.write_io:
            write_io(desc, inputs, outputs, args.write_io)
        elif args.out_dir:
            make_folder(args.out_dir)
            for name, a in outputs.items():
                if a is not None:
                    write_replacing(os.path.join(args.out_dir, name + ".npy"), lambda f, a=a: np.save(f, a))
    except (FileError, KeyError, ValueError, IndexError) as e:
        print("zno_reference: error: %s" % e, file=sys.stderr)
        return 1
    if args.write_io or args.out_dir:
        return 0
    for name, a in outputs.items():
        if a is None:
            print("%s: not computed (an engine layer's output)" % name)
            continue
        print("%s %s %s" % (name, a.dtype, list(a.shape)))
        print(a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
