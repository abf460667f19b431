#!/usr/bin/python3
"""Probe of the model loaders with damaged sample models.

Makes mutated copies of the sample model files of a build (memory reuse
targets and offsets, order lists, op types, shapes, element types, graph
outputs, nesting) and runs each through zno_executor and through the Python
module _pyznrt, each in a child process with a time limit and the build's bin
folder on PATH (the engines' firmware images lie there, so the hardware
samples start their engines). A model may be refused or may run; a finding is
a child ended by a signal, a sanitizer report, a child that does not finish in
time, a run that reports success while an output still holds the bytes it was
filled with, or one whose outputs differ from the numpy reference
(examples/zno_reference.py, on the reference's inputs) where the mutation
keeps the graph's meaning (memory reuse and offsets, order lists, nesting; an
output list is compared by name) and the emulated engines compute them
(tensor-engine and vector-engine outputs are not). First every sample runs
unmutated: one that does not run and equal the reference is a finding too.

  model_probe.py --build DIR [--count N] [--seed S] [--timeout SECONDS]
                 [--keep DIR] [--jobs N]

A line of progress is printed every 15 seconds. Exit status: 0 without findings, 1 with findings (listed, and the models
kept in --keep when given), 2 for a usage error.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")
# The numpy reference of the sample descriptions.
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")
# Seconds between two lines of progress.
PROGRESS_SECONDS = 15
# The module is built for the Debian interpreter.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# ---- MessagePack, the subset graph documents use -------------------------------------

def unpack(data):
    value, pos = _unpack(data, 0)
    if pos != len(data):
        raise ValueError("bytes after the value")
    return value


def _unpack(d, p):
    b = d[p]
    p += 1
    if b <= 0x7F:
        return b, p
    if b >= 0xE0:
        return b - 0x100, p
    if 0x80 <= b <= 0x8F:
        return _map(d, p, b & 0x0F)
    if 0x90 <= b <= 0x9F:
        return _array(d, p, b & 0x0F)
    if 0xA0 <= b <= 0xBF:
        return _str(d, p, b & 0x1F)
    fixed = {0xC0: None, 0xC2: False, 0xC3: True}
    if b in fixed:
        return fixed[b], p
    ints = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q", 0xD0: ">b", 0xD1: ">h", 0xD2: ">i", 0xD3: ">q",
            0xCA: ">f", 0xCB: ">d"}
    if b in ints:
        n = struct.calcsize(ints[b])
        return struct.unpack_from(ints[b], d, p)[0], p + n
    lengths = {0xD9: ">B", 0xDA: ">H", 0xDB: ">I", 0xC4: ">B", 0xC5: ">H", 0xC6: ">I", 0xDC: ">H", 0xDD: ">I",
               0xDE: ">H", 0xDF: ">I"}
    if b in lengths:
        n = struct.unpack_from(lengths[b], d, p)[0]
        p += struct.calcsize(lengths[b])
        if b in (0xD9, 0xDA, 0xDB):
            return _str(d, p, n)
        if b in (0xC4, 0xC5, 0xC6):
            return bytes(d[p:p + n]), p + n
        return _array(d, p, n) if b in (0xDC, 0xDD) else _map(d, p, n)
    raise ValueError("MessagePack byte 0x%02x is not used by graph documents" % b)


def _str(d, p, n):
    return bytes(d[p:p + n]).decode("utf-8", "surrogateescape"), p + n


def _array(d, p, n):
    out = []
    for _ in range(n):
        v, p = _unpack(d, p)
        out.append(v)
    return out, p


def _map(d, p, n):
    out = {}
    for _ in range(n):
        k, p = _unpack(d, p)
        v, p = _unpack(d, p)
        out[k] = v
    return out, p


def pack(value):
    out = bytearray()
    stack = [value]
    while stack:  # iterative: probes nest far deeper than Python recurses
        v = stack.pop()
        if isinstance(v, _Raw):
            out += v.data
        elif v is None:
            out.append(0xC0)
        elif v is True or v is False:
            out.append(0xC3 if v else 0xC2)
        elif isinstance(v, int):
            out += _pack_int(v)
        elif isinstance(v, float):
            out += b"\xcb" + struct.pack(">d", v)
        elif isinstance(v, str):
            raw = v.encode("utf-8", "surrogateescape")
            out += _head(len(raw), 0xA0, 31, 0xD9, 0xDA, 0xDB) + raw
        elif isinstance(v, bytes):
            out += _head(len(v), None, -1, 0xC4, 0xC5, 0xC6) + v
        elif isinstance(v, list):
            out += _head(len(v), 0x90, 15, None, 0xDC, 0xDD)
            stack.extend(reversed(v))
        elif isinstance(v, dict):
            out += _head(len(v), 0x80, 15, None, 0xDE, 0xDF)
            items = []
            for k, x in v.items():
                items += [k, x]
            stack.extend(reversed(items))
        else:
            raise TypeError(type(v))
    return bytes(out)


class _Raw:
    def __init__(self, data):
        self.data = data


def _head(n, fix, fix_max, b8, b16, b32):
    if fix is not None and n <= fix_max:
        return bytes([fix | n])
    if b8 is not None and n < 0x100:
        return bytes([b8, n])
    if n < 0x10000:
        return bytes([b16]) + struct.pack(">H", n)
    return bytes([b32]) + struct.pack(">I", n)


def _pack_int(v):
    if 0 <= v <= 0x7F:
        return bytes([v])
    if -32 <= v < 0:
        return bytes([v + 0x100])
    if v >= 0:
        for code, fmt, top in ((0xCC, ">B", 0xFF), (0xCD, ">H", 0xFFFF), (0xCE, ">I", 0xFFFFFFFF)):
            if v <= top:
                return bytes([code]) + struct.pack(fmt, v)
        return b"\xcf" + struct.pack(">Q", min(v, 2 ** 64 - 1))
    for code, fmt, low in ((0xD0, ">b", -0x80), (0xD1, ">h", -0x8000), (0xD2, ">i", -0x80000000)):
        if v >= low:
            return bytes([code]) + struct.pack(fmt, v)
    return b"\xd3" + struct.pack(">q", max(v, -2 ** 63))


def nested(depth, leaf=None):
    """A value of depth one-element arrays, packed ahead (no deep Python lists)."""
    return _Raw(b"\x91" * depth + pack(leaf))


# ---- Mutations of a graph document -------------------------------------------------------

OFFSETS = [0, 1, 4, 8, 24, 4096, 1 << 20, 1 << 31, 1 << 40, 2 ** 63, 2 ** 64 - 8, 2 ** 64 - 1]
BYTES = [0, 1, 4, 24, 256, 4096, 1 << 24, 2 ** 63]
OP_TYPES = [69, 233, 238, 248, 100, 244, 270, -1, 2 ** 31 - 1]
DATA_TYPES = [0, 1, 2, 3, 4, 8, 33, 34, 35, 36, 40, 5, 99, -7]


def layers(doc):
    return [l for l in doc.get("layer_list", []) if isinstance(l, dict)]


def outputs_of(doc):
    return [(l, n) for l in layers(doc) for n in l.get("output_names", []) if isinstance(n, str)]


def tensor_names(doc):
    return list(doc.get("input_names", [])) + [n for _, n in outputs_of(doc)]


def prop_of(layer, name):
    props = layer.setdefault("output_property", {})
    if not isinstance(props.get(name), dict):
        props[name] = {}
    return props[name]


def random_output(doc, rng):
    """A layer output (layer, name, its property), or None."""
    outs = outputs_of(doc)
    if not outs:
        return None
    layer, name = rng.choice(outs)
    return layer, name, prop_of(layer, name)


def m_reuse(doc, rng):
    picked = random_output(doc, rng)
    if not picked:
        return "no outputs"
    layer, name, p = picked
    target = rng.choice(tensor_names(doc) + ["ghost", name, ""])
    p.update(has_mem_reuse=True, reuse_name=target)
    if rng.random() < 0.7:
        p.update(is_static_data=True, data_offset=rng.choice(OFFSETS), static_bytes=rng.choice(BYTES))
    return "%s reuses %s (%s)" % (name, target, p)


def m_offset(doc, rng):
    picked = random_output(doc, rng)
    if not picked:
        return "no outputs"
    layer, name, p = picked
    key = rng.choice(["static_offset", "data_offset", "static_bytes"])
    p["is_static_data"] = True
    p[key] = rng.choice(OFFSETS)
    return "%s %s=%s" % (name, key, p[key])


def m_order(doc, rng):
    order = list(doc.get("order_list", []))
    kind = rng.choice(["shuffle", "drop", "repeat", "unknown", "empty", "reverse"])
    if kind == "shuffle":
        rng.shuffle(order)
    elif kind == "drop" and order:
        order.pop(rng.randrange(len(order)))
    elif kind == "repeat" and order:
        order.insert(rng.randrange(len(order) + 1), rng.choice(order))
    elif kind == "unknown":
        order.append(rng.choice([999, -1, 2 ** 31 - 1]))
    elif kind == "empty":
        order = []
    else:
        order.reverse()
    doc["order_list"] = order
    return "order %s: %s" % (kind, order)


def m_op_type(doc, rng):
    ls = layers(doc)
    if not ls:
        return "no layers"
    layer = rng.choice(ls)
    layer["op_type"] = rng.choice(OP_TYPES)
    return "layer %s op %s" % (layer.get("layer_index"), layer["op_type"])


def m_shape(doc, rng):
    picked = random_output(doc, rng)
    if not picked:
        return "no outputs"
    layer, name, p = picked
    shape = rng.choice([[], [0], [-1], [2 ** 40, 2 ** 40], [1] * 40, [3, 2], [2 ** 62], [-5, 3]])
    p["static_shape"] = shape
    if rng.random() < 0.5:
        p.update(is_static_data=True, static_bytes=rng.choice(BYTES))
    attr = layer.get("attr")
    if isinstance(attr, dict) and "target_shape" in attr:
        attr["target_shape"] = rng.choice([[6], [-1, -1], [0], [2 ** 40], [7, 7]])
    return "%s shape %s" % (name, shape)


def m_dtype(doc, rng):
    picked = random_output(doc, rng)
    if not picked:
        return "no outputs"
    _, name, p = picked
    p["data_type"] = rng.choice(DATA_TYPES)
    return "%s data_type %s" % (name, p["data_type"])


def m_outputs(doc, rng):
    names = tensor_names(doc) + ["ghost"]
    doc["output_names"] = rng.sample(names, k=min(len(names), rng.randint(0, 3)))
    return "outputs %s" % doc["output_names"]


def m_nesting(doc, rng):
    depth = rng.choice([200, 250, 255, 256, 257, 300, 5000, 120000])
    ls = layers(doc)
    if ls and rng.random() < 0.7:
        layer = rng.choice(ls)
        layer.setdefault("attr", {})
        if isinstance(layer["attr"], dict):
            layer["attr"]["deep"] = nested(depth)
            return "attr nested %d" % depth
    doc["deep"] = nested(depth)
    return "document nested %d" % depth


MUTATIONS = [m_reuse, m_reuse, m_offset, m_order, m_op_type, m_shape, m_dtype, m_outputs, m_nesting]
# Mutations after which an accepted model still computes what the
# description says: the loader refuses memory plans that would overlap live
# tensors and orders that read before a write, ignores unknown attributes, and
# the outputs are compared by name. Op types, element types and shapes change
# what a layer computes.
SAME_MEANING = {m_reuse, m_offset, m_order, m_outputs, m_nesting}


def mutate(doc, rng):
    """Mutates doc; gives (what was done, whether the meaning is kept)."""
    steps = [rng.choice(MUTATIONS) for _ in range(rng.choice([1, 1, 1, 2, 3]))]
    return "; ".join(step(doc, rng) for step in steps), all(step in SAME_MEANING for step in steps)


# ---- Model files ---------------------------------------------------------------------------

def graph_records(zf):
    return [n for n in zf.namelist() if n.endswith("/bins/main_graph")]


def write_model(src, path, doc_bytes):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename.endswith("/bins/main_graph"):
                data = doc_bytes
            zout.writestr(info.filename, data)


PY_CHILD = r"""
import sys
import numpy as np
import _pyznrt as z
path, desc_path, examples = sys.argv[1:4]
sys.path.insert(0, examples)
import zno_reference as ref
desc = ref.load_description(desc_path)
zno = z.Zno()
try:
    rc = zno.LoadZnoModel(path, 0, "", 0)
    info = zno.GetModelInfo() if rc == z.HX_SUCCESS else None
except Exception as e:  # a refusal raised instead of returned
    print("raised", type(e).__name__, e); sys.exit(0)
if rc != z.HX_SUCCESS:
    print("refused", int(rc)); sys.exit(0)
# The reference's inputs, where the model still takes the description's
# inputs (the mutations leave them alone); fill bytes otherwise.
arrays = ref.make_inputs(desc, seed=1)
specs = ref.input_specs(desc)
comparable = list(info.input_names) == [name for name, _, _ in specs] and \
    [int(b) for b in info.input_bytes] == [arrays[name].nbytes for name, _, _ in specs]
mgr = z.MmzMgr()
mems = []
def tensor(shape, dtype, nbytes, data):
    n = max(int(nbytes), 1)
    mem = mgr.MmzAlloc(0, n)
    if mem.phy_address == 0:
        print("no device memory"); sys.exit(0)
    mems.append((mem, n))
    host = np.zeros(n, np.uint8)
    host[:min(n, len(data))] = data[:n]
    mgr.MmzFromHost(mem, host, n)
    return z.Tensor(mem, list(shape), dtype)
rng = np.random.default_rng(1)
ins = []
for k, (s, t, b) in enumerate(zip(info.input_shapes, info.input_types, info.input_bytes)):
    if comparable:
        data = np.frombuffer(np.ascontiguousarray(arrays[specs[k][0]]).tobytes(), np.uint8)
    else:
        data = np.full(max(int(b), 1), int(rng.integers(0, 255)), np.uint8)
    ins.append(tensor(s, t, b, data))
outs = [tensor(s, t, b, np.full(max(int(b), 1), 0xA5, np.uint8))
        for s, t, b in zip(info.output_shapes, info.output_types, info.output_bytes)]
try:
    status, groups = zno.Run([ins], [outs])
except Exception as e:
    print("raised", type(e).__name__, e); sys.exit(0)
print("run", int(status))
silent, wrong = [], []
if status == z.HX_SUCCESS:
    want = ref.tensors(desc, arrays) if comparable else {}
    for name, (mem, n) in zip(info.output_names, mems[len(ins):]):
        back = np.zeros(n, np.uint8)
        mgr.MmzToHost(mem, back, n)
        if name in want and want[name] is None:
            continue  # a tensor-engine or vector-engine output: the emulated engines compute none
        if n > 0 and np.all(back == 0xA5):
            silent.append(name)
            continue
        w = want.get(name)
        if w is None:
            continue
        w = np.ascontiguousarray(w)
        if back.tobytes()[:w.nbytes] == w.tobytes() and n == max(w.nbytes, 1):
            continue
        got = np.frombuffer(back.tobytes()[:w.nbytes - w.nbytes % w.itemsize], w.dtype)
        if got.size == w.size and w.dtype.kind == "f" and n == w.nbytes and \
                np.array_equal(got, w.reshape(-1), equal_nan=True):
            continue  # NaN payloads may differ
        m = min(got.size, w.size)
        bad = np.flatnonzero(got[:m] != w.reshape(-1)[:m])[:1]
        where = ("element %d: %r, numpy %r" % (bad[0], got[bad[0]], w.reshape(-1)[bad[0]])) if bad.size else \
            "%d bytes, numpy %d" % (n, w.nbytes)
        wrong.append("%s (%s %s; %s)" % (name, w.dtype, list(w.shape), where))
for mem, _ in mems:
    mgr.MmzFree(mem)
if silent:
    print("SUCCESS WITHOUT OUTPUT", silent)
if wrong:
    print("WRONG OUTPUT", "; ".join(wrong))
sys.exit(3 if silent else 4 if wrong else 0)
"""


def run_child(cmd, env, timeout, verdict=False):
    """Runs cmd in a fresh folder and emulator root; verdict: the child must
    print one of the Python child's verdict lines. Gives (finding or None,
    output, exit status)."""
    work = tempfile.mkdtemp(prefix="znprobe.")
    try:
        env = dict(env, ZN_EMU_ROOT=os.path.join(work, "emu"))
        os.makedirs(env["ZN_EMU_ROOT"])
        p = subprocess.run(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
        text = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
        if p.returncode < 0:
            return "signal %d" % -p.returncode, text, p.returncode
        for mark in SANITIZER_MARKS:
            if mark in text:
                return "sanitizer report (%s)" % mark, text, p.returncode
        if p.returncode == 3 and "SUCCESS WITHOUT OUTPUT" in text:
            return "success without output", text, p.returncode
        if p.returncode == 4 and "WRONG OUTPUT" in text:
            return UNLIKE_NUMPY, text, p.returncode
        if verdict and not any(line.split(" ", 1)[0] in ("refused", "raised", "run", "no")
                               for line in p.stdout.decode(errors="replace").splitlines()):
            return "no verdict (exit %d)" % p.returncode, text, p.returncode
        return None, text, p.returncode
    except subprocess.TimeoutExpired:
        return "no end within %d s" % timeout, "", None
    finally:
        shutil.rmtree(work, ignore_errors=True)


UNLIKE_NUMPY = "success with outputs unlike numpy"


def sanitizer_env(build):
    """Environment for children of an instrumented build."""
    # The engines' firmware images (tensor_engine.bin, vector_engine.bin) lie
    # beside the programs; the runtime finds them on PATH.
    env = dict(os.environ, ZN_PLATFORM="emulated", PYTHONPATH=os.path.join(build, "python"),
               PATH=os.pathsep.join([os.path.join(build, "bin"), os.environ.get("PATH", "/usr/bin:/bin")]))
    cache = os.path.join(build, "CMakeCache.txt")
    sanitize, compiler = "", "g++"
    if os.path.exists(cache):
        for line in open(cache, encoding="utf-8", errors="replace"):
            if line.startswith("ZN_SANITIZE:"):
                sanitize = line.split("=", 1)[1].strip()
            elif line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip() or compiler
    # The interpreter is not instrumented: it loads the build's sanitizer
    # runtime (and the C++ runtime with it) first, as the pyznrt suite does.
    runtime = "libasan.so" if "address" in sanitize else "libtsan.so" if "thread" in sanitize else None
    if runtime:
        libs = [subprocess.run([compiler, "-print-file-name=" + lib], stdout=subprocess.PIPE, text=True).stdout.strip()
                for lib in (runtime, "libstdc++.so.6")]
        env["PY_PRELOAD"] = ":".join(libs)
    if "address" in sanitize:
        env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
    return env


def probe(args, index, src, doc, rng_seed):
    """Runs one model: the sample src itself when doc is None (it must run and
    equal numpy), else src with doc mutated."""
    if doc is None:
        what, same_meaning, path = "unmutated", True, src
    else:
        what, same_meaning = mutate(doc, random.Random(rng_seed))
        path = os.path.join(args.models, "probe_%03d.zno" % index)
        write_model(src, path, pack(doc))
    env = args.env
    py_env = dict(env)
    if "PY_PRELOAD" in env:
        py_env["LD_PRELOAD"] = env["PY_PRELOAD"]
    findings = []
    executor = os.path.join(args.build, "bin", "zno_executor")
    if os.path.exists(executor):
        bad, text, status = run_child([executor, "-r", path, "-m", "perf", "-e", "1"], env, args.timeout)
        if not bad and doc is None and status != 0:
            bad = "the sample does not run (exit %s)" % status
        if bad:
            findings.append(("zno_executor", bad, text))
    desc = os.path.splitext(src)[0] + ".json"
    bad, text, _ = run_child([PYTHON, "-c", PY_CHILD, path, desc, EXAMPLES], py_env, args.timeout, verdict=True)
    outcome = "refused at load" if "\nrefused" in "\n" + text else "raised" if "\nraised" in "\n" + text else \
        "run succeeded" if "run 1040000" in text else "run failed" if "\nrun " in "\n" + text else "other"
    if bad == UNLIKE_NUMPY and not same_meaning:
        # The mutation changed what a layer computes: outputs unlike the
        # description's are no fault.
        bad, outcome = None, "run succeeded, meaning changed"
    if not bad and doc is None and outcome != "run succeeded":
        bad = "the sample does not run: %s" % (text.strip().splitlines() or ["no output"])[-1]
    if bad:
        findings.append(("_pyznrt", bad, text))
    return index, os.path.basename(src), what, path, findings, outcome


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder (bin/, python/, examples/)")
    ap.add_argument("--count", type=int, default=300, help="mutated models to make (default 300)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=60, help="seconds per child (default 60)")
    ap.add_argument("--jobs", type=int, default=2, help="models probed at once (default 2)")
    ap.add_argument("--keep", help="folder that receives the models with findings")
    args = ap.parse_args()
    if args.count < 1 or args.jobs < 1 or args.timeout < 1:
        ap.error("--count, --jobs and --timeout must be positive")
    # The children run in folders of their own.
    args.build = os.path.abspath(args.build)
    examples = os.path.join(args.build, "examples")
    sources = sorted(os.path.join(examples, f) for f in os.listdir(examples) if f.endswith(".zno")) \
        if os.path.isdir(examples) else []
    if not sources:
        print("model_probe: no sample models in %s" % examples, file=sys.stderr)
        return 2
    docs = {}
    for src in sources:
        with zipfile.ZipFile(src) as zf:
            docs[src] = unpack(zf.read(graph_records(zf)[0]))
    args.env = sanitizer_env(args.build)
    args.models = tempfile.mkdtemp(prefix="znprobe-models.")
    rng = random.Random(args.seed)
    found = []
    outcomes = {}
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            # The samples themselves first: a probe whose samples do not run
            # (no firmware images, a broken build) would test nothing.
            jobs = [pool.submit(probe, args, "sample", src, None, 0) for src in sources]
            for i in range(args.count):
                src = sources[i % len(sources)]
                doc = unpack(pack(docs[src]))  # a fresh copy
                jobs.append(pool.submit(probe, args, i, src, doc, rng.randrange(2 ** 32)))
            # A full run takes minutes: a line of progress now and then.
            last_report = time.monotonic()
            for done, job in enumerate(concurrent.futures.as_completed(jobs), 1):
                if time.monotonic() - last_report >= PROGRESS_SECONDS and done < len(jobs):
                    last_report = time.monotonic()
                    print("model_probe: %d of %d models probed, %d findings so far" % (done, len(jobs), len(found)),
                          flush=True)
                index, src, what, path, findings, outcome = job.result()
                if index != "sample":
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
                for who, bad, text in findings:
                    found.append((index, src, what, who, bad))
                    print("model_probe: #%s (%s: %s): %s: %s" % (index, src, what, who, bad))
                    print("\n".join("    " + l for l in text.splitlines()[-30:]))
                    if args.keep and index != "sample":
                        os.makedirs(args.keep, exist_ok=True)
                        shutil.copy(path, args.keep)
    finally:
        shutil.rmtree(args.models, ignore_errors=True)
    print("model_probe: %d samples and %d mutated models (through _pyznrt: %s), %d findings" %
          (len(sources), args.count, ", ".join("%s %d" % kv for kv in sorted(outcomes.items())), len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
