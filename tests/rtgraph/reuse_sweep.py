#!/usr/bin/python3
"""Sweep of memory reuse over the sample models of a build.

For every layer output of every graph of every sample model (main graphs and
the nested graphs of loops, conditions, batch loops and subgraphs) and every
other tensor of the same graph, writes a model file whose output lies in that
tensor's memory (has_mem_reuse, reuse_name, data_offset, is_static_data; data
offsets 0, 8, 2^40, 2^63 and 2^64-8, static and not) and runs it through the
Python module _pyznrt on the sample's inputs, in a child process with a time
limit. A variant may be refused at load or fail its run; a finding is a run
that reports success with an output that differs from the numpy reference
(examples/zno_reference.py; outputs of tensor- and vector-engine layers, which
the emulated engines do not compute, are not compared), a child ended by a
signal, a sanitizer report, or a child that does not finish in time.

  reuse_sweep.py --build DIR [--jobs N] [--timeout SECONDS] [--sample NAME]...
                 [--limit N] [--keep DIR] [--only reuse|plan|slot]

Beyond one reuse at a time, it tries plans as a compiler's memory planner
writes them: each layer's output in place over one of its inputs (with the
reshapes that view that output moved along), all such in-place writes of a
graph at once, each of those in every run order that moves one layer as early
or as late as its inputs and readers allow, and each static slot of a nested
graph moved onto the slot of a tensor of the enclosing graph (the enclosing
graph first reads a copy of its input in a slot of its own, which the nested
graph's layer and the layers after it read). Every 30 seconds and at the end
it prints how many variants have run.

Exit status: 0 without findings, 1 with findings (listed, and the models kept
in --keep when given), 2 for a usage error.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model_probe as probe  # noqa: E402  (MessagePack, model files, children)

OFFSETS = [0, 8, 1 << 40, 1 << 63, (1 << 64) - 8]

def graphs_of(doc):
    """(label, graph document) of the main graph and every nested graph."""
    out = [("main", doc)]
    for name, nested in sorted((doc.get("sub_graph_map") or {}).items()):
        if isinstance(nested, dict):
            out.append((name, nested))
    return out


def variants(doc):
    """(graph label, output, target, offset, static) of every reuse to try."""
    for label, g in graphs_of(doc):
        tensors = list(g.get("input_names", []))
        outputs = []
        for layer in probe.layers(g):
            for name in layer.get("output_names", []):
                if isinstance(name, str) and name not in tensors:
                    tensors.append(name)
                    outputs.append(name)
        for out in outputs:
            for target in tensors:
                if target == out:
                    continue
                for static in (True, False):
                    for offset in OFFSETS:
                        yield label, out, target, offset, static


# ---- Plans of several reuses, run orders and nested slots ---------------------------------

CONTROL_FLOW = (244, 245, 246, 272)
RESHAPES = (69, 233)


def writer_of(g, name):
    for layer in probe.layers(g):
        if name in layer.get("output_names", []):
            return layer
    return None


def owner_of(g, name):
    """(tensor whose memory name lies in, data offset, static) of a tensor."""
    layer = writer_of(g, name)
    if layer is None:
        return name, 0, False
    p = probe.prop_of(layer, name)
    static = bool(p.get("is_static_data"))
    if p.get("has_mem_reuse"):
        return p.get("reuse_name"), p.get("data_offset", 0) if static else 0, static
    return name, 0, static


def views_of(g, name):
    """The reshapes that view name, directly or through other reshapes."""
    out, todo = [], [name]
    while todo:
        t = todo.pop()
        for layer in probe.layers(g):
            if layer.get("op_type") in RESHAPES and layer.get("input_names", [None])[0] == t:
                for o in layer.get("output_names", []):
                    out.append(o)
                    todo.append(o)
    return out


def in_place_steps(g, nested):
    """(output, input) pairs a planner may write in place: a layer that
    moves data, over an input of its element type that is no constant (and,
    in a nested graph, no input of that graph)."""
    inputs = set(g.get("input_names", []))
    for layer in probe.layers(g):
        if layer.get("op_type") in RESHAPES + CONTROL_FLOW + (248,):
            continue
        for out in layer.get("output_names", []):
            dtype = probe.prop_of(layer, out).get("data_type")
            for t in layer.get("input_names", []):
                w = writer_of(g, t)
                if (w is None and (nested or t not in inputs)) or (w is not None and w.get("op_type") == 248):
                    continue
                tdtype = (g.get("input_property", {}).get(t) or {}).get("data_type") if w is None else \
                    probe.prop_of(w, t).get("data_type")
                if tdtype == dtype:
                    yield out, t


def put_in_place(g, out, t):
    """out over the memory t lies in, at t's place; its views move along."""
    owner, offset, static = owner_of(g, t)
    layer = writer_of(g, out)
    p = probe.prop_of(layer, out)
    if t in g.get("input_names", []):
        static = bool(p.get("is_static_data"))
    p.update(has_mem_reuse=True, reuse_name=owner, data_offset=offset, is_static_data=static)
    if static and "static_bytes" not in p:
        p["static_bytes"] = 0
    for v in views_of(g, out):
        q = probe.prop_of(writer_of(g, v), v)
        q.update(has_mem_reuse=True, reuse_name=owner, data_offset=offset, is_static_data=static)


def orders(g):
    """The run order as written, and each order that moves one layer to the
    earliest or the latest place its inputs and readers allow."""
    order = list(g.get("order_list", []))
    by_index = {l.get("layer_index"): l for l in probe.layers(g)}
    writes = {}
    for i in order:
        for o in (by_index.get(i) or {}).get("output_names", []):
            writes[o] = i
    out = [order]
    for k, i in enumerate(order):
        layer = by_index.get(i) or {}
        if layer.get("op_type") == 248:
            continue
        needs = {writes[t] for t in layer.get("input_names", []) if t in writes}
        readers = {j for j in order if set((by_index.get(j) or {}).get("input_names", [])) &
                   set(layer.get("output_names", []))}
        rest = order[:k] + order[k + 1:]
        first = max([rest.index(j) + 1 for j in needs if j in rest] + [0])
        last = min([rest.index(j) for j in readers if j in rest] + [len(rest)])
        for at in (first, last):
            moved = rest[:at] + [i] + rest[at:]
            if moved not in out:
                out.append(moved)
    return out


def plans(doc):
    """(graph label, [(output, input) written in place], order) of each plan."""
    for label, g in graphs_of(doc):
        steps = list(in_place_steps(g, label != "main"))
        sets = [[st] for st in steps]
        together = [st for k, st in enumerate(steps) if st[0] not in [o for o, _ in steps[:k]]]
        if len(together) > 1:
            sets.append(together)  # one input per output
        for chosen in sets:
            trial = probe.unpack(probe.pack(g))
            for out, t in chosen:
                put_in_place(trial, out, t)
            for order in orders(trial):
                yield ("plan", label, tuple(chosen), tuple(order))


def copy_of_input(doc, desc):
    """The main graph reads c_<a> = max(a, a), in a new slot of the pool,
    instead of a float input a of its first control-flow layer; gives the
    slot's (name, offset), or None."""
    loops = [l for l in probe.layers(doc) if l.get("op_type") in CONTROL_FLOW]
    specs = {i["name"]: i for i in desc.get("inputs", [])}
    for layer in loops:
        for a in layer.get("input_names", []):
            spec = specs.get(a)
            if not spec or spec.get("dtype") != "float32":
                continue
            shape = list(spec["shape"])
            nbytes = 4
            for d in shape:
                nbytes *= d
            info = doc["model_version_info_map"]
            pool = int(info["static_mem_pool_size"])
            info["static_mem_pool_size"] = str(pool + (nbytes + 127) // 128 * 128)
            name = "c_" + a
            index = max(l["layer_index"] for l in probe.layers(doc)) + 1
            k = doc["order_list"].index(layer["layer_index"])
            for later in doc["order_list"][k:]:
                w = next(l for l in probe.layers(doc) if l["layer_index"] == later)
                w["input_names"] = [name if n == a else n for n in w.get("input_names", [])]
            doc["order_list"].insert(k, index)
            at = doc["layer_list"].index(layer)
            doc["layer_list"].insert(at, {
                "layer_index": index, "op_type": 238, "input_names": [a, a], "output_names": [name],
                "attr": {"func_name": "Maximum", "lib_name": ""},
                "output_property": {name: {"data_type": 3, "is_static_data": True, "static_offset": pool,
                                           "static_bytes": nbytes, "static_shape": shape, "data_offset": 0}}})
            return name, pool
    return None


def nested_slots(doc, desc):
    """("slot", nested graph, output, static offset, copy) of each static
    slot of a nested graph on each static slot of the main graph (with the
    copy of an input, or as written)."""
    main_slots = []
    for with_copy in (False, True):
        d = probe.unpack(probe.pack(doc))
        if with_copy and copy_of_input(d, desc) is None:
            continue
        for layer in probe.layers(d):
            for o in layer.get("output_names", []):
                p = probe.prop_of(layer, o)
                if p.get("is_static_data") and not p.get("has_mem_reuse") and layer.get("op_type") != 248:
                    main_slots.append((p.get("static_offset", 0), with_copy))
    for label, g in graphs_of(doc):
        if label == "main":
            continue
        for layer in probe.layers(g):
            for o in layer.get("output_names", []):
                p = probe.prop_of(layer, o)
                if not p.get("is_static_data") or p.get("has_mem_reuse"):
                    continue
                for offset, with_copy in sorted(set(main_slots)):
                    if offset != p.get("static_offset"):
                        yield ("slot", label, o, offset, with_copy)


def apply(doc, variant, desc=None):
    if variant[0] == "plan":
        _, label, chosen, order = variant
        g = dict(graphs_of(doc))[label]
        for out, t in chosen:
            put_in_place(g, out, t)
        g["order_list"] = list(order)
        return
    if variant[0] == "slot":
        _, label, out, offset, with_copy = variant
        if with_copy:
            copy_of_input(doc, desc)
        g = dict(graphs_of(doc))[label]
        probe.prop_of(writer_of(g, out), out)["static_offset"] = offset
        return
    label, out, target, offset, static = variant
    g = dict(graphs_of(doc))[label]
    for layer in probe.layers(g):
        if out in layer.get("output_names", []):
            p = probe.prop_of(layer, out)
            p.update(has_mem_reuse=True, reuse_name=target, data_offset=offset, is_static_data=static)
            if static and "static_bytes" not in p:
                p["static_bytes"] = 0
            return
    raise KeyError(out)


def sweep_one(args, index, src, doc_bytes, variant, desc):
    doc = probe.unpack(doc_bytes)
    if variant is not None:
        with open(desc, encoding="utf-8") as f:
            apply(doc, variant, json.load(f))
    path = os.path.join(args.models, "reuse_%05d.zno" % index)
    probe.write_model(src, path, probe.pack(doc))
    env = dict(args.env)
    if "PY_PRELOAD" in env:
        env["LD_PRELOAD"] = env["PY_PRELOAD"]
    # The probe's child runs the model on the reference's inputs and compares
    # every output that the emulated engines compute with the reference.
    bad, text, _ = probe.run_child([probe.PYTHON, "-c", probe.PY_CHILD, path, desc, probe.EXAMPLES], env,
                                   args.timeout, verdict=True)
    if bad is None and variant is None and "run 1040000" not in text.splitlines():
        bad = "the unchanged sample does not run"  # the sweep would show nothing
    lines = text.splitlines()
    outcome = "refused at load" if any(l.startswith("refused") or l.startswith("raised") for l in lines) else \
        "run succeeded" if "run 1040000" in lines else "run failed" if any(l.startswith("run ") for l in lines) \
        else "other"
    if variant is None:
        outcome = "control " + outcome
    if bad:
        outcome = bad
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(path, args.keep)
    os.unlink(path)
    return index, variant, outcome, bad, text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder (python/, examples/)")
    ap.add_argument("--jobs", type=int, default=4, help="variants run at once (default 4)")
    ap.add_argument("--timeout", type=int, default=60, help="seconds per child (default 60)")
    ap.add_argument("--sample", action="append", help="only this sample (repeatable)")
    ap.add_argument("--limit", type=int, default=0, help="at most this many variants (0: all)")
    ap.add_argument("--keep", help="folder that receives the models with findings")
    ap.add_argument("--only", choices=["reuse", "plan", "slot"],
                    help="only single reuses, only plans of several, or only nested slots")
    args = ap.parse_args()
    if args.jobs < 1 or args.timeout < 1 or args.limit < 0:
        ap.error("--jobs and --timeout must be positive, --limit not negative")
    args.build = os.path.abspath(args.build)
    examples = os.path.join(args.build, "examples")
    names = sorted(f[:-4] for f in os.listdir(examples) if f.endswith(".zno")) if os.path.isdir(examples) else []
    if args.sample:
        names = [n for n in names if n in args.sample]
    if not names:
        print("reuse_sweep: no sample models in %s" % examples, file=sys.stderr)
        return 2
    args.env = probe.sanitizer_env(args.build)
    # The engine firmware images lie beside the programs.
    args.env["PATH"] = os.path.join(args.build, "bin") + os.pathsep + args.env.get("PATH", "")
    args.models = tempfile.mkdtemp(prefix="znreuse-models.")
    work = []
    try:
        for name in names:
            src = os.path.join(examples, name + ".zno")
            with zipfile.ZipFile(src) as zf:
                doc_bytes = zf.read(probe.graph_records(zf)[0])
            desc = os.path.join(examples, name + ".json")
            doc = probe.unpack(doc_bytes)
            with open(desc, encoding="utf-8") as f:
                description = json.load(f)
            kinds = {"reuse": lambda: variants(doc), "plan": lambda: plans(doc),
                     "slot": lambda: nested_slots(doc, description)}
            for kind in ([args.only] if args.only else ["reuse", "plan", "slot"]):
                for v in [None] if kind == (args.only or "reuse") else []:
                    work.append((name, src, doc_bytes, v, desc))
                for v in kinds[kind]():
                    work.append((name, src, doc_bytes, v, desc))
        if args.limit:
            work = work[:args.limit]
            names = sorted(set(w[0] for w in work))
        outcomes, found = {}, []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            jobs = [pool.submit(sweep_one, args, i, src, doc_bytes, v, desc)
                    for i, (name, src, doc_bytes, v, desc) in enumerate(work)]
            done, shown = 0, time.monotonic()
            for job in concurrent.futures.as_completed(jobs):
                index, variant, outcome, bad, text = job.result()
                done += 1
                if time.monotonic() - shown >= 30 or done == len(jobs):
                    shown = time.monotonic()
                    print("reuse_sweep: %d of %d run, %d findings" % (done, len(jobs), len(found) + bool(bad)),
                          flush=True)
                sample = work[index][0]
                outcomes.setdefault(sample, {}).setdefault(outcome, 0)
                outcomes[sample][outcome] += 1
                if bad:
                    found.append((index, sample, variant, bad))
                    print("reuse_sweep: #%d %s %s: %s" % (index, sample, variant, bad), flush=True)
                    print("\n".join("    " + l for l in text.splitlines()[-12:]), flush=True)
    finally:
        shutil.rmtree(args.models, ignore_errors=True)
    for sample in sorted(outcomes):
        print("reuse_sweep: %s: %s" % (sample, ", ".join("%s %d" % kv for kv in sorted(outcomes[sample].items()))))
    print("reuse_sweep: %d variants and %d unchanged samples, %d findings" %
          (len(work) - len(names), len(names), len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
