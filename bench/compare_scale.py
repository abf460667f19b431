#!/usr/bin/python3
"""Loads and runs models of growing size along each axis a graph grows by
(layers in a chain, graph outputs, graph inputs, constants, nested graphs,
loop passes) through our runtime API and, where it is installed, the same
models as ONNX files through ONNX Runtime (graph optimisation off, one
thread), and prints for each size the load time, the fastest run, the peak
memory the load adds and the cost per item, with the growth of each: the
per-item cost at the largest size over that at the smallest (1.0 is linear
growth). Every run must give the model's known result.

usage: compare_scale.py [--build DIR] [--axes chain,outputs,...]
                        [--sizes AXIS=N,N,N ...] [--runs N] [--rounds N]
                        [--ort-dir DIR] [--install-ort] [--work DIR]

The axes (x an input of [2,3] float32 zeros, b a constant [2,3] of ones):
  chain     N layers x(k+1) = x(k) + b; one output          (1000,10000,100000)
  outputs   N independent layers y_k = x + b, each a graph output (250,1000,4000)
  inputs    N graph inputs x_k, summed by a chain s = s + x_k, then + b (250,1000,4000)
  constants N constants c_k of ones, s = s + c_k                (250,1000,4000)
  nested    N nested graphs in a chain, each s = s + b         (100,300,1000)
            (ours: subgraph layers, one nested runner each, of which a runner
            builds at most 1024; ONNX Runtime: If nodes on a constant true)
  loop      one loop layer of N passes of v = v + b            (100,1000,10000)

DIR defaults to ./build (or $ZN_BUILD_DIR); the models are written with
<DIR>/bin/zno_build from JSON descriptions, the ONNX files field by field.
Each figure is one process (<DIR>/bin/bench_load --runs for ours, node for
ONNX Runtime) that first loads a tiny model, so that libraries, the emulated
die and the runtimes' start-up are outside the figures; load seconds and peak
memory added are medians over the rounds, a run is the fastest of --runs
timed runs (after one untimed) over all rounds.

ONNX Runtime is onnxruntime-node under --ort-dir (default
$XDG_CACHE_HOME/znrt-bench, i.e. ~/.cache/znrt-bench); --install-ort installs
it there with npm (the package carries its CPU library). Without it the ONNX
Runtime columns are left out. The goals printed under the table: every axis's
growth at most 1.5 (per-item cost at the largest size over the smallest).

Exit status: 0 when every model ran with its known result and the goal was
met; 3 when they ran but the goal was missed (a line on standard error says
so, under the goal line); 1 when
a model failed or gave another result (the rows so far are printed), 2 for a
usage error.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

from ort_peer import field, ort_module, run_json, vfield

HX_SUCCESS = 1040000
# One load and the runs of one process; the largest models load in seconds.
DEADLINE = 900
SHAPE = [2, 3]
ELEMENTS = 6
AXES = {
    "chain": [1000, 10000, 100000],
    "outputs": [250, 1000, 4000],
    "inputs": [250, 1000, 4000],
    "constants": [250, 1000, 4000],
    "nested": [100, 300, 1000],
    "loop": [100, 1000, 10000],
}
GOAL_GROWTH = 1.5
GOAL_MISSED = 3  # the exit status of a run that measured every model and missed the goal


# ---- The models, as descriptions for zno_build -----------------------------------------------

def tensor(name, dtype="float32", shape=SHAPE):
    return {"name": name, "dtype": dtype, "shape": shape}


def ones(name):
    return dict(tensor(name), fill={"value": 1})


def describe(axis, n):
    """(description, expected sum of all outputs on inputs of zeros)."""
    x = [tensor("x")]
    if axis == "chain":
        layers = [{"op": "Add", "inputs": ["x" if k == 0 else "t%d" % (k - 1), "b"], "outputs": ["t%d" % k]}
                  for k in range(n)]
        return {"name": "chain", "inputs": x, "constants": [ones("b")], "layers": layers,
                "outputs": ["t%d" % (n - 1)]}, ELEMENTS * n
    if axis == "outputs":
        layers = [{"op": "Add", "inputs": ["x", "b"], "outputs": ["y%d" % k]} for k in range(n)]
        return {"name": "outputs", "inputs": x, "constants": [ones("b")], "layers": layers,
                "outputs": ["y%d" % k for k in range(n)]}, ELEMENTS * n
    if axis == "inputs":
        inputs = [tensor("x%d" % k) for k in range(n)]
        layers = [{"op": "Add", "inputs": ["x0" if k == 1 else "s%d" % (k - 1), "x%d" % k], "outputs": ["s%d" % k]}
                  for k in range(1, n)]
        layers.append({"op": "Add", "inputs": ["s%d" % (n - 1), "b"], "outputs": ["y"]})
        return {"name": "inputs", "inputs": inputs, "constants": [ones("b")], "layers": layers,
                "outputs": ["y"]}, ELEMENTS
    if axis == "constants":
        layers = [{"op": "Add", "inputs": ["x" if k == 0 else "s%d" % (k - 1), "c%d" % k], "outputs": ["s%d" % k]}
                  for k in range(n)]
        return {"name": "constants", "inputs": x, "constants": [ones("c%d" % k) for k in range(n)],
                "layers": layers, "outputs": ["s%d" % (n - 1)]}, ELEMENTS * n
    if axis == "nested":
        body = {"inputs": [tensor("p"), tensor("r")],
                "layers": [{"op": "Add", "inputs": ["p", "r"], "outputs": ["q"]}], "outputs": ["q"]}
        layers = [{"op": "Subgraph", "inputs": ["x" if k == 0 else "s%d" % (k - 1), "b"], "outputs": ["s%d" % k],
                   "body": body} for k in range(n)]
        return {"name": "nested", "inputs": x, "constants": [ones("b")], "layers": layers,
                "outputs": ["s%d" % (n - 1)]}, ELEMENTS * n
    if axis == "loop":
        scalar = lambda name, dtype, value: {"name": name, "dtype": dtype, "shape": [1], "values": [value]}
        body = {"inputs": [tensor("m", "int64", [1]), tensor("g", "bool", [1]), tensor("k", "int64", [1]),
                           tensor("d", "int64", [1]), tensor("v")],
                "constants": [ones("one")],
                "layers": [{"op": "Add", "inputs": ["v", "one"], "outputs": ["v2"]}],
                "outputs": ["m", "g", "k", "d", "v2"]}
        return {"name": "loop", "inputs": x,
                "constants": [scalar("loop_max", "int64", n), scalar("go", "bool", True),
                              scalar("start", "int64", 0), scalar("step", "int64", 1)],
                "layers": [{"op": "Loop", "inputs": ["loop_max", "go", "start", "step", "x"],
                            "outputs": ["ln", "lc", "li", "ls", "y"], "body": body}],
                "outputs": ["y"]}, ELEMENTS * n
    raise ValueError(axis)


# ---- The same models as ONNX files (IR 8, opset 13), written field by field from onnx.proto ----







FLOAT, BOOL, INT64 = 1, 9, 7


def value_info(name, elem=FLOAT, dims=SHAPE):
    shape = b"".join(field(1, vfield(1, d)) for d in dims)                 # TensorShapeProto.dim
    tensor_type = vfield(1, elem) + field(2, shape)                        # TypeProto.Tensor
    return field(1, name.encode()) + field(2, field(1, tensor_type))       # ValueInfoProto


def initializer(name, elem, dims, raw):
    return b"".join(vfield(1, d) for d in dims) + vfield(2, elem) + field(8, name.encode()) + field(9, raw)


def ones_init(name):
    return initializer(name, FLOAT, SHAPE, struct.pack("<f", 1.0) * ELEMENTS)


def node(op, inputs, outputs, name, attributes=b""):
    return (b"".join(field(1, i.encode()) for i in inputs) + b"".join(field(2, o.encode()) for o in outputs)
            + field(3, name.encode()) + field(4, op.encode()) + attributes)


def graph_attribute(name, graph):
    return field(5, field(1, name.encode()) + field(6, graph) + vfield(20, 5))  # AttributeProto, GRAPH


def graph(name, nodes, initializers=(), inputs=(), outputs=()):
    return (b"".join(field(1, n) for n in nodes) + field(2, name.encode())
            + b"".join(field(5, i) for i in initializers) + b"".join(field(11, i) for i in inputs)
            + b"".join(field(12, o) for o in outputs))


def onnx_model(axis, n):
    if axis == "chain":
        nodes = [node("Add", ["x" if k == 0 else "t%d" % (k - 1), "b"], ["t%d" % k], "a%d" % k) for k in range(n)]
        g = graph(axis, nodes, [ones_init("b")], [value_info("x")], [value_info("t%d" % (n - 1))])
    elif axis == "outputs":
        nodes = [node("Add", ["x", "b"], ["y%d" % k], "a%d" % k) for k in range(n)]
        g = graph(axis, nodes, [ones_init("b")], [value_info("x")], [value_info("y%d" % k) for k in range(n)])
    elif axis == "inputs":
        nodes = [node("Add", ["x0" if k == 1 else "s%d" % (k - 1), "x%d" % k], ["s%d" % k], "a%d" % k)
                 for k in range(1, n)]
        nodes.append(node("Add", ["s%d" % (n - 1), "b"], ["y"], "last"))
        g = graph(axis, nodes, [ones_init("b")], [value_info("x%d" % k) for k in range(n)], [value_info("y")])
    elif axis == "constants":
        nodes = [node("Add", ["x" if k == 0 else "s%d" % (k - 1), "c%d" % k], ["s%d" % k], "a%d" % k)
                 for k in range(n)]
        g = graph(axis, nodes, [ones_init("c%d" % k) for k in range(n)], [value_info("x")],
                  [value_info("s%d" % (n - 1))])
    elif axis == "nested":
        # If on a constant true: its then branch adds b to the value before
        # it (names of the enclosing graph are in scope in a branch).
        nodes = []
        for k in range(n):
            before = "x" if k == 0 else "s%d" % (k - 1)
            then = graph("then%d" % k, [node("Add", [before, "b"], ["q%d" % k], "q%d" % k)],
                         outputs=[value_info("q%d" % k)])
            other = graph("else%d" % k, [node("Identity", [before], ["e%d" % k], "e%d" % k)],
                          outputs=[value_info("e%d" % k)])
            nodes.append(node("If", ["yes"], ["s%d" % k], "if%d" % k,
                              graph_attribute("then_branch", then) + graph_attribute("else_branch", other)))
        g = graph(axis, nodes, [ones_init("b"), initializer("yes", BOOL, [], b"\x01")], [value_info("x")],
                  [value_info("s%d" % (n - 1))])
    elif axis == "loop":
        body = graph("body", [node("Identity", ["c"], ["c2"], "keep"), node("Add", ["v", "b"], ["v2"], "add")],
                     inputs=[value_info("i", INT64, []), value_info("c", BOOL, []), value_info("v")],
                     outputs=[value_info("c2", BOOL, []), value_info("v2")])
        nodes = [node("Loop", ["passes", "yes", "x"], ["y"], "loop", graph_attribute("body", body))]
        g = graph(axis, nodes, [ones_init("b"), initializer("passes", INT64, [], struct.pack("<q", n)),
                                initializer("yes", BOOL, [], b"\x01")], [value_info("x")], [value_info("y")])
    else:
        raise ValueError(axis)
    opset = field(1, b"") + vfield(2, 13)
    return vfield(1, 8) + field(2, b"compare_scale") + field(7, g) + field(8, opset)


def make_model(build, work, axis, n):
    """(zno path, onnx path, expected output sum)."""
    desc, want = describe(axis, n)
    base = os.path.join(work, "%s_%d" % (axis, n))
    if not os.path.exists(base + ".zno"):
        with open(base + ".json", "w") as f:
            json.dump(desc, f)
        subprocess.run([os.path.join(build, "bin", "zno_build"), base + ".json", base + ".zno"], check=True,
                       timeout=DEADLINE)
        os.remove(base + ".json")
    if not os.path.exists(base + ".onnx"):
        with open(base + ".onnx.tmp", "wb") as f:
            f.write(onnx_model(axis, n))
        os.replace(base + ".onnx.tmp", base + ".onnx")
    return base + ".zno", base + ".onnx", want


# ---- The runs --------------------------------------------------------------------------------

ORT_SCRIPT = r"""
const fs = require("fs");
const ort = require(process.argv[2]);
const kib = (key) => Number(fs.readFileSync("/proc/self/status", "utf8").match(new RegExp(key + ":\\s*(\\d+)"))[1]);
const options = {graphOptimizationLevel: "disabled", intraOpNumThreads: 1, interOpNumThreads: 1,
                 executionMode: "sequential"};
const zeros = (session) => {
  const feeds = {};
  for (const name of session.inputNames) feeds[name] = new ort.Tensor("float32", new Float32Array(6), [2, 3]);
  return feeds;
};
(async () => {
  const warm = await ort.InferenceSession.create(process.argv[3], options);
  await warm.run(zeros(warm));
  await warm.release();
  fs.writeFileSync("/proc/self/clear_refs", "5");  // the peak starts over from the present size
  const before = kib("VmRSS");
  const start = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(process.argv[4], options);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const added = kib("VmHWM") - before;
  const feeds = zeros(session);
  let out = await session.run(feeds);
  let fastest = Infinity;
  for (let i = 0; i < Number(process.argv[5]); ++i) {
    const t = process.hrtime.bigint();
    out = await session.run(feeds);
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - t) / 1e9);
  }
  let sum = 0;
  for (const name of session.outputNames) for (const v of out[name].data) sum += v;
  console.log(JSON.stringify({seconds: seconds, peak_added_kib: added, run_status: 0, output_sum: sum,
                              run_seconds: fastest}));
  await session.release();
})().catch((e) => { console.error(e); process.exit(1); });
"""






def parse_sizes(specs, parser):
    sizes = {axis: list(v) for axis, v in AXES.items()}
    for spec in specs:
        axis, _, values = spec.partition("=")
        try:
            numbers = [int(v) for v in values.split(",") if v]
        except ValueError:
            numbers = []
        if axis not in AXES or not numbers or any(v < 2 or v > 1000000 for v in numbers):
            parser.error("--sizes takes AXIS=N,N,... with an axis of %s and sizes from 2 to 1000000"
                         % ",".join(AXES))
        sizes[axis] = sorted(numbers)
    return sizes


def main():
    # The description once, then the rest of the text.
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--build", default=os.environ.get("ZN_BUILD_DIR", "build"))
    parser.add_argument("--axes", default=",".join(AXES), help="axes to measure (default: all)")
    parser.add_argument("--sizes", action="append", default=[], metavar="AXIS=N,N,N",
                        help="sizes of one axis (repeatable)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per process (default 5)")
    parser.add_argument("--rounds", type=int, default=1, help="processes per model and peer (default 1)")
    cache = os.environ.get("XDG_CACHE_HOME", os.path.join(os.path.expanduser("~"), ".cache"))
    parser.add_argument("--ort-dir", default=os.path.join(cache, "znrt-bench"))
    parser.add_argument("--install-ort", action="store_true")
    parser.add_argument("--work", help="folder for the generated models (default: a temporary one, removed)")
    args = parser.parse_args()
    axes = [a for a in args.axes.split(",") if a]
    if not axes or any(a not in AXES for a in axes):
        parser.error("--axes takes a list of %s" % ",".join(AXES))
    if not 1 <= args.runs <= 1000 or not 1 <= args.rounds <= 100:
        parser.error("runs from 1 to 1000, rounds from 1 to 100")
    sizes = parse_sizes(args.sizes, parser)
    build = os.path.abspath(args.build)
    bench = os.path.join(build, "bin", "bench_load")
    for tool in (bench, os.path.join(build, "bin", "zno_build")):
        if not os.access(tool, os.X_OK):
            sys.exit("compare_scale: %s not built (cmake --build %s --target bench_load zno_build)" % (tool, build))
    ort = ort_module(args.ort_dir, args.install_ort, "compare_scale")

    work = args.work or tempfile.mkdtemp(prefix="znscale-")
    os.makedirs(work, exist_ok=True)
    try:
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir, exist_ok=True)
        env = dict(os.environ, ZN_EMU_ROOT=os.path.join(work, "emu"))
        script = os.path.join(work, "ort_scale.js")
        with open(script, "w") as f:
            f.write(ORT_SCRIPT)
        warm_zno, warm_onnx, _ = make_model(build, work, "chain", 2)
        peers = ["ours"] + (["ort"] if ort else [])
        rows = []
        measured = False
        try:
            measure(axes, sizes, peers, args, build, work, bench, ort, script, env, run_dir, warm_zno, warm_onnx,
                    rows)
            measured = True
        finally:
            worst = report(axes, peers, rows) if rows else 0.0
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if measured and worst > GOAL_GROWTH:
        print("compare_scale: the goal was missed: growth %.2f above %.1f" % (worst, GOAL_GROWTH), file=sys.stderr)
        sys.exit(GOAL_MISSED)


def measure(axes, sizes, peers, args, build, work, bench, ort, script, env, run_dir, warm_zno, warm_onnx, rows):
    """Appends a row per axis and size to rows; a failure ends it with the rows so far kept."""
    for axis in axes:
        for n in sizes[axis]:
            zno, onnx, want = make_model(build, work, axis, n)
            row = {"axis": axis, "n": n}
            for peer in peers:
                got = []
                for _ in range(args.rounds):
                    if peer == "ours":
                        argv = [bench, "--warmup", warm_zno, "--runs", str(args.runs), zno]
                    else:
                        argv = ["node", script, ort, warm_onnx, onnx, str(args.runs)]
                    result = run_json(argv, env, run_dir, DEADLINE)
                    if result.get("run_status") != {"ours": HX_SUCCESS, "ort": 0}[peer] or \
                            abs(result.get("output_sum", 0) - want) > 1e-6 * max(1, want):
                        raise RuntimeError("%s: %s of %d loaded but its run gave %s (want a sum of %d)"
                                           % (peer, axis, n, result, want))
                    got.append(result)
                row[peer] = {"load": statistics.median(r["seconds"] for r in got),
                             "run": min(r["run_seconds"] for r in got),
                             "peak": statistics.median(r["peak_added_kib"] for r in got) / 1024}
            rows.append(row)
            print("%s %d done (load average %.1f)" % (axis, n, os.getloadavg()[0]), file=sys.stderr)


def report(axes, peers, rows):
    print("load (median) and fastest run per model, per item in us; growth = per-item cost at the largest"
          " size over the smallest (machine load %.1f)" % os.getloadavg()[0])
    head = "%-9s %7s" % ("axis", "N")
    for peer in peers:
        head += " | %-4s %9s %9s %8s %8s %8s" % (peer, "load s", "run ms", "peak MiB", "load/N", "run/N")
    if "ort" in peers:
        head += " | ours/ort load  run"
    print(head)
    worst = 0.0
    for axis in axes:
        mine = [r for r in rows if r["axis"] == axis]
        for r in mine:
            line = "%-9s %7d" % (axis, r["n"])
            for peer in peers:
                f = r[peer]
                line += " | %-4s %9.3f %9.3f %8.1f %8.2f %8.3f" % ("", f["load"], f["run"] * 1e3, f["peak"],
                                                                    f["load"] / r["n"] * 1e6,
                                                                    f["run"] / r["n"] * 1e6)
            if "ort" in peers:
                line += " | %13.2f %5.2f" % (r["ours"]["load"] / r["ort"]["load"], r["ours"]["run"] / r["ort"]["run"])
            print(line)
        if len(mine) > 1:
            first, last = mine[0], mine[-1]
            line = "%-9s %7s" % (axis, "growth")
            for peer in peers:
                g_load = (last[peer]["load"] / last["n"]) / (first[peer]["load"] / first["n"])
                g_run = (last[peer]["run"] / last["n"]) / (first[peer]["run"] / first["n"])
                if peer == "ours":
                    worst = max(worst, g_load, g_run)
                line += " | %-4s %9s %9s %8s %8.2f %8.2f" % ("", "", "", "", g_load, g_run)
            print(line)
    print("goal: every axis's growth (ours) at most %.1f; worst measured %.2f" % (GOAL_GROWTH, worst))
    return worst


if __name__ == "__main__":
    main()
