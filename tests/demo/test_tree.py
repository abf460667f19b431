"""The tree holds the project's files only: no log or other output of a test
run (a test binary started from the checkout once wrote its logs there, and
they were committed). Every tracked file must be one that .gitignore does not
exclude, and no tracked file is a log."""
import os
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not SOURCE, reason="run through ctest (ZN_SOURCE_DIR unset)")


def git_ls_files(*args):
    git = shutil.which("git")
    if git is None or not os.path.exists(os.path.join(SOURCE, ".git")):
        pytest.skip("the source folder is no git checkout")
    # Only read: a checkout of another owner (a test run as another user) is
    # read all the same.
    done = subprocess.run([git, "-c", "safe.directory=*", "-C", SOURCE, "ls-files", "-z", *args],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [p for p in done.stdout.decode().split("\0") if p]


def test_no_tracked_file_is_one_the_tree_ignores():
    ignored = git_ls_files("--cached", "--ignored", "--exclude-standard")
    assert ignored == [], "tracked files that .gitignore excludes (test output?): %s" % ignored[:20]


def test_no_log_or_test_folder_is_tracked():
    tracked = git_ls_files()
    assert "CMakeLists.txt" in tracked and "README.md" in tracked
    stray = [p for p in tracked
             if p.endswith(".log") or p.split("/")[0] == "logs" or "_logs" in p.split("/")[0]
             or p.split("/")[0].startswith("zntest.")]
    assert stray == [], "logs or test output in the tree: %s" % stray[:20]
