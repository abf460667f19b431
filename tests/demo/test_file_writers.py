"""Every file the system's C and C++ code writes or replaces by name is opened
by the platform's file helpers (src/platform/src/files.cc: PrivateFileWriter,
WriteFileReplacing, OpenAppendFile, OpenLogFile), which write an output whole
or not at all and never through a link. This check scans src/, examples/ and
the tools of tests/tools/ for the other ways to do it, with comments and
string literals set aside:

- streams that may write (std::ofstream, std::fstream, std::filebuf);
- the flags that create, empty or write (O_CREAT, O_TRUNC, O_TMPFILE,
  O_WRONLY, O_RDWR) wherever they are written, a variable of flags included,
  and open/openat given flags chosen at run time;
- fopen/freopen (and the platform's Fopen) and fdopen with a writing mode;
- creat, mkstemp and its kin, tmpfile;
- rename/renameat, link/linkat, symlink/symlinkat, mkfifo/mknod, truncate,
  and std::filesystem's copy, copy_file, rename, resize_file,
  create_symlink, create_directory_symlink, copy_symlink, create_hard_link;
- popen and system, which run a shell (programs are run from argument
  vectors, never through one);
- a #define that names one of these calls (a macro alias), and every call of
  such an alias, in the file that defines it or in any other.

Every place that stays is listed, with its reason, in file_writers.exceptions
beside this file, by its place in its file: the function it is in, or the
call's own text (read_exceptions says how), never the whole file, so a new
writer in a listed file fails the check. The checker itself is tested on
small fixture trees."""
import collections
import os
import re
import shutil

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
EXCEPTIONS = os.path.join(HERE, "file_writers.exceptions")

# The helpers' own home: the one file allowed every way of writing.
HOMES = {"src/platform/src/files.cc"}
# The system's code and tools (op_run and its .npy writer live in tests/tools);
# a test's own fixtures (*_test.cc) are no output of the system.
SCANNED = ("src", "examples", "tests/tools")
SKIPPED_SUFFIX = "_test.cc"
EXTENSIONS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")

# A raw string literal's opening: an optional encoding prefix, R, the
# delimiter (at most 16 characters) and "(".
RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s"]{0,16})\(')
RAW_PREFIX = re.compile(r'(?<![\w])(?:u8|u|U|L)?R$')
# What strip looks at: comments, literals, and an #include's line (a header's
# name, <fstream>, is no use of what it declares).
SPECIAL = re.compile(r'//|/\*|["\']|^[ \t]*#[ \t]*include[^\n]*', re.M)
NUMBER_BEFORE = re.compile(r'\b\d\w*$')


def strip(text):
    """The code of a C or C++ text with comments blanked (line breaks kept)
    and each string literal replaced by a token @S<n>@, n its index in the
    list also returned (the literal's characters without quotes, escapes as
    written). Character literals become blanks; digit separators (1'000)
    stay part of their number."""
    out = []
    strings = []
    i, n = 0, len(text)
    while True:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            break
        j, token = m.start(), m.group(0)
        if token[0] in " \t#":
            out.append(text[i:j])
            i = m.end()
        elif token == "//":
            out.append(text[i:j])
            k = text.find("\n", j)
            k = n if k < 0 else k
            # A comment's line continues after a backslash at its end.
            while k < n and text[k - 1] == "\\":
                e = text.find("\n", k + 1)
                k = n if e < 0 else e
            out.append("\n" * text.count("\n", j, k))
            i = k
        elif token == "/*":
            out.append(text[i:j])
            k = text.find("*/", j + 2)
            k = n if k < 0 else k + 2
            out.append(" " + "\n" * text.count("\n", j, k))
            i = k
        elif token == '"':
            prefix = RAW_PREFIX.search(text, max(i, j - 3), j)
            raw = RAW_OPEN.match(text, prefix.start()) if prefix else None
            if raw:
                out.append(text[i:prefix.start()])
                end = ")" + raw.group(1) + '"'
                k = text.find(end, raw.end())
                k = n if k < 0 else k
                strings.append(text[raw.end():k])
                out.append("@S%d@" % (len(strings) - 1) + "\n" * text.count("\n", j, k))
                i = min(n, k + len(end))
                continue
            out.append(text[i:j])
            k = j + 1
            while k < n and text[k] != '"' and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            strings.append(text[j + 1:k])
            out.append("@S%d@" % (len(strings) - 1))
            i = k + 1
        else:
            # A digit separator when the run of word characters before it
            # is a number; a character literal otherwise.
            if NUMBER_BEFORE.search(text, max(i, j - 64), j):
                out.append(text[i:j + 1])
                i = j + 1
                continue
            out.append(text[i:j])
            k = j + 1
            while k < n and text[k] != "'" and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            out.append(" ")
            i = k + 1
    return "".join(out), strings


STRING_TOKEN = re.compile(r"@S(\d+)@")
IDENT = re.compile(r"[A-Za-z_]\w*")


def compact(code):
    """code with every blank dropped that does not part two words: the form
    in which a place's text is compared."""
    code = re.sub(r"\s+", " ", code).strip()
    return re.sub(r" (?!\w)|(?<!\w) ", "", code)


def shown(code, strings):
    """code as a reader writes it: blanks run together, string tokens as the
    literals they stand for."""
    code = re.sub(r"\s+", " ", code).strip()
    return STRING_TOKEN.sub(lambda m: '"%s"' % strings[int(m.group(1))], code)


def place_key(text):
    """The form of a call's text, as an exception gives it, in which it is
    compared with the text of a place in the code."""
    code, strings = strip(text)
    return STRING_TOKEN.sub(lambda m: '"%s"' % strings[int(m.group(1))], compact(code))


# ---- the ways of writing ---------------------------------------------------

STREAM = re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?w?o?fstream\b|\b(?:std\s*::\s*)?(?:basic_)?filebuf\b")
FLAGS = ("O_CREAT", "O_TRUNC", "O_TMPFILE", "O_WRONLY", "O_RDWR")
FLAG = re.compile(r"\b(%s)\b" % "|".join(FLAGS))
# A flag that stands after a single & (flags & O_CREAT, flags & ~(O_CREAT |
# O_EXCL), flags &= ~O_TRUNC) is tested or cleared: it makes no opening write.
MASKED = re.compile(r"(?<!&)&=?\s*~?\s*(?:\(\s*(?:O_\w+\s*\|\s*)*)*$")
CALL = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
# Words that may come before a call but are no type of a declaration.
NOT_TYPES = {"return", "co_return", "co_await", "co_yield", "throw", "else", "do", "case", "and", "or", "not",
             "new", "delete", "sizeof", "decltype", "noexcept"}
QUALIFIER = re.compile(r"(?:(?:\b(?!(?:%s)\b)[A-Za-z_]\w*\s*)?::\s*)+$" % "|".join(sorted(NOT_TYPES)))
DIRECTIVE = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
DEFINE = re.compile(r"[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)(\([^)]*\))?")
FS_ALIAS = re.compile(r"\bnamespace\s+([A-Za-z_]\w*)\s*=\s*(?:::\s*)?std\s*::\s*(?:experimental\s*::\s*)?filesystem\b")


def _mode_writes(index):
    """A stdio mode argument that may write: a literal with w, a or +, or any
    mode chosen at run time."""
    def test(qualifier, args, strings, constants):
        if len(args) <= index:
            return False
        m = re.fullmatch(r"@S(\d+)@", args[index])
        return m is None or any(ch in strings[int(m.group(1))] for ch in "wa+")
    return test


def _flags_at_run_time(index):
    """Flags of open/openat that are not written out as O_ constants (a
    variable, a parameter): what they hold is found where it is written, or
    not at all."""
    def test(qualifier, args, strings, constants):
        return len(args) > index and any(not w.startswith("O_") and w not in constants
                                         for w in IDENT.findall(args[index]))
    return test


def _every_call(qualifier, args, strings, constants):
    return True


def _libc(qualifier, aliases):
    return qualifier in ("", "::", "std::", "::std::")


def _filesystem(qualifier, aliases):
    return qualifier.endswith("filesystem::") or qualifier[:-2].lstrip(":") in aliases


def _filesystem_or_plain(qualifier, aliases):
    # std::filesystem's own names are found unqualified too: a path argument
    # finds them by argument-dependent lookup.
    return qualifier == "" or _filesystem(qualifier, aliases)


def _any_qualifier(qualifier, aliases):
    return True


def _two_paths_when_plain(qualifier, args, strings, constants):
    # std::copy, the algorithm, takes three arguments or more; the file
    # system's copy two (or three with its options, then qualified).
    return qualifier != "" or len(args) == 2


# (the calls' names, their kind, the qualifiers they are found with, the test
# of their arguments). The qualifier is what stands before the name (std::,
# ::, fs::); a call of an object's member (x.open(), p->link()) is none.
CALLS = [
    (("fopen", "fopen64", "freopen", "freopen64"), "fopen", _libc, _mode_writes(1)),
    # The platform's stdio opener (it refuses a writing mode; a caller that
    # passes one is still a writer in the making).
    (("Fopen",), "fopen", _any_qualifier, _mode_writes(1)),
    (("fdopen",), "fdopen", _libc, _mode_writes(1)),
    (("popen",), "popen", _libc, _every_call),
    (("system",), "system", _libc, _every_call),
    (("creat", "creat64"), "creat", _libc, _every_call),
    (("mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "mkstemps", "mkstemps64", "mkostemps", "mkostemps64"),
     "mkstemp", _libc, _every_call),
    (("tmpfile", "tmpfile64"), "tmpfile", _libc, _every_call),
    (("open", "open64"), "open", _libc, _flags_at_run_time(1)),
    (("openat", "openat64"), "open", _libc, _flags_at_run_time(2)),
    (("rename", "renameat", "renameat2"), "rename", _libc, _every_call),
    (("rename",), "rename", _filesystem, _every_call),
    (("link", "linkat"), "link", _libc, _every_call),
    (("symlink", "symlinkat"), "symlink", _libc, _every_call),
    (("mkfifo", "mkfifoat", "mknod", "mknodat"), "mkfifo", _libc, _every_call),
    (("truncate", "truncate64"), "truncate", _libc, _every_call),
    (("copy_file",), "copy", _filesystem_or_plain, _every_call),
    (("copy",), "copy", _filesystem_or_plain, _two_paths_when_plain),
    (("resize_file",), "truncate", _filesystem_or_plain, _every_call),
    (("create_hard_link",), "link", _filesystem_or_plain, _every_call),
    (("create_symlink", "create_directory_symlink", "copy_symlink"), "symlink", _filesystem_or_plain, _every_call),
]
# {name: [(kind, qualifiers, test), ...]}, rename's rows in their order.
CALL_KINDS = {}
for row in CALLS:
    for call in row[0]:
        CALL_KINDS.setdefault(call, []).append(row[1:])
KINDS = ("ofstream",) + FLAGS + tuple(dict.fromkeys(kind for _, kind, _, _ in CALLS))


Finding = collections.namedtuple("Finding", "line kind function text key")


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


def closing(code, start):
    """The index just past the bracket that closes the one at start (the end
    of code when none does)."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    depth = 0
    for i in range(start, len(code)):
        if code[i] in pairs:
            depth += 1
        elif code[i] in ")}]":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def qualifier_before(code, start):
    """(the qualifier that stands before the name at start, with its blanks
    dropped; where the qualifier begins)."""
    m = QUALIFIER.search(code, max(0, start - 200), start)
    if not m:
        return "", start
    return re.sub(r"\s+", "", m.group(0)), m.start()


def is_call(code, start, low=0):
    """Whether a name at start, followed by "(", is a call: not a member's
    (x.f(), p->f()) and not a declaration or definition (a type before the
    name: FILE* fopen(...), int link(...)); what stands before low is not
    looked at."""
    before = code[max(low, start - 120):start].rstrip()
    if before.endswith((".", "->")):
        return False
    word = re.search(r"([A-Za-z_]\w*)$", before)
    if word:
        return word.group(1) in NOT_TYPES
    if before.endswith(("*", "&")) and not before.endswith(("&&", "*=", "&=")):
        inner = before[:-1].rstrip()
        return not (inner and (inner[-1].isalnum() or inner[-1] in "_>*&"))
    return not before.endswith(">")


def directive_spans(code):
    """[(start, end)] of the preprocessor's lines (with their continuations)."""
    return [(m.start(), m.end()) for m in DIRECTIVE.finditer(code)]


def macro_aliases(code):
    """{macro: the writer it names} for every #define of code whose body is a
    writer's name alone (#define OPEN_OUT fopen), to be followed through
    other macros (#define OUT OPEN_OUT) by resolve_aliases."""
    out = {}
    for start, end in directive_spans(code):
        m = DEFINE.match(code, start)
        if m and not m.group(2):
            body = code[m.end():end].replace("\\\n", " ").strip()
            name = re.fullmatch(r"(?:(?:[A-Za-z_]\w*\s*)?::\s*)*([A-Za-z_]\w*)", body)
            if name:
                out[m.group(1)] = name.group(1)
    return out


def resolve_aliases(aliases):
    """{macro: the writer call it ends at} of the aliases that end at one."""
    out = {}
    for name in aliases:
        seen, target = {name}, aliases[name]
        while target in aliases and target not in seen:
            seen.add(target)
            target = aliases[target]
        if target in CALL_KINDS:
            out[name] = target
    return out


CONSTANT = re.compile(r"\b(?:const|constexpr)\b[\w\s]*?\b([A-Za-z_]\w*)\s*=\s*([\w\s|()]*);")


def constant_flags(code):
    """The names of code's constants of flags (const int kFlags = O_RDONLY |
    O_DIRECTORY;): flags written out where they are defined, where FLAG
    finds those that write."""
    out = set()
    for m in CONSTANT.finditer(code):
        words = IDENT.findall(m.group(2))
        if words and all(w.startswith("O_") or w in out for w in words):
            out.add(m.group(1))
    return out


class Places:
    """The place of a position in a source: the function it is in and the text
    of the call (or, outside any call, of the statement) it belongs to."""

    def __init__(self, code, strings, directives):
        self.code, self.strings, self.directives = code, strings, directives
        self.functions = function_spans(code, directives)

    def function(self, pos):
        for start, end, name in self.functions:
            if start <= pos < end:
                return name
        return None

    def statement(self, pos):
        """(start, end) of the statement or declaration around pos: the
        preprocessor line it is on, or from the last ; { or } before it to
        the first one after it."""
        span = directive_at(self.directives, pos)
        if span:
            return span
        code = self.code
        start = max(code.rfind(";", 0, pos), code.rfind("{", 0, pos), code.rfind("}", 0, pos)) + 1
        ends = [i for i in (code.find(";", pos), code.find("{", pos), code.find("}", pos)) if i >= 0]
        return start, min(ends) if ends else len(code)

    def enclosing_call(self, pos):
        """(start, end) of the innermost call whose parentheses hold pos, in
        its statement; None when there is none."""
        code = self.code
        low = self.statement(pos)[0]
        depth = 0
        i = pos - 1
        while i >= low:
            c = code[i]
            if c == ")":
                depth += 1
            elif c == "(":
                if depth:
                    depth -= 1
                else:
                    name = re.search(r"([A-Za-z_]\w*)\s*$", code[max(low, i - 120):i])
                    if name and name.group(1) in ("if", "while", "for", "switch"):
                        # A condition: the place is the statement's head.
                        return name.start(1) + max(low, i - 120), closing(code, i)
                    if name and name.group(1) not in ("return", "catch", "sizeof", "decltype", "alignof",
                                                       "noexcept", "static_assert"):
                        start = name.start(1) + max(low, i - 120)
                        start = qualifier_before(code, start)[1]
                        return start, closing(code, i)
            i -= 1
        return None

    def finding(self, pos, kind, span=None):
        if span is None:
            span = self.enclosing_call(pos) or self.statement(pos)
        text = self.code[span[0]:span[1]].replace("\\\n", " ")
        key = STRING_TOKEN.sub(lambda m: '"%s"' % self.strings[int(m.group(1))], compact(text))
        return Finding(self.code.count("\n", 0, pos) + 1, kind, self.function(pos), shown(text, self.strings), key)


def findings(text, aliases=None):
    """[Finding] of every way of writing a file by name in text (sorted by
    line): its line, its kind, the function it is in (None outside any), the
    text of its place as it reads and in the form compared. aliases maps
    macros of other files to the writer calls they name."""
    return findings_in(*strip(text), aliases)


def findings_in(code, strings, aliases=None):
    """findings of a text that strip has made code and strings."""
    directives = directive_spans(code)
    macros = dict(aliases or {})
    macros.update(resolve_aliases(dict(macro_aliases(code), **(aliases or {}))))
    defined = {}
    for start, end in directives:
        m = DEFINE.match(code, start)
        if m:
            defined[m.start(1)] = (m.group(1), m.end(), end, set(IDENT.findall(m.group(2) or "")))
    fs_aliases = set(FS_ALIAS.findall(code))
    constants = constant_flags(code)
    places = None
    found = []

    def add(pos, kind, span=None):
        nonlocal places
        if places is None:
            places = Places(code, strings, directives)
        found.append(places.finding(pos, kind, span))

    for m in STREAM.finditer(code):
        add(m.start(), "ofstream")
    for m in FLAG.finditer(code):
        if not MASKED.search(code, max(0, m.start() - 200), m.start()):
            add(m.start(), m.group(1))
    # The code without its preprocessor's lines, for what stands before a
    # call outside them (a #define's last word is no type of the next line).
    plain = None
    for m in CALL.finditer(code):
        name = m.group(1)
        writer = CALL_KINDS.get(macros.get(name, name))
        if writer is None or m.start(1) in defined:
            continue
        start = qualifier_before(code, m.start(1))[1]
        span = directive_at(directives, start)
        if span is None and plain is None:
            plain = blank_directives(code, directives)
        if not (is_call(code, start, span[0]) if span else is_call(plain, start)):
            continue
        # An alias stands for the writer as its #define names it.
        qualifier = "" if name in macros else qualifier_before(code, m.start(1))[0]
        args = call_arguments(code, m.end() - 1)
        for kind, qualified, test in writer:
            if qualified(qualifier, fs_aliases) and test(qualifier, args, strings, constants):
                add(m.start(1), kind, (start, closing(code, m.end() - 1)))
                break
    # A #define that names a writer without calling it is an alias of it: the
    # alias is a place of its own, and its calls are found above.
    for start, (name, body, end, params) in defined.items():
        for w in re.finditer(r"((?:(?:[A-Za-z_]\w*\s*)?::\s*)*)\b([A-Za-z_]\w*)\b(?!\s*\()", code[body:end]):
            target = w.group(2)
            if target in params or code[body:body + w.start()].rstrip().endswith((".", "->")):
                continue
            qualifier = re.sub(r"\s+", "", w.group(1))
            for kind, qualified, _ in CALL_KINDS.get(macros.get(target, target), ()):
                if target in macros or qualified(qualifier, fs_aliases):
                    add(body + w.start(2), kind, directive_at(directives, start))
                    break
    return sorted(set(found), key=lambda f: (f.line, f.kind, f.function or "", f.key))


def blank_directives(code, directives):
    """code with the preprocessor's lines blanked (their line breaks kept)."""
    parts, last = [], 0
    for start, end in directives:
        parts.append(code[last:start])
        parts.append(re.sub(r"[^\n]", " ", code[start:end]))
        last = end
    parts.append(code[last:])
    return "".join(parts)


def directive_at(directives, pos):
    """The (start, end) of the preprocessor's line that holds pos, or None."""
    return next((span for span in directives if span[0] <= pos < span[1]), None)


# ---- the functions of a source ----------------------------------------------

CLASS_HEAD = re.compile(r"(?:typedef\s+)?(class|struct|union|enum)\b")
TEMPLATE_HEAD = re.compile(r"^\s*template\s*<")


def function_spans(code, directives):
    """[(start, end, name)] of the bodies of the functions (and of the braced
    initialisers) outside any function of code: name as the definition
    writes it (Die::Open), after the names of the classes it is defined in."""
    # The preprocessor's lines hold no scope of their own.
    code = blank_directives(code, directives)
    spans = []
    stack = []  # (kind, name): the namespaces, linkage blocks ("scope") and classes around
    head = 0
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == ";":
            head = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            head = i + 1
        elif c == "{":
            kind, name = classify(code[head:i])
            if kind == "brace":
                # A member's braced initialiser in a constructor's list: the
                # constructor's head goes on after it.
                i = closing(code, i)
                continue
            if kind == "function":
                classes = [nm for k, nm in stack if k == "class" and nm]
                spans.append((i, closing(code, i), "::".join(classes + [name]) if name else None))
                i = spans[-1][1]
                head = i
                continue
            stack.append((kind, name))
            head = i + 1
        i += 1
    return sorted(spans)


def top_level(text):
    """The positions of text that stand outside (), [] and a template's <>
    (a bracket itself counts as outside the pair it opens)."""
    depth, angle, out = 0, 0, set()
    for i, c in enumerate(text):
        if depth == 0 and angle == 0:
            out.add(i)
        if c in "([":
            depth += 1
        elif c in ")]":
            depth = max(0, depth - 1)
        elif c == "<" and depth == 0 and re.search(r"\w\s*$", text[:i]) and \
                not re.search(r"\boperator\s*<*$", text[:i]) and not text.startswith("<<", i):
            angle += 1
        elif c == ">" and depth == 0 and angle and text[i - 1:i] != "-":
            angle -= 1
    return out


DECLARATOR = re.compile(r"((?:~?[A-Za-z_]\w*\s*::\s*)*(?:operator\s*(?:\(\s*\)|\[\s*\]|[^\w\s(]+|\w+)|~?[A-Za-z_]\w*))"
                        r"\s*$")


def classify(head):
    """(kind, name) of the brace that follows head outside any function:
    ("scope", None) for a namespace or a linkage block, ("class", its name),
    ("function", its name) for a function's body or a braced initialiser
    (named by its variable), ("brace", None) for a member's braced
    initialiser in a constructor's list."""
    text = head.strip()
    while TEMPLATE_HEAD.match(text):
        depth, j = 0, text.index("<")
        for j in range(j, len(text)):
            depth += {"<": 1, ">": -1}.get(text[j], 0)
            if depth == 0:
                break
        text = text[j + 1:].strip()
    text = re.sub(r"^(?:\[\[.*?\]\]\s*)+", "", text)
    if re.match(r"(?:inline\s+)?namespace\b", text) or re.fullmatch(r"extern\s*@S\d+@", text):
        return "scope", None
    top = top_level(text)
    first_paren = min((i for i in top if text[i] == "("), default=None)
    equals = [i for i in sorted(top) if text[i] == "=" and text[i - 1:i] not in ("=", "!", "<", ">") and
              text[i + 1:i + 2] != "=" and not re.search(r"\boperator\s*[-+*/%^&|<>!=]*$", text[:i])]
    if equals and (first_paren is None or equals[0] < first_paren):
        name = re.search(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*$", text[:equals[0]])
        return "function", name.group(1) if name else None
    klass = CLASS_HEAD.match(text)
    if klass:
        rest = re.split(r"(?<!:):(?!:)", text[klass.end():])[0]
        rest = re.sub(r"<.*>", "", rest)
        words = [w for w in re.findall(r"[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*", rest) if w not in ("final", "class")]
        return "class", re.sub(r"\s+", "", words[-1]) if words else None
    if first_paren is not None:
        name = DECLARATOR.search(text[:first_paren])
        if name and re.sub(r"\s+", "", name.group(1)).endswith("operator"):
            # operator() itself: the declarator goes on to its parameters.
            name = DECLARATOR.search(text[:text.find("(", closing(text, first_paren))])
        after = text[closing(text, first_paren):]
        if re.search(r"(?<!:):(?!:)", after) and re.search(r"[\w>]\s*$", after):
            return "brace", None
        return "function", re.sub(r"\s+", "", name.group(1)) if name else None
    name = re.search(r"([A-Za-z_]\w*)\s*$", text)
    return "function", name.group(1) if name else None


# ---- the tree and its exceptions --------------------------------------------

def sources(root):
    """[(relative path, its text)] of the scanned sources under root."""
    out = []
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(EXTENSIONS) or name.endswith(SKIPPED_SUFFIX):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    out.append((os.path.relpath(path, root).replace(os.sep, "/"), f.read()))
    return out


def scan(root):
    """{relative path: [Finding, ...]} for the sources under root; a macro
    alias of a writer (#define in a header) is followed into every file."""
    stripped = [(rel, strip(text)) for rel, text in sources(root)]
    aliases = {}
    for _, (code, _) in stripped:
        aliases.update(macro_aliases(code))
    aliases = resolve_aliases(aliases)
    result = {}
    for rel, (code, strings) in stripped:
        found = findings_in(code, strings, aliases)
        if found:
            result[rel] = found
    return result


Exception = collections.namedtuple("Exception", "path place function key kinds reason")
FORM = "PATH: PLACE: KIND[,KIND]: REASON, PLACE a function (Die::Open) or `a call's text`"


def read_exceptions(path):
    """([Exception], errors) from the lines of path, each

        PATH: PLACE: KIND[,KIND]: REASON

    PATH a file from the checkout's top; PLACE either the function the
    writer is in, named as its definition names it after the classes it is
    defined in (OpenDieFile, Die::Open), which allows the kinds anywhere in
    that function, or the text of the call in backquotes
    (`::rename(tmp.c_str(), path.c_str())`; blanks may differ; for a flag or
    a stream outside any call, the statement; for a #define, its line), which
    allows the kinds in every call of that text in the file. A line of
    another form, a kind not known, a place listed twice is an error."""
    entries, errors, seen = [], [], set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.fullmatch(r"([^\s:*?\[]+): (`[^`]+`|[A-Za-z_~][\w:~]*(?:operator\S*)?): ([^:\s]+): (\S.*)", line)
            kinds = set(m.group(3).split(",")) if m else set()
            if not m or not kinds <= set(KINDS):
                errors.append("%s:%d: not %s, with kinds from %s" % (path, number, FORM, ", ".join(KINDS)))
                continue
            place = m.group(2)
            function = None if place.startswith("`") else place
            key = place_key(place[1:-1]) if function is None else None
            if (m.group(1), place if function else key) in seen:
                errors.append("%s:%d: %s: %s listed twice" % (path, number, m.group(1), place))
            seen.add((m.group(1), place if function else key))
            entries.append(Exception(m.group(1), place, function, key, kinds, m.group(4)))
    return entries, errors


def allows(entry, finding):
    if finding.kind not in entry.kinds:
        return False
    return finding.function == entry.function if entry.function else finding.key == entry.key


def check(root, exceptions_path):
    """The problems of the tree at root: ways of writing outside the helpers
    that no exception's place allows, and exceptions whose place no longer
    holds what they list."""
    entries, problems = read_exceptions(exceptions_path)
    found = scan(root)
    used = set()
    for rel, places in sorted(found.items()):
        if rel in HOMES:
            continue
        listed = [(i, e) for i, e in enumerate(entries) if e.path == rel]
        for f in places:
            allowed = [i for i, e in listed if allows(e, f)]
            used.update((i, f.kind) for i in allowed)
            if not allowed:
                where = "in %s" % f.function if f.function else "outside any function"
                problems.append("%s:%d: %s outside the platform's file helpers (platform/files.h), %s: `%s`"
                                % (rel, f.line, f.kind, where, f.text))
    for i, e in enumerate(entries):
        for kind in sorted(e.kinds):
            if (i, kind) not in used:
                problems.append("%s: %s: listed for %s, which it no longer has there: remove it from %s"
                                % (e.path, e.place, kind, os.path.basename(exceptions_path)))
    return problems


def test_the_tree_writes_files_only_through_the_helpers():
    if not os.path.isdir(os.path.join(SOURCE, "src", "platform")):
        pytest.skip("no source tree at %s" % SOURCE)
    problems = check(SOURCE, EXCEPTIONS)
    assert problems == [], ("write through platform/files.h, or list the place in %s as %s:\n" %
                            (EXCEPTIONS, FORM)) + "\n".join(problems)


# ---- the checker on fixture texts and trees ---------------------------------

FIXTURES = [
    # (what, source text, the kinds found, in the order of their lines)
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
     "int fd = ::open(path,\n               O_WRONLY |\n               O_CREAT, 0644);\n", ["O_WRONLY", "O_CREAT"]),
    ("flags kept in a variable", "const int kFlags = O_WRONLY | O_TRUNC;\nint fd = open(p, kFlags);\n",
     ["O_TRUNC", "O_WRONLY"]),
    ("open for reading", "int fd = open(p, O_RDONLY | O_CLOEXEC);\n", []),
    ("creat", "int fd = creat(p, 0644);\n", ["creat"]),
    ("a name that starts with creat", 'creatAndSaveData("x", p, 1);\n', []),
    ("mkstemp", "int fd = mkstemp(name);\n", ["mkstemp"]),
    ("digit separators before a writer", "int n = 1'000'000;\nstd::ofstream out;\n", ["ofstream"]),
    ("a quote character before a writer", "char q = '\"';\nstd::ofstream out;\n", ["ofstream"]),
    ("a line-continued comment", "// note \\\n std::ofstream out;\nint x;\n", []),
    ("an include of <fstream>", "#include <fstream>\n  #  include <cstdio>\nint x;\n", []),
    ("the declaration of an opener", "FILE* Fopen(const char* path, const char* mode);\n", []),
    # open and openat of a name that is there, for writing.
    ("open for writing, without O_CREAT", "int fd = open(p, O_WRONLY | O_CLOEXEC);\n", ["O_WRONLY"]),
    ("open for reading and writing", "int fd = ::open(p, O_RDWR);\n", ["O_RDWR"]),
    ("openat with O_CREAT", "int fd = openat(dir, name, O_CREAT | O_EXCL | O_RDONLY, 0600);\n", ["O_CREAT"]),
    ("open given its caller's flags", "int Open(const char* p, int flags) { return ::open(p, flags); }\n",
     ["open"]),
    ("openat given flags of a variable", "int flags = O_RDONLY;\nflags = Pick();\nint fd = openat(d, p, flags);\n",
     ["open"]),
    ("open given a constant of reading flags",
     "constexpr int kFlags = O_RDONLY | O_DIRECTORY;\nint fd = open(p, kFlags);\n", []),
    ("flags tested and cleared", "if (flags & O_CREAT) x = flags & ~(O_CREAT | O_TRUNC);\nflags &= ~O_WRONLY;\n",
     []),
    # Streams on a descriptor.
    ("fdopen for writing", 'FILE* f = fdopen(fd, "w");\n', ["fdopen"]),
    ("fdopen with a mode chosen at run time", "FILE* f = ::fdopen(fd, mode);\n", ["fdopen"]),
    ("fdopen for reading", 'FILE* f = fdopen(fd, "rb");\n', []),
    # Names made, moved and replaced.
    ("rename", "if (rename(a, b) != 0) return;\n", ["rename"]),
    ("std::rename", "std::rename(a, b);\n", ["rename"]),
    ("renameat", "renameat(d, a, d, b);\n", ["rename"]),
    ("a member named rename", "table.rename(a, b);\nitem->rename(a);\n", []),
    ("a function of another namespace named rename", "zn::log::rename(a, b);\n", []),
    ("link and linkat", "bool ok = link(a, b) == 0 && linkat(d, a, d, b, 0) == 0;\n", ["link", "link"]),
    ("unlink", "unlink(p);\n", []),
    ("symlink and symlinkat", "symlink(a, b);\n::symlinkat(a, d, b);\n", ["symlink", "symlink"]),
    ("mkfifo and mknod", "mkfifo(p, 0600);\nmknod(p, S_IFIFO | 0600, 0);\n", ["mkfifo", "mkfifo"]),
    ("truncate", "truncate(p, 0);\n", ["truncate"]),
    ("ftruncate and a parameter named truncate", "ftruncate(fd, 0);\nint Open(bool truncate = false);\n", []),
    ("std::filesystem's copy_file", "std::filesystem::copy_file(a, b);\n", ["copy"]),
    ("std::filesystem's copy under an alias",
     "namespace fs = std::filesystem;\nvoid f() { fs::copy(a, b, fs::copy_options::recursive); }\n", ["copy"]),
    ("copy found by its path arguments", "copy(from_path, to_path);\n", ["copy"]),
    ("std::copy, the algorithm", "std::copy(v.begin(), v.end(), out);\ncopy(v.begin(), v.end(), out);\n", []),
    ("std::filesystem's rename and resize_file",
     "std::filesystem::rename(a, b);\nstd::filesystem::resize_file(p, 0);\n", ["rename", "truncate"]),
    ("std::filesystem's links",
     "namespace fs = std::filesystem;\nfs::create_symlink(a, b);\nfs::create_directory_symlink(a, b);\n"
     "create_hard_link(a, b);\nstd::filesystem::copy_symlink(a, b);\n", ["symlink", "symlink", "link", "symlink"]),
    ("std::filesystem's readers", "namespace fs = std::filesystem;\nbool e = fs::exists(p) && fs::file_size(p);\n",
     []),
    # Shells.
    ("popen for writing", 'FILE* p = popen("sort > out.txt", "w");\n', ["popen"]),
    ("popen for reading, a shell all the same", 'FILE* p = ::popen(command, "r");\n', ["popen"]),
    ("system with a redirection", 'system("echo 1 > /tmp/x");\n', ["system"]),
    ("std::system of a command", "int rc = std::system(command.c_str());\n", ["system"]),
    ("std::system_error", "throw std::system_error(errno, std::generic_category());\n", []),
    # Macros.
    ("fopen under a macro alias", '#define OPEN_OUT fopen\nFILE* f = OPEN_OUT(p, "w");\n', ["fopen", "fopen"]),
    ("a macro alias used for reading", '#define OPEN_IN ::fopen\nFILE* f = OPEN_IN(p, "r");\n', ["fopen"]),
    ("a macro alias of a macro alias", "#define MOVE ::rename\n#define PUT MOVE\nPUT(a, b);\n",
     ["rename", "rename", "rename"]),
    ("a macro that calls a writer", '#define SAVE(p) fopen(p, "w")\n', ["fopen"]),
    ("a macro of flags", "#define kOutFlags (O_WRONLY | O_CREAT)\n", ["O_CREAT", "O_WRONLY"]),
    ("a macro whose parameter is named link", "#define NEXT(link) ((link) + 1)\n", []),
    ("the declaration of a writer", "int rename(const char* a, const char* b);\nFILE* fdopen(int, const char*);\n",
     []),
]


@pytest.mark.parametrize("what,text,kinds", FIXTURES, ids=[f[0] for f in FIXTURES])
def test_findings_in_a_source_text(what, text, kinds):
    assert [f.kind for f in findings(text)] == kinds


PLACES = [
    # (what, source text, [(kind, function, text of the place)])
    ("a function of a namespace",
     "namespace zn {\nint Make(const char* p) {\n  return ::open(p, O_WRONLY | O_CREAT, 0644);\n}\n}  // namespace zn\n",
     [("O_CREAT", "Make", "::open(p, O_WRONLY | O_CREAT, 0644)"),
      ("O_WRONLY", "Make", "::open(p, O_WRONLY | O_CREAT, 0644)")]),
    ("a member defined outside its class", "int Die::Open() {\n  if (ok) {\n    return creat(p, 0600);\n  }\n}\n",
     [("creat", "Die::Open", "creat(p, 0600)")]),
    ("a member defined in its class",
     "class ZN_API Die : public Base {\n public:\n  int Open() const { return creat(p, 0600); }\n};\n",
     [("creat", "Die::Open", "creat(p, 0600)")]),
    ("a constructor with braced initialisers",
     "Die::Die(int a) : a_(a), b_{a}, c_{} {\n  fd_ = ::open(p, O_RDWR);\n}\n",
     [("O_RDWR", "Die::Die", "::open(p, O_RDWR)")]),
    ("a class in a class of an unnamed namespace",
     "namespace {\nstruct Writer {\n  struct Part {\n    void Go() { std::rename(a, b); }\n  };\n};\n}  // namespace\n",
     [("rename", "Writer::Part::Go", "std::rename(a, b)")]),
    ("a template returning a template",
     "template <typename T>\nstd::vector<T> Load(const std::string& p) {\n  FILE* f = fopen(p.c_str(), \"a\");\n}\n",
     [("fopen", "Load", 'fopen(p.c_str(), "a")')]),
    ("an operator", "bool Sink::operator()(int x) {\n  return link(a, b) == 0;\n}\n",
     [("link", "Sink::operator()", "link(a, b)")]),
    ("a function of a linkage block", 'extern "C" {\nint c_open(const char* p) { return creat(p, 0644); }\n}\n',
     [("creat", "c_open", "creat(p, 0644)")]),
    ("a lambda that initialises a constant",
     "const auto kSave = [](const char* p) {\n  return fopen(p, \"w\");\n};\n",
     [("fopen", "kSave", 'fopen(p, "w")')]),
    ("a flag in an argument of a call in a call",
     "void F() {\n  const int fd = OpenDieFile(Root() + \"/x\", O_RDWR, Modes(r).file);\n}\n",
     [("O_RDWR", "F", 'OpenDieFile(Root() + "/x", O_RDWR, Modes(r).file)')]),
    ("a constant of flags outside any function", "constexpr int kFlags = O_WRONLY | O_TRUNC;\n",
     [("O_TRUNC", None, "constexpr int kFlags = O_WRONLY | O_TRUNC"),
      ("O_WRONLY", None, "constexpr int kFlags = O_WRONLY | O_TRUNC")]),
    ("a flag in a condition", "int F(int flags) {\n  if (flags == O_WRONLY) return 1;\n  return 0;\n}\n",
     [("O_WRONLY", "F", "if (flags == O_WRONLY)")]),
    ("a stream member", "class Log {\n  std::ofstream out_;\n};\n", [("ofstream", None, "std::ofstream out_")]),
    ("a macro alias and its call",
     "#define OPEN_OUT fopen\nvoid G() {\n  FILE* f = OPEN_OUT(p, \"w\");\n}\n",
     [("fopen", None, "#define OPEN_OUT fopen"), ("fopen", "G", 'OPEN_OUT(p, "w")')]),
    ("a function after a macro with braces", "#define BLOCK { x; }\nvoid G() { symlink(a, b); }\n",
     [("symlink", "G", "symlink(a, b)")]),
]


@pytest.mark.parametrize("what,text,places", PLACES, ids=[p[0] for p in PLACES])
def test_the_place_of_each_finding(what, text, places):
    assert [(f.kind, f.function, f.text) for f in findings(text)] == places


def make_tree(tmp_path, files, exceptions):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    listed = tmp_path / "exceptions"
    listed.write_text(exceptions)
    return str(tmp_path), str(listed)


OUTSIDE = "outside the platform's file helpers (platform/files.h)"
# A listed file: a lock opened in one function, a record appended in
# another, a file put in place in a third.
LISTED = ("int OpenLock(const char* p) {\n"
          "  return OpenDieFile(p, O_RDWR | O_CREAT, 0600);\n"
          "}\n"
          "\n"
          "int Append(const char* p) {\n"
          "  int fd = OpenDieFile(p, O_WRONLY | O_APPEND | O_CREAT, 0600);\n"
          "  return fd;\n"
          "}\n"
          "\n"
          "int Place(const char* tmp, const char* p) {\n"
          "  return ::rename(tmp, p);\n"
          "}\n")
CLEAN = {
    "src/platform/src/files.cc": "int fd = ::open(p, O_WRONLY | O_CREAT, 0644);\n",
    "src/lib/a.cc": '#include "platform/files.h"\nvoid f() { zn::platform::PrivateFileWriter w("x"); }\n',
    "src/emulator/src/die.cc": LISTED,
}
CLEAN_EXCEPTIONS = ("# fixture\n"
                    "src/emulator/src/die.cc: `OpenDieFile(p, O_RDWR | O_CREAT, 0600)`: O_CREAT,O_RDWR: a lock file\n"
                    "src/emulator/src/die.cc: `OpenDieFile(p,O_WRONLY|O_APPEND|O_CREAT,0600)`: O_CREAT,O_WRONLY: a "
                    "record, appended to\n"
                    "src/emulator/src/die.cc: Place: rename: a file put in place\n")


def test_a_clean_fixture_tree_passes(tmp_path):
    assert check(*make_tree(tmp_path, CLEAN, CLEAN_EXCEPTIONS)) == []


def test_an_ofstream_added_to_a_file_of_src_fails(tmp_path):
    files = dict(CLEAN)
    files["src/lib/a.cc"] += 'void g() {\n  std::ofstream out("table.csv", std::ios::trunc);\n}\n'
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS))
    assert problems == ["src/lib/a.cc:4: ofstream %s, in g: `std::ofstream out(\"table.csv\", std::ios::trunc)`"
                        % OUTSIDE]


def test_a_new_kind_in_a_listed_file_fails(tmp_path):
    files = dict(CLEAN)
    files["src/emulator/src/die.cc"] += 'FILE* f = fopen("x", "w");\n'
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS))
    assert problems == ["src/emulator/src/die.cc:13: fopen %s, outside any function: `fopen(\"x\", \"w\")`" % OUTSIDE]


# Forms of writing planted into the listed file, each on a line of its own:
# (what, the lines planted, the kinds found on the planted lines).
PLANTED = [
    ("a raw open that creates", "int planted = open(p, O_WRONLY | O_CREAT, 0644);", ["O_CREAT", "O_WRONLY"]),
    ("an openat that creates", "int planted = openat(dir, name, O_CREAT | O_EXCL | O_RDONLY, 0600);", ["O_CREAT"]),
    ("a variable of flags", "const int kPlanted = O_WRONLY | O_TRUNC;\nint planted = ::open(p, kPlanted);",
     ["O_TRUNC", "O_WRONLY"]),
    ("flags chosen at run time", "int planted = ::open(p, Pick());", ["open"]),
    ("an open of a name that is there, for writing", "int planted = ::open(p, O_WRONLY);", ["O_WRONLY"]),
    ("the listed call's flags in another call", "int planted = OpenDieFile(q, O_RDWR | O_CREAT, 0644);",
     ["O_CREAT", "O_RDWR"]),
    ("a second rename", "::rename(q, p);", ["rename"]),
    ("fdopen for writing", 'FILE* planted = fdopen(fd, "w");', ["fdopen"]),
    ("std::filesystem's copy_file", "std::filesystem::copy_file(a, b);", ["copy"]),
    ("std::filesystem's copy", "std::filesystem::copy(a, b);", ["copy"]),
    ("std::filesystem's rename", "std::filesystem::rename(a, b);", ["rename"]),
    ("std::filesystem's resize_file", "std::filesystem::resize_file(p, 0);", ["truncate"]),
    ("std::filesystem's create_symlink", "std::filesystem::create_symlink(a, b);", ["symlink"]),
    ("std::filesystem's create_hard_link", "std::filesystem::create_hard_link(a, b);", ["link"]),
    ("renameat", "renameat(d, a, d, b);", ["rename"]),
    ("link", "link(a, b);", ["link"]),
    ("linkat", "linkat(d, a, d, b, 0);", ["link"]),
    ("symlink", "symlink(a, b);", ["symlink"]),
    ("symlinkat", "symlinkat(a, d, b);", ["symlink"]),
    ("mkfifo", "mkfifo(p, 0600);", ["mkfifo"]),
    ("truncate", "truncate(p, 0);", ["truncate"]),
    ("popen for writing", 'FILE* planted = popen("cat > out", "w");', ["popen"]),
    ("system with a redirection", 'system("echo 1 > out");', ["system"]),
    ("fopen under a macro alias", '#define PLANTED_OPEN fopen\nFILE* planted = PLANTED_OPEN(p, "w");',
     ["fopen", "fopen"]),
    ("an ofstream", 'std::ofstream planted("out");', ["ofstream"]),
    ("fopen for writing", 'FILE* planted = fopen(p, "w");', ["fopen"]),
    ("creat", "int planted = creat(p, 0644);", ["creat"]),
    ("mkstemp", "int planted = mkstemp(name);", ["mkstemp"]),
    ("tmpfile", "FILE* planted = tmpfile();", ["tmpfile"]),
    ("an unnamed file", "int planted = open(dir, O_TMPFILE | O_RDWR, 0600);", ["O_RDWR", "O_TMPFILE"]),
]


def planted_kinds(problems, rel, first, count):
    """The kinds that problems report on lines first..first+count-1 of rel;
    and the problems elsewhere."""
    kinds, other = [], []
    for p in problems:
        m = re.match(r"%s:(\d+): (\S+) outside" % re.escape(rel), p)
        if m and first <= int(m.group(1)) < first + count:
            kinds.append(m.group(2))
        else:
            other.append(p)
    return sorted(kinds), other


# Where in the listed file a form is planted: after the line given (None: in
# a function of its own at the end), and the kinds an exception allows there.
WHERE = {
    "beside a listed call": ("  int fd = OpenDieFile(p, O_WRONLY | O_APPEND | O_CREAT, 0600);\n", set()),
    "in a function listed by its name": ("int Place(const char* tmp, const char* p) {\n", {"rename"}),
    "in a new function": (None, set()),
}


@pytest.mark.parametrize("what,lines,kinds,where", [
    p + (w,) for w in WHERE for p in PLANTED if set(p[2]) - WHERE[w][1]],
    ids=["%s, %s" % (p[0], w) for w in WHERE for p in PLANTED if set(p[2]) - WHERE[w][1]])
def test_a_writer_planted_in_a_listed_file_fails(what, lines, kinds, where, tmp_path):
    """Wherever in the listed file it is planted: beside the call an exception
    names (in its function), in a function that an exception names for other
    kinds, in a function of its own."""
    after, allowed = WHERE[where]
    head, planted = LISTED, "\n".join("  " + line for line in lines.split("\n")) + "\n"
    if after is None:
        head += "\nvoid Planted() {\n"
        planted += "}\n"
        first = head.count("\n") + 1
        text = head + planted
    else:
        cut = head.index(after) + len(after)
        first = head.count("\n", 0, cut) + 1
        text = head[:cut] + planted + head[cut:]
    files = dict(CLEAN)
    files["src/emulator/src/die.cc"] = text
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS))
    found, other = planted_kinds(problems, "src/emulator/src/die.cc", first, lines.count("\n") + 1)
    assert (found, other) == (sorted(k for k in kinds if k not in allowed), [])


def test_a_function_named_allows_its_kinds_in_it_and_nowhere_else(tmp_path):
    files = dict(CLEAN)
    files["src/emulator/src/die.cc"] = LISTED.replace("  return ::rename(tmp, p);\n",
                                                      "  std::rename(p, tmp);\n  return ::rename(tmp, p);\n")
    assert check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS)) == []
    files["src/emulator/src/die.cc"] += "void Other() { ::rename(a, b); }\n"
    assert check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS)) == [
        "src/emulator/src/die.cc:14: rename %s, in Other: `::rename(a, b)`" % OUTSIDE]


@pytest.mark.parametrize("what,lines,kinds", PLANTED, ids=[p[0] for p in PLANTED])
def test_a_writer_planted_in_the_trees_die_fails(what, lines, kinds, tmp_path):
    """The tree's own die.cc and its exceptions: a form planted after the
    first listed place of the file, inside its function, is found."""
    rel = "src/emulator/src/die.cc"
    path = os.path.join(SOURCE, rel)
    if not os.path.isfile(path):
        pytest.skip("no %s in %s" % (rel, SOURCE))
    with open(path, encoding="utf-8") as f:
        text = f.read()
    first_place = findings(text)[0].line
    rows = text.split("\n")
    at = next(i for i in range(first_place - 1, len(rows)) if rows[i].rstrip().endswith(";")) + 1
    rows[at:at] = ["  " + line for line in lines.split("\n")]
    target = tmp_path / "tree" / rel
    target.parent.mkdir(parents=True)
    target.write_text("\n".join(rows))
    listed = tmp_path / "exceptions"
    shutil.copy(EXCEPTIONS, listed)
    problems = [p for p in check(str(tmp_path / "tree"), str(listed)) if p.startswith(rel)]
    assert planted_kinds(problems, rel, at + 1, lines.count("\n") + 1) == (sorted(kinds), [])


def test_an_alias_from_a_header_is_followed(tmp_path):
    files = dict(CLEAN)
    files["src/lib/include/lib/io.h"] = "#define LIB_OPEN fopen\n"
    files["src/lib/b.cc"] = '#include "lib/io.h"\nFILE* f = LIB_OPEN(p, "w");\nFILE* g = LIB_OPEN(p, "r");\n'
    listed = CLEAN_EXCEPTIONS + "src/lib/include/lib/io.h: `#define LIB_OPEN fopen`: fopen: the reading alias\n"
    assert check(*make_tree(tmp_path, files, listed)) == [
        "src/lib/b.cc:2: fopen %s, outside any function: `LIB_OPEN(p, \"w\")`" % OUTSIDE]


def test_the_tools_are_scanned_too_and_tests_are_not(tmp_path):
    files = dict(CLEAN)
    files["examples/tools/t.cc"] = "int fd = mkstemp(name);\n"
    files["tests/tools/npy.cc"] = 'std::ofstream out(path);\n'
    files["tests/tools/npy_test.cc"] = 'std::ofstream("fixture.npy") << bytes;\n'
    problems = check(*make_tree(tmp_path, files, CLEAN_EXCEPTIONS))
    assert problems == ["examples/tools/t.cc:1: mkstemp %s, outside any function: `mkstemp(name)`" % OUTSIDE,
                        "tests/tools/npy.cc:1: ofstream %s, outside any function: `std::ofstream out(path)`" % OUTSIDE]


@pytest.mark.parametrize("line", [
    "src/emulator/**: `OpenDieFile(p, O_RDWR | O_CREAT, 0600)`: O_CREAT: a pattern of files",
    "src/emulator/src/die.cc: *: owned by another piece of work",
    "src/emulator/src/die.cc: O_CREAT: the file's kind, no place",
    "src/emulator/src/die.cc: Place: rename,O_BOGUS: a kind not known",
    "src/emulator/src/die.cc: Place: rename:",
    "src/emulator/src/die.cc: `OpenDieFile(p,O_RDWR|O_CREAT,0600)`: O_CREAT: the same call again, blanks aside",
])
def test_an_exception_names_a_place_never_a_file_or_a_pattern(line, tmp_path):
    problems = check(*make_tree(tmp_path, CLEAN, CLEAN_EXCEPTIONS + line + "\n"))
    assert len(problems) == 1, problems
    assert problems[0].startswith(str(tmp_path / "exceptions") + ":5: "), problems
    assert ("listed twice" if "again" in line else "not PATH: PLACE: KIND[,KIND]: REASON") in problems[0]


def test_a_stale_exception_fails(tmp_path):
    files = dict(CLEAN)
    files["src/emulator/src/die.cc"] = LISTED.replace("::rename(tmp, p)", "0").replace(
        "OpenDieFile(p, O_WRONLY | O_APPEND | O_CREAT, 0600)", "-1")
    listed = CLEAN_EXCEPTIONS + "src/lib/gone.cc: Gone: creat: a file that is no more\n"
    stale = "listed for %s, which it no longer has there: remove it from exceptions"
    assert check(*make_tree(tmp_path, files, listed)) == [
        "src/emulator/src/die.cc: `OpenDieFile(p,O_WRONLY|O_APPEND|O_CREAT,0600)`: " + stale % "O_CREAT",
        "src/emulator/src/die.cc: `OpenDieFile(p,O_WRONLY|O_APPEND|O_CREAT,0600)`: " + stale % "O_WRONLY",
        "src/emulator/src/die.cc: Place: " + stale % "rename",
        "src/lib/gone.cc: Gone: " + stale % "creat"]
