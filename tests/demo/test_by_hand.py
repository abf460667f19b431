"""A test binary started by hand, as README's Layout describes: it works in a
temporary folder of its own from before its libraries load (the runtime's
logger writes ./rt_config.json while it loads), so the folder it is started
from stays as it was; each of its tests starts in a folder of its own, so
that two tests that make the same name both pass; and the folder is gone
when the binary has ended."""
import os
import subprocess

import pytest

BUILD = os.environ.get("ZN_BUILD_DIR")

pytestmark = pytest.mark.skipif(not BUILD, reason="run through ctest (ZN_BUILD_DIR unset)")

# (binary, GoogleTest filter): the first two each make "folder", "fifo" and
# more in their working folder.
ROWS = [
    ("platform_test", "Platform.ReadRegularFileUpTo:Platform.OpenAppendFile"),
    ("znss_units_test", "ZnssConfigFile.*:ZnssRender.*"),
    ("rtcommon_helpers_test", "*"),
]


@pytest.mark.parametrize("binary,tests", ROWS, ids=[r[0] for r in ROWS])
def test_a_binary_started_by_hand(binary, tests, tmp_path):
    path = os.path.join(BUILD, "tests", binary)
    if not os.access(path, os.X_OK):
        pytest.skip("%s is not built" % binary)
    start = tmp_path / "start"
    tmp = tmp_path / "tmp"
    start.mkdir()
    tmp.mkdir()
    # As from a shell: none of the variables the suite's wrapper sets.
    env = {k: v for k, v in os.environ.items() if k not in ("ZN_TEST_DIR", "ZN_EMU_ROOT", "ZN_PLATFORM")}
    env["TMPDIR"] = str(tmp)
    env.pop("ZN_KEEP_TEST_DIRS", None)
    p = subprocess.run([path, "--gtest_filter=" + tests], cwd=start, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace", timeout=240)
    assert p.returncode == 0, (p.stdout + p.stderr)[-3000:]
    assert "[  PASSED  ]" in p.stdout, p.stdout[-3000:]
    assert os.listdir(start) == [], "written where the binary was started: %s" % os.listdir(start)
    assert os.listdir(tmp) == [], "left in TMPDIR: %s" % os.listdir(tmp)
