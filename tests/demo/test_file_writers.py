"""Every file the system's C and C++ code opens for writing is opened by the
platform's file helpers (src/platform/src/files.cc: PrivateFileWriter,
WriteFileReplacing, OpenAppendFile, OpenLogFile), which write an output whole
or not at all and never through a link. This check scans src/, examples/ and
the tools of tests/tools/ for the ways to open a file for writing outside them (std::ofstream and
std::fstream, fopen/freopen with a writing mode, O_CREAT, O_TRUNC and
O_TMPFILE, creat, mkstemp and tmpfile) with comments and string literals set
aside; every place that stays is listed, with its reason, in
file_writers.exceptions beside this file. The checker itself is tested on
small fixture trees."""
import fnmatch
import os
import re

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
EXCEPTIONS = os.path.join(HERE, "file_writers.exceptions")

# The helpers' own home: the one file allowed every way of opening.
HOMES = {"src/platform/src/files.cc"}
# The system's code and tools (op_run and its .npy writer live in tests/tools);
# a test's own fixtures (*_test.cc) are no output of the system.
SCANNED = ("src", "examples", "tests/tools")
SKIPPED_SUFFIX = "_test.cc"
EXTENSIONS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")
KINDS = ("ofstream", "fopen", "O_CREAT", "O_TRUNC", "O_TMPFILE", "creat", "mkstemp", "tmpfile")

# A raw string literal's opening: an optional encoding prefix, R, the
# delimiter (at most 16 characters) and "(".
RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s"]{0,16})\(')
INCLUDE = re.compile(r"[ \t]*#[ \t]*include[^\n]*")


def strip(text):
    """The code of a C or C++ text with comments blanked (line breaks kept)
    and each string literal replaced by a token @S<n>@, n its index in the
    list also returned (the literal's characters without quotes, escapes as
    written). Character literals become blanks; digit separators (1'000)
    stay part of their number."""
    out = []
    strings = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        include = INCLUDE.match(text, i) if i == 0 or text[i - 1] == "\n" else None
        if include:
            # A header's name (<fstream>) is no use of what it declares.
            i = include.end()
            continue
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            # A comment's line continues after a backslash at its end.
            while j < n and j > 0 and text[j - 1] == "\\":
                k = text.find("\n", j + 1)
                j = n if k < 0 else k
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(" " + "\n" * text.count("\n", i, j))
            i = j
            continue
        raw = RAW_OPEN.match(text, i)
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = ")" + raw.group(1) + '"'
            j = text.find(end, raw.end())
            j = n if j < 0 else j
            strings.append(text[raw.end():j])
            out.append("@S%d@" % (len(strings) - 1) + "\n" * text.count("\n", i, j))
            i = min(n, j + len(end))
            continue
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            strings.append(text[i + 1:j])
            out.append("@S%d@" % (len(strings) - 1))
            i = j + 1
            continue
        if c == "'":
            # A digit separator when the run of word characters before it
            # is a number; a character literal otherwise.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
                k -= 1
            if k < i and text[k].isdigit():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" ")
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), strings


STREAM = re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?w?o?fstream\b|\b(?:std\s*::\s*)?(?:basic_)?filebuf\b")
FOPEN = re.compile(r"\b(?:fopen|fopen64|freopen|freopen64|Fopen)\s*\(")
FLAG = re.compile(r"\b(O_CREAT|O_TRUNC|O_TMPFILE)\b")
CREAT = re.compile(r"\b(?:creat|creat64)\s*\(")
MKSTEMP = re.compile(r"\bmk(?:o)?stemps?\s*\(")
TMPFILE = re.compile(r"\btmpfile(?:64)?\s*\(")
STRING_TOKEN = re.compile(r"^@S(\d+)@$")
DECLARED = re.compile(r"\bFILE\s*\*\s*(?:\w+\s*::\s*)*$")


def call_arguments(code, start):
    """The top-level arguments of the call whose "(" is at start (split at
    commas outside brackets), over as many lines as it takes."""
    depth, args, cur = 0, [], []
    for ch in code[start:]:
        if ch in "([{":
            depth += 1
            if depth == 1:
                continue
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(cur).strip())
                return args
        elif ch == "," and depth == 1:
            args.append("".join(cur).strip())
            cur = []
            continue
        cur.append(ch)
    return args


def writes_mode(arg, strings):
    """Whether a stdio mode argument may open for writing: a literal with w,
    a or +, or anything that is not a literal (a mode chosen at run time)."""
    m = STRING_TOKEN.match(arg)
    if not m:
        return True
    return any(ch in strings[int(m.group(1))] for ch in "wa+")


def findings(text):
    """(line, kind) for every way of opening a file for writing in text."""
    code, strings = strip(text)
    found = []

    def line_of(pos):
        return code.count("\n", 0, pos) + 1

    for m in STREAM.finditer(code):
        found.append((line_of(m.start()), "ofstream"))
    for m in FOPEN.finditer(code):
        if DECLARED.search(code, 0, m.start()):
            continue  # the declaration or definition of an opener itself
        args = call_arguments(code, m.end() - 1)
        if len(args) >= 2 and writes_mode(args[1], strings):
            found.append((line_of(m.start()), "fopen"))
    for m in FLAG.finditer(code):
        found.append((line_of(m.start()), m.group(1)))
    for pattern, kind in ((CREAT, "creat"), (MKSTEMP, "mkstemp"), (TMPFILE, "tmpfile")):
        for m in pattern.finditer(code):
            found.append((line_of(m.start()), kind))
    return sorted(set(found))


def scan(root):
    """{relative path: [(line, kind), ...]} for the sources under root."""
    result = {}
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(EXTENSIONS) or name.endswith(SKIPPED_SUFFIX):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    found = findings(f.read())
                if found:
                    result[rel] = found
    return result


def read_exceptions(path):
    """{relative path: (set of kinds, reason)} from lines "PATH: KIND[,KIND]:
    REASON"; a line that is not of that form is an error. PATH may be a
    pattern ("src/emulator/**"); the kind "*" allows every kind (the files
    another piece of work owns, settled when it is merged)."""
    entries, errors = {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(":", 2)]
            kinds = set(k.strip() for k in parts[1].split(",")) if len(parts) == 3 else set()
            if len(parts) != 3 or not parts[2] or not kinds or not kinds <= set(KINDS) | {"*"}:
                errors.append("%s:%d: not PATH: KIND[,KIND]: REASON with kinds from %s" % (path, number, KINDS))
                continue
            if parts[0] in entries:
                errors.append("%s:%d: %s listed twice" % (path, number, parts[0]))
            entries[parts[0]] = (kinds, parts[2])
    return entries, errors


def check(root, exceptions_path):
    """The problems of the tree at root: openings for writing outside the
    helpers that no exception lists, and exceptions that list what is no
    longer there."""
    entries, problems = read_exceptions(exceptions_path)
    found = scan(root)

    def listed(rel):
        kinds = set()
        for pattern, (allowed, _) in entries.items():
            if fnmatch.fnmatchcase(rel, pattern):
                kinds |= set(KINDS) if "*" in allowed else allowed
        return kinds

    for rel, places in sorted(found.items()):
        if rel in HOMES:
            continue
        allowed = listed(rel)
        for line, kind in places:
            if kind not in allowed:
                problems.append("%s:%d: %s outside the platform's file helpers (platform/files.h)" % (rel, line, kind))
    for pattern, (kinds, _) in sorted(entries.items()):
        if "*" in kinds:
            continue
        present = set(kind for rel, places in found.items() if fnmatch.fnmatchcase(rel, pattern)
                      for _, kind in places)
        for kind in sorted(kinds - present):
            problems.append("%s: listed for %s, which it no longer has: remove it from %s"
                            % (pattern, kind, os.path.basename(exceptions_path)))
    return problems


def test_the_tree_opens_files_for_writing_only_through_the_helpers():
    if not os.path.isdir(os.path.join(SOURCE, "src", "platform")):
        pytest.skip("no source tree at %s" % SOURCE)
    problems = check(SOURCE, EXCEPTIONS)
    assert problems == [], "\n".join(problems)


# ---- the checker on fixture trees ------------------------------------------

FIXTURES = [
    # (what, source text, the kinds found)
    ("an ofstream", 'void f() { std::ofstream out("x"); }\n', ["ofstream"]),
    ("an ofstream without std::", "using namespace std;\nofstream out;\n", ["ofstream"]),
    ("an fstream member", "class A {\n  std::fstream f_;\n};\n", ["ofstream"]),
    ("an ifstream", 'std::ifstream in("x");\n', []),
    ("a stream named in a comment", "// std::ofstream out(path);\n/* std::fstream\n f; */ int x;\n", []),
    ("a stream named in a string", 'const char* s = "std::ofstream out";\n', []),
    ("a stream named in a raw string", 'auto s = R"x(std::ofstream ")" out)x";\n', []),
    ("fopen for writing", 'FILE* f = fopen(p, "wb");\n', ["fopen"]),
    ("fopen for appending over lines", 'FILE* f = std::fopen(\n  path.c_str(),\n  "a");\n', ["fopen"]),
    ("fopen with a mode chosen at run time", "FILE* f = fopen(p, mode);\n", ["fopen"]),
    ("fopen for reading", 'FILE* f = fopen(p, "rb");\n', []),
    ("fopen of a name with a comma, for reading", 'FILE* f = fopen(Name(a, "w").c_str(), "r");\n', []),
    ("the platform's Fopen for appending", 'FILE* f = zn::platform::Fopen(p, "a+");\n', ["fopen"]),
    ("freopen", 'freopen("log", "w", stdout);\n', ["fopen"]),
    ("open with O_CREAT over lines",
     "int fd = ::open(path,\n               O_WRONLY |\n               O_CREAT, 0644);\n", ["O_CREAT"]),
    ("flags kept in a variable", "const int kFlags = O_WRONLY | O_TRUNC;\nint fd = open(p, kFlags);\n", ["O_TRUNC"]),
    ("open for reading", "int fd = open(p, O_RDONLY | O_CLOEXEC);\n", []),
    ("creat", "int fd = creat(p, 0644);\n", ["creat"]),
    ("a name that starts with creat", 'creatAndSaveData("x", p, 1);\n', []),
    ("mkstemp", "int fd = mkstemp(name);\n", ["mkstemp"]),
    ("digit separators before a writer", "int n = 1'000'000;\nstd::ofstream out;\n", ["ofstream"]),
    ("a quote character before a writer", "char q = '\"';\nstd::ofstream out;\n", ["ofstream"]),
    ("a line-continued comment", "// note \\\n std::ofstream out;\nint x;\n", []),
    ("an include of <fstream>", "#include <fstream>\n  #  include <cstdio>\nint x;\n", []),
    ("the declaration of an opener", "FILE* Fopen(const char* path, const char* mode);\n", []),
]


@pytest.mark.parametrize("what,text,kinds", FIXTURES, ids=[f[0] for f in FIXTURES])
def test_findings_in_a_source_text(what, text, kinds):
    assert [kind for _, kind in findings(text)] == kinds


def make_tree(tmp_path, files, exceptions):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    listed = tmp_path / "exceptions"
    listed.write_text(exceptions)
    return str(tmp_path), str(listed)


CLEAN = {
    "src/platform/src/files.cc": "int fd = ::open(p, O_WRONLY | O_CREAT, 0644);\n",
    "src/lib/a.cc": '#include "platform/files.h"\nvoid f() { zn::platform::PrivateFileWriter w("x"); }\n',
    "src/lib/old.cc": "int fd = open(p, O_RDWR | O_CREAT, 0600);  // a lock file\n",
}
CLEAN_EXCEPTIONS = "# fixture\nsrc/lib/old.cc: O_CREAT: a lock file of the die\n"


def test_a_clean_fixture_tree_passes(tmp_path):
    assert check(*make_tree(tmp_path, CLEAN, CLEAN_EXCEPTIONS)) == []


def test_an_ofstream_added_to_a_file_of_src_fails(tmp_path):
    files = dict(CLEAN)
    files["src/lib/a.cc"] += 'void g() {\n  std::ofstream out("table.csv", std::ios::trunc);\n}\n'
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS))
    assert problems == ["src/lib/a.cc:4: ofstream outside the platform's file helpers (platform/files.h)"]


def test_a_new_kind_in_a_listed_file_fails(tmp_path):
    files = dict(CLEAN)
    files["src/lib/old.cc"] += 'FILE* f = fopen("x", "w");\n'
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS))
    assert problems == ["src/lib/old.cc:2: fopen outside the platform's file helpers (platform/files.h)"]


def test_the_tools_are_scanned_too_and_tests_are_not(tmp_path):
    files = dict(CLEAN)
    files["examples/tools/t.cc"] = "int fd = mkstemp(name);\n"
    files["tests/tools/npy.cc"] = 'std::ofstream out(path);\n'
    files["tests/tools/npy_test.cc"] = 'std::ofstream("fixture.npy") << bytes;\n'
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS))
    assert problems == ["examples/tools/t.cc:1: mkstemp outside the platform's file helpers (platform/files.h)",
                        "tests/tools/npy.cc:1: ofstream outside the platform's file helpers (platform/files.h)"]


def test_a_pattern_or_an_owned_file_allows_what_it_names(tmp_path):
    files = dict(CLEAN)
    files["src/emulator/src/die.cc"] = "int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);\n"
    files["src/lib/sink.cc"] = 'std::ofstream out("probe");\n'
    listed = CLEAN_EXCEPTIONS + "src/emulator/**: O_CREAT,O_TRUNC: the die's files\n" + \
        "src/lib/sink.cc: *: owned by the log/die work\nsrc/lib/spare.cc: *: owned by the log/die work\n"
    assert check(*make_tree(tmp_path, files, listed)) == []
    files["src/emulator/src/die.cc"] += "std::ofstream log;\n"
    assert check(*make_tree(tmp_path, files, listed)) == [
        "src/emulator/src/die.cc:2: ofstream outside the platform's file helpers (platform/files.h)"]


def test_a_stale_or_malformed_exception_fails(tmp_path):
    files = dict(CLEAN)
    files["src/lib/old.cc"] = "int x;\n"
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS + "src/lib/b.cc: O_CREAT\n"))
    assert len(problems) == 2, problems
    assert "not PATH: KIND[,KIND]: REASON" in problems[0]
    assert problems[1].startswith("src/lib/old.cc: listed for O_CREAT, which it no longer has")
