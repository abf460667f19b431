"""What the rtgraph suites share to run one model through _pyznrt: the child
script's common body (device blocks sized from GetModelInfo, the inputs
filled, the outputs filled with 0xA5, the run, the outputs read back), the
rewrite of a model file's records after a change of its graph document or
configuration, and the run of a child in a fresh folder and emulator root
(model_probe.run_child) under the build's sanitizer runtime, giving the JSON
of its last line. What each suite loads, compares and reports stays in its
own file."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model_probe as mp  # noqa: E402  (the probe's model reader and writer, child runner)

BUILD = os.environ.get("ZN_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))

# argv: the model file, its description, the examples folder (zno_reference).
_HEAD = r"""
import json, sys
import numpy as np
import _pyznrt as z
path, desc_path, examples = sys.argv[1:4]
sys.path.insert(0, examples)
import zno_reference as ref
desc = ref.load_description(desc_path)
"""

# After a load that succeeded, with arrays holding the inputs by name: one
# block per input and output (at least a byte each), kept in mems in that
# order; then status and groups of the run. outputs_back() gives each
# output's name, the bytes read back from its block and its tensor.
_RUN = r"""
info = zno.GetModelInfo()
mgr = z.MmzMgr()
mems = []
def tensor(shape, dtype, nbytes, data):
    n = max(int(nbytes), 1)
    mem = mgr.MmzAlloc(0, n)
    mems.append((mem, n))
    host = np.zeros(n, np.uint8)
    host[:min(n, len(data))] = data[:n]
    mgr.MmzFromHost(mem, host, n)
    return z.Tensor(mem, list(shape), dtype)
ins = [tensor(s, t, b, np.frombuffer(np.ascontiguousarray(arrays[name]).tobytes(), np.uint8))
       for name, s, t, b in zip(info.input_names, info.input_shapes, info.input_types, info.input_bytes)]
outs = [tensor(s, t, b, np.full(max(int(b), 1), 0xA5, np.uint8))
        for s, t, b in zip(info.output_shapes, info.output_types, info.output_bytes)]
status, groups = zno.Run([ins], [outs])
def outputs_back():
    for name, (mem, n), t in zip(info.output_names, mems[len(ins):], groups[0]):
        back = np.zeros(n, np.uint8)
        mgr.MmzToHost(mem, back, n)
        yield name, back, t
"""

# The blocks freed, the result dict printed as the last line.
_END = r"""
for mem, _ in mems:
    mgr.MmzFree(mem)
print(json.dumps(result))
"""


def child(load, report):
    """The child script: the description loaded as desc; load (the model's
    load into zno, leaving after its own line on a refusal, and the inputs
    as arrays); the blocks and the run; report (result from status and
    outputs_back())."""
    return _HEAD + load.strip("\n") + "\n" + _RUN + report.strip("\n") + "\n" + _END


def change_model(src, path, mutate, doc=True, config=True):
    """Writes the records of the model file src to path (stored, in their
    order; src may be path) with mutate applied to the main graph document
    (doc) and to the graph configuration record (config), in that order of
    arguments; only the records asked for are decoded and written anew."""
    with mp.zipfile.ZipFile(src) as zf:
        records = {info.filename: zf.read(info.filename) for info in zf.infolist()}
    doc_name = [n for n in records if n.endswith("/bins/main_graph")][0]
    cfg_name = [n for n in records if n.endswith("/bins/main_graph_config")][0]
    parts = []
    if doc:
        parts.append(mp.unpack(records[doc_name]))
    if config:
        parts.append(json.loads(records[cfg_name]))
    mutate(*parts)
    if doc:
        records[doc_name] = mp.pack(parts[0])
    if config:
        records[cfg_name] = json.dumps(parts[-1]).encode()
    with mp.zipfile.ZipFile(path, "w", mp.zipfile.ZIP_STORED) as zf:
        for n, data in records.items():
            zf.writestr(n, data)


def run(script, path, desc, build=BUILD):
    """Runs script on the model file path and its description desc in a
    child of its own, the interpreter given the build's sanitizer runtime
    first; gives the JSON of its last line and the child's text."""
    env = mp.sanitizer_env(os.path.abspath(build))
    if "PY_PRELOAD" in env:
        env["LD_PRELOAD"] = env["PY_PRELOAD"]
    bad, text, status = mp.run_child([mp.PYTHON, "-c", script, path, desc, mp.EXAMPLES], env, 120)
    assert bad is None and status == 0, text
    lines = [l for l in text.splitlines() if l.startswith("{")]
    assert lines, text
    return json.loads(lines[-1]), text
