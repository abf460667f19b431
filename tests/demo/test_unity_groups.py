"""The unity groups: scripts/unity-groups puts two files in one group only
when neither declares a name that the other holds, puts a file that opens
names outside any function or class (a using-directive, a using-declaration,
a namespace alias, also through a macro of a header it includes) last in its
group, and leaves alone a file that defines a macro or a class holding a type
of an unnamed namespace; it runs from any folder; and every zn_unity_group of
the tree still keeps that rule (a helper added to one file of a group, with
the name of something another file calls, would otherwise take that call
without a word from the compiler, and a `using namespace std;` at the end of
one file turns the next file's abs(-1.5) from 1 into 1.5)."""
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
    # Opens std for every file after it in a group: there the global
    # abs(int) of the next file's abs(-1.5) meets std::abs(double).
    "heartbeat_server.cc": "#include <cmath>\nint Beat() { return 1; }\nusing namespace std;\n",
    "info_tables.cc": "#include <cmath>\n#include <cstdlib>\ndouble Table() { return abs(-1.5); }\n",
    "declares_abs.cc": "#include <cmath>\nnamespace zn {\nusing std::abs;\n}  // namespace zn\nint Two() { return 2; }\n",
    "fs_alias.cc": "#include <filesystem>\nnamespace fs = std::filesystem;\nbool Here() { return fs::exists(\".\"); }\n",
    # What a function or a class opens ends with it.
    "local_using.cc": "#include <string>\nint Local() {\n  using namespace std;\n  return string(\"ab\").size();\n}\n",
    "member_using.cc": "struct Base { int f() { return 1; } };\nstruct Derived : Base { using Base::f; };\n"
                       "int Call() { return Derived().f(); }\n",
    # Opens std through a macro of a header (ctags, reading the file alone,
    # sees a call of OPEN_STD), directly or through another macro of
    # another header.
    "uses_open_macro.cc": "#include <cmath>\n#include \"open_std.h\"\nOPEN_STD\nint Beat() { return 1; }\n",
    "uses_prelude.cc": "#include \"prelude.h\"\nZN_PRELUDE\nint Pre() { return 1; }\n",
    # A macro of a header that opens nothing.
    "uses_shout.cc": "#include \"shout.h\"\nint Loud() { return SHOUT(2); }\n",
}

# Headers beside the fixture's files.
HEADERS = {
    "scale.h": "namespace other { long Scale(long v); }\n",
    "open_std.h": "#pragma once\n#define OPEN_STD using namespace std;\n",
    "prelude.h": "#pragma once\n#include \"open_std.h\"\n#define ZN_PRELUDE \\\n  OPEN_STD\n",
    "shout.h": "#pragma once\n#define SHOUT(x) ((x) * 10)\n",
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
    (["heartbeat_server.cc", "info_tables.cc"], 10, None),
    (["info_tables.cc", "heartbeat_server.cc"], 10, [["info_tables.cc", "heartbeat_server.cc"]]),
    (["declares_abs.cc", "plain_a.cc"], 10, None),
    (["fs_alias.cc", "plain_a.cc"], 10, None),
    (["plain_a.cc", "fs_alias.cc", "plain_b.cc", "plain_c.cc"], 10, [["plain_a.cc", "fs_alias.cc"],
                                                                    ["plain_b.cc", "plain_c.cc"]]),
    # One file that opens names a group, and that one last.
    (["plain_a.cc", "heartbeat_server.cc", "declares_abs.cc", "plain_b.cc"], 10,
     [["plain_a.cc", "heartbeat_server.cc"]]),
    (["local_using.cc", "member_using.cc", "plain_a.cc"], 10, [["local_using.cc", "member_using.cc", "plain_a.cc"]]),
    # A macro of a header that opens names opens them in the file that
    # names it: that file comes last.
    (["uses_open_macro.cc", "info_tables.cc"], 10, None),
    (["info_tables.cc", "uses_open_macro.cc"], 10, [["info_tables.cc", "uses_open_macro.cc"]]),
    (["uses_prelude.cc", "plain_a.cc"], 10, None),
    # One file that opens names a group, and that one last.
    (["plain_a.cc", "uses_prelude.cc", "uses_open_macro.cc", "plain_b.cc"], 10, [["plain_a.cc", "uses_prelude.cc"]]),
    (["uses_shout.cc", "plain_a.cc"], 10, [["uses_shout.cc", "plain_a.cc"]]),
]


def groups_printed(text):
    """[[files] of each zn_unity_group call] in text, and its target."""
    out = []
    for target, body in re.findall(r"zn_unity_group\((\S+)\s([^)]*)\)", text):
        out.append((target, body.split()))
    return out


@pytest.mark.parametrize("files,size,want", ROWS, ids=["+".join(r[0]) + "/%d" % r[1] for r in ROWS])
def test_groups_of_files(files, size, want, tmp_path):
    for name, text in HEADERS.items():
        (tmp_path / name).write_text(text)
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
                                  ["fixture", "a.cc", "--size", "1"], ["fixture", "missing.cc"], ["--tree"],
                                  ["--tree", "nobuild"], ["--tree", ".", "a.cc"], ["--tree", "--size", "3"]])
def test_wrong_arguments_are_refused(args, tmp_path):
    (tmp_path / "a.cc").write_text(FILES["plain_a.cc"])
    p = subprocess.run([SCRIPT] + args, cwd=tmp_path, capture_output=True, text=True)
    assert p.returncode == 2 and p.stdout == "", (p.returncode, p.stdout, p.stderr)
    assert p.stderr, "no line on standard error"


def test_runs_from_any_folder(tmp_path):
    """Files named absolute or from the checkout's top, from any working
    folder, are printed as their CMakeLists.txt names them."""
    (tmp_path / "lib" / "src").mkdir(parents=True)
    (tmp_path / "lib" / "CMakeLists.txt").write_text("")
    (tmp_path / "elsewhere").mkdir()
    for name in ("plain_a.cc", "plain_b.cc"):
        (tmp_path / "lib" / "src" / name).write_text(FILES[name])
    p = subprocess.run([SCRIPT, "fixture", str(tmp_path / "lib" / "src" / "plain_a.cc"),
                        str(tmp_path / "lib" / "src" / "plain_b.cc")], cwd=tmp_path / "elsewhere",
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert groups_printed(p.stdout) == [("fixture", ["src/plain_a.cc", "src/plain_b.cc"])], p.stdout
    # A target of the tree, its files named from the top, from a folder
    # outside the checkout: as from the target's own folder.
    path, target, files = tree_groups()[0]
    folder = os.path.dirname(path)
    here = subprocess.run([SCRIPT, target] + [os.path.relpath(f, folder) for f in files], cwd=folder,
                          capture_output=True, text=True)
    away = subprocess.run([SCRIPT, target] + [os.path.relpath(f, SOURCE) for f in files], cwd=tmp_path / "elsewhere",
                          capture_output=True, text=True)
    assert here.returncode == 0, here.stderr
    assert (away.returncode, away.stdout, away.stderr) == (0, here.stdout, here.stderr)


def test_tree_makes_every_group_again(tmp_path):
    """--tree rewrites the calls of each target from its files in the
    target's order (a copy of the script in a project of its own: the
    project is the script's checkout)."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPT, tmp_path / "scripts" / "unity-groups")
    for name in ("plain_a.cc", "plain_b.cc", "heartbeat_server.cc", "info_tables.cc"):
        (tmp_path / name).write_text(FILES[name])
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(fixture CXX)\nfunction(zn_unity_group)\nendfunction()\n"
        "add_library(lib STATIC plain_a.cc plain_b.cc heartbeat_server.cc info_tables.cc)\n"
        "# Unity groups.\nzn_unity_group(lib plain_a.cc info_tables.cc)\nzn_unity_group(lib plain_b.cc)\n"
        "# The end.\n")
    p = subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "build")], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    p = subprocess.run([str(tmp_path / "scripts" / "unity-groups"), "--tree", "build"], cwd=tmp_path,
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "CMakeLists.txt: lib: 1 groups of 3 files\n", p.stdout
    text = (tmp_path / "CMakeLists.txt").read_text()
    assert text.endswith("# Unity groups.\nzn_unity_group(lib plain_a.cc plain_b.cc heartbeat_server.cc)\n"
                         "# The end.\n"), text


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
            # CMake joins the files in the target's order, which zn_unity_group
            # checks is the order the call lists them in.
            if not unity.may_precede(info[a]) and a != files[-1]:
                broken.append("%s: %s opens names for the files after it" % (target, os.path.relpath(a, SOURCE)))
            for b in files[i + 1:]:
                if not unity.may_share(info[a], info[b]):
                    shared = sorted((info[a][0] & info[b][1]) | (info[b][0] & info[a][1]))
                    broken.append("%s: %s and %s share %s" % (target, os.path.relpath(a, SOURCE),
                                                              os.path.relpath(b, SOURCE), ", ".join(shared[:5])))
    assert not broken, "groups to make again with scripts/unity-groups:\n" + "\n".join(broken)
