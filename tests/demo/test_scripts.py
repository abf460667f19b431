"""Every script of the tree (a file that starts with "#!") carries its run
bit, so that the commands README.md and examples/README.md give run as
written: a script stored without it ends with "Permission denied" (exit 126)."""
import os

import pytest

SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not SOURCE, reason="run through ctest (ZN_SOURCE_DIR unset)")

# Folders that hold scripts; build folders lie beside them, not inside.
TOPS = ("scripts", "tests", "bench", "examples", "fuzz", ".ci")


def scripts():
    found = []
    for top in TOPS:
        for folder, _, files in os.walk(os.path.join(SOURCE, top)):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    if f.read(2) == b"#!":
                        found.append(os.path.relpath(path, SOURCE))
    return sorted(found)


def test_every_script_has_its_run_bit():
    found = scripts()
    # The ones README.md runs by name are among them.
    for named in ("scripts/demo", "scripts/test", "tests/rtgraph/model_probe.py", "examples/zno_reference.py"):
        assert named in found
    missing = [p for p in found if not os.access(os.path.join(SOURCE, p), os.X_OK)]
    assert missing == [], "scripts without their run bit: %s" % missing
