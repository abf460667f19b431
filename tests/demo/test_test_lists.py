"""The test command's check of the ctest lists (scripts/check-test-lists,
which scripts/test runs between the build and ctest): a list that is missing,
empty, cut short, garbled or that names a test twice is named in a line and
fails the run, where ctest alone would run what is left and say 100%."""
import os
import subprocess

import pytest

BUILD = os.environ.get("ZN_BUILD_DIR")
SOURCE = os.environ.get("ZN_SOURCE_DIR")

pytestmark = pytest.mark.skipif(not BUILD or not SOURCE, reason="run through ctest (ZN_BUILD_DIR unset)")


def listed(*names):
    """A list as the build writes it, with its last line counting the tests."""
    text = ""
    for n in names:
        text += "add_test( [=[%s]=] /bin/true --gtest_filter=%s)\n" % (n, n)
        text += "set_tests_properties( [=[%s]=] PROPERTIES WORKING_DIRECTORY /tmp TIMEOUT 300)\n" % n
    text += "set( x_TESTS %s)\n" % " ".join(names)
    return text + "# zn-test-list-end %d tests\n" % len(names)


WHOLE = listed("Suite.one", "Suite.two", "Suite.three")
LISTS = {
    "whole_test": WHOLE,
    "empty_test": "",
    "cut_test": WHOLE[: len(WHOLE) // 2],
    # What a second writer's second pass left: the start again after the end.
    "doubled_test": WHOLE + WHOLE,
    "twice_test": listed("Suite.one", "Suite.one"),
    "none_test": listed(),
    "missing_test": None,
    "not_text_test": "add_test( [=[\xff]=] /bin/true)\n",
}
BAD = sorted(n for n in LISTS if n != "whole_test")


def check(build):
    p = subprocess.run([os.path.join(SOURCE, "scripts", "check-test-lists"), str(build)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=60)
    return p.returncode, p.stdout


def folder(tmp_path, lists):
    manifest = []
    for name, text in lists.items():
        path = tmp_path / ("%s_tests.cmake" % name)
        if text is not None:
            path.write_bytes(text.encode("latin-1"))
        manifest.append("%s=%s" % (name, path))
    (tmp_path / "zn_test_lists.txt").write_text("\n".join(manifest) + "\n")
    return tmp_path


def test_every_list_that_is_not_whole_is_named(tmp_path):
    status, out = check(folder(tmp_path, LISTS))
    assert status == 1, out
    lines = out.splitlines()
    for name in BAD:
        assert any("test list of %s " % name in line for line in lines), (name, out)
    assert not any("whole_test" in line for line in lines), out


def test_whole_lists_pass(tmp_path):
    status, out = check(folder(tmp_path, {"whole_test": WHOLE, "other_test": listed("A.b")}))
    assert status == 0, out


def test_a_folder_without_a_manifest_fails(tmp_path):
    status, out = check(tmp_path)
    assert status == 1 and "zn_test_lists.txt" in out, out


def test_the_lists_of_this_build_are_whole():
    status, out = check(BUILD)
    assert status == 0, out


def test_the_test_command_checks_the_lists():
    # A line that runs the check (not a comment, not inside one) before the
    # line that runs ctest.
    with open(os.path.join(SOURCE, "scripts", "test")) as f:
        lines = [line.strip() for line in f]
    calls = [n for n, line in enumerate(lines) if line.startswith('scripts/check-test-lists "$BUILD_DIR"')]
    runs = [n for n, line in enumerate(lines) if line.startswith("ctest ")]
    assert calls, "scripts/test does not check the lists"
    assert runs and calls[0] < runs[0], "scripts/test checks the lists after ctest"
