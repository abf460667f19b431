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
                 [--limit N] [--keep DIR]

Exit status: 0 without findings, 1 with findings (listed, and the models kept
in --keep when given), 2 for a usage error.
"""
import argparse
import concurrent.futures
import os
import shutil
import sys
import tempfile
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


def apply(doc, variant):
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
        apply(doc, variant)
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
            for v in [None] + list(variants(probe.unpack(doc_bytes))):
                work.append((name, src, doc_bytes, v, desc))
        if args.limit:
            work = work[:args.limit]
            names = sorted(set(w[0] for w in work))
        outcomes, found = {}, []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            jobs = [pool.submit(sweep_one, args, i, src, doc_bytes, v, desc)
                    for i, (name, src, doc_bytes, v, desc) in enumerate(work)]
            for job in concurrent.futures.as_completed(jobs):
                index, variant, outcome, bad, text = job.result()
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
