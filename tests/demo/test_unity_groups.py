"""The unity groups: scripts/unity-groups puts two files in one group only
when neither declares a name that the other holds, and leaves alone a file
that defines a macro or a class holding a type of an unnamed namespace; and
every zn_unity_group of the tree still keeps that rule (a helper added to one
file of a group, with the name of something another file calls, would
otherwise take that call without a word from the compiler)."""
import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("ZN_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "unity-groups")

pytestmark = pytest.mark.skipif(not shutil.which("ctags"), reason="universal-ctags is not installed")


def script():
    loader = importlib.machinery.SourceFileLoader("unity_groups", SCRIPT)
    spec = importlib.util.spec_from_loader("unity_groups", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# Files of a fixture: a name and its text.
FILES = {
    "helper_int.cc": "namespace {\nint Scale(int v) { return v * 2; }\n}  // namespace\nint UseInt() { return Scale(1); }\n",
    # Calls Scale(long), declared in a header, from another namespace:
    # grouped with helper_int.cc, the unnamed namespace's Scale(int) would
    # join the overload set.
    "calls_scale.cc": "#include \"scale.h\"\nusing namespace other;\nlong UseLong() { return Scale(2L); }\n",
    "plain_a.cc": "namespace {\nint Alpha() { return 1; }\n}  // namespace\nint UseAlpha() { return Alpha(); }\n",
    "plain_b.cc": "namespace {\nint Beta() { return 2; }\n}  // namespace\nint UseBeta() { return Beta(); }\n",
    "plain_c.cc": "namespace {\nint Gamma() { return 3; }\n}  // namespace\nint UseGamma() { return Gamma(); }\n",
    "macro.cc": "#define LIMIT 4\nint Limit() { return LIMIT; }\n",
    "holds_unnamed.cc": "namespace {\nstruct Hidden { int v; };\n}  // namespace\n"
                        "namespace api {\nstruct Holder { Hidden h; };\nint Read(const Holder& x) { return x.h.v; }\n}\n",
    # Declares a type with the name another file uses for something else.
    "alias_user.cc": "namespace lib { struct Image { int w; }; }\nusing namespace lib;\nint Width(const Image& i) "
                     "{ return i.w; }\n",
    "alias_maker.cc": "namespace {\nusing Image = int;\n}  // namespace\nint Pixels(Image n) { return n; }\n",
}

# (files given, --size, the groups printed or None for no group)
ROWS = [
    (["helper_int.cc", "calls_scale.cc"], 10, None),
    (["plain_a.cc", "plain_b.cc", "plain_c.cc"], 10, [["plain_a.cc", "plain_b.cc", "plain_c.cc"]]),
    (["plain_a.cc", "plain_b.cc", "plain_c.cc"], 2, [["plain_a.cc", "plain_b.cc"]]),
    (["plain_a.cc", "macro.cc", "plain_b.cc"], 10, [["plain_a.cc", "plain_b.cc"]]),
    (["plain_a.cc", "holds_unnamed.cc", "plain_b.cc"], 10, [["plain_a.cc", "plain_b.cc"]]),
    (["alias_user.cc", "alias_maker.cc"], 10, None),
    (["helper_int.cc", "plain_a.cc", "calls_scale.cc", "plain_b.cc"], 10,
     [["helper_int.cc", "plain_a.cc", "plain_b.cc"]]),
]


def groups_printed(text):
    """[[files] of each zn_unity_group call] in text, and its target."""
    out = []
    for target, body in re.findall(r"zn_unity_group\((\S+)\s([^)]*)\)", text):
        out.append((target, body.split()))
    return out


@pytest.mark.parametrize("files,size,want", ROWS, ids=["+".join(r[0]) + "/%d" % r[1] for r in ROWS])
def test_groups_of_files(files, size, want, tmp_path):
    (tmp_path / "scale.h").write_text("namespace other { long Scale(long v); }\n")
    for name in files:
        (tmp_path / name).write_text(FILES[name])
    p = subprocess.run([SCRIPT, "fixture"] + files + ["--size", str(size)], cwd=tmp_path, capture_output=True,
                       text=True)
    if want is None:
        assert p.returncode == 1 and p.stdout == "", (p.returncode, p.stdout, p.stderr)
        assert "no two files of fixture can share a group" in p.stderr, p.stderr
        return
    assert p.returncode == 0, p.stderr
    assert groups_printed(p.stdout) == [("fixture", g) for g in want], p.stdout


@pytest.mark.parametrize("args", [[], ["fixture"], ["--bogus", "fixture", "a.cc"], ["fixture", "a.cc", "--size"],
                                  ["fixture", "a.cc", "--size", "1"], ["fixture", "missing.cc"]])
def test_wrong_arguments_are_refused(args, tmp_path):
    (tmp_path / "a.cc").write_text(FILES["plain_a.cc"])
    p = subprocess.run([SCRIPT] + args, cwd=tmp_path, capture_output=True, text=True)
    assert p.returncode == 2 and p.stdout == "", (p.returncode, p.stdout, p.stderr)
    assert p.stderr, "no line on standard error"


def tree_groups():
    """(CMakeLists.txt, target, [files]) of every zn_unity_group in the tree."""
    out = []
    for top in ("src", "tests", "bench", "examples", "fuzz"):
        for folder, _, names in os.walk(os.path.join(SOURCE, top)):
            if "CMakeLists.txt" in names:
                path = os.path.join(folder, "CMakeLists.txt")
                with open(path) as f:
                    for target, files in groups_printed(f.read()):
                        out.append((path, target, [os.path.join(folder, n) for n in files]))
    return out


def test_the_trees_groups_keep_the_rule():
    """Every two files of each group in the tree may still share it."""
    groups = tree_groups()
    assert groups, "no zn_unity_group found in the tree"
    unity = script()
    broken = []
    for path, target, files in groups:
        info = {f: unity.file_info(f) for f in files}
        for i, a in enumerate(files):
            if info[a][2]:
                broken.append("%s: %s must be compiled alone" % (target, os.path.relpath(a, SOURCE)))
            for b in files[i + 1:]:
                if not unity.may_share(info[a], info[b]):
                    shared = sorted((info[a][0] & info[b][1]) | (info[b][0] & info[a][1]))
                    broken.append("%s: %s and %s share %s" % (target, os.path.relpath(a, SOURCE),
                                                              os.path.relpath(b, SOURCE), ", ".join(shared[:5])))
    assert not broken, "groups to make again with scripts/unity-groups:\n" + "\n".join(broken)
