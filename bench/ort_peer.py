"""What the load and scale comparisons share about their peer: the few
protobuf fields an ONNX file of theirs needs (written by hand, so that no
onnx package is needed) and ONNX Runtime from npm (onnxruntime-node), run
by node in a child that prints one JSON line."""
import json
import os
import shutil
import subprocess
import sys


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    """A length-delimited protobuf field (wire type 2)."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def vfield(number, value):
    """A varint protobuf field (wire type 0)."""
    return varint(number << 3) + varint(value)


def ort_module(ort_dir, install, prog):
    """The onnxruntime-node folder under ort_dir; installed there with npm
    when `install`, else None (with a line on stderr: the comparison then
    leaves ONNX Runtime's columns out) when it or node is not there."""
    module = os.path.join(ort_dir, "node_modules", "onnxruntime-node")
    if os.path.isdir(module) and shutil.which("node") is not None:
        return module
    if not install:
        print("%s: %s: its columns are left out; --install-ort installs it there with npm (needs node and npm)"
              % (prog, "node is not on PATH" if os.path.isdir(module)
                 else "ONNX Runtime (onnxruntime-node) is not installed under " + ort_dir),
              file=sys.stderr)
        return None
    if shutil.which("npm") is None or shutil.which("node") is None:
        sys.exit("%s: --install-ort needs node and npm" % prog)
    os.makedirs(ort_dir, exist_ok=True)
    # The package carries its CPU library; its install script only fetches
    # the GPU one.
    subprocess.run(["npm", "install", "--prefix", ort_dir, "--no-audit", "--no-fund", "--ignore-scripts",
                    "onnxruntime-node"], check=True)
    return module


def run_json(argv, env, cwd, deadline):
    """The last line of a child's output as JSON; a child that fails raises."""
    p = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=deadline)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], p.returncode, p.stderr.strip()[-400:]))
    return json.loads(p.stdout.strip().splitlines()[-1])
