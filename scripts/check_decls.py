#!/usr/bin/env python3
"""Checks that every name the kernel shares between units is declared once,
in a header: a .cpp file may define functions and variables and declare
static ones, but an external declaration there (a prototype, an extern
variable) means a unit re-declares another unit's name instead of including
its header, and a changed signature would then link to the wrong thing.
Headers must not declare one name twice either.

Usage: check_decls.py [ROOT]   (exits 1 and lists the places on a finding)
"""
import os
import re
import sys

KERNEL_DIRS = ["arch", "init", "kernel", "mm", "lib", "fs", "block", "ipc", "security", "crypto",
               "zokelan", "drivers", "net", "include", "tests/selftest", "tests/bench"]

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')


def blank(m):
    # Keep line breaks so positions still map to lines.
    return re.sub(r"[^\n]", " ", m.group(0))


def clean(text):
    text = STRING.sub(lambda m: '"' + blank(m)[1:-1] + '"' if m.group(0).startswith('"') else "' '", text)
    text = COMMENT.sub(blank, text)
    # Preprocessor lines (with their continuations) are not declarations.
    return re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", blank, text, flags=re.M)


SCOPE_OPENERS = re.compile(r'(?:extern\s+"\s*"\s*|namespace(?:\s+[\w:]+)?\s*)$')


def top_level_statements(text):
    """Yields (offset, statement) for each statement ending in ';' at file
    scope; extern "C" { } and namespace { } blocks count as file scope."""
    depth = 0          # braces that are not scope openers
    scopes = []        # for each open brace: True when it only opens a scope
    start = 0
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "{":
            opener = bool(SCOPE_OPENERS.search(text[start:i].strip() + "")) and depth == 0
            scopes.append(opener)
            if opener:
                start = i + 1
            else:
                depth += 1
        elif c == "}":
            opener = scopes.pop() if scopes else False
            if not opener:
                depth -= 1
                if depth == 0:
                    # The end of a definition; a trailing ';' (struct) starts
                    # a statement we do not care about.
                    start = i + 1
            else:
                start = i + 1
        elif c == ";" and depth == 0:
            yield start, text[start:i]
            start = i + 1
        i += 1


NAME_FN = re.compile(r"(~?[A-Za-z_]\w*)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:const\s*)?(?:(?:__\w+|noinline|asm|__asm__)\s*(?:\([^;]*\))?\s*)*$")
NAME_VAR = re.compile(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*(?:__\w+\s*(?:\([^;]*\))?\s*)*$")
ATTRS = re.compile(r"\b(?:__attribute__|__aligned|__section|__printf|__asm__|asm|__guarded_by|__pt_guarded_by"
                   r"|__requires|__excludes|__acquires\w*|__releases\w*|__try_acquires\w*|__asserts_held|__capability)\s*\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)")
SKIP = re.compile(r"^\s*(?:typedef|using|template|static_assert|friend|struct\s+\w+\s*$|class\s+\w+\s*$|union\s+\w+\s*$|enum\b|namespace\b)")


def attribute_macros():
    """The attribute macros that may follow a declarator: every __name
    defined in the compiler and init headers."""
    names = set()
    base = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "include", "kavix")
    for h in ("compiler.h", "init.h", "thread_safety.h", "cache.h"):
        try:
            with open(os.path.join(base, h)) as f:
                names.update(re.findall(r"^\s*#\s*define\s+(__\w+)", f.read(), re.M))
        except OSError:
            pass
    return "|".join(sorted(names)) or "__never__"


ATTR_MACROS = attribute_macros()


def declared_name(stmt):
    """The external name a file-scope statement declares without defining
    it, or None."""
    s = " ".join(stmt.split())
    # Attributes say nothing about what is declared.
    s = ATTRS.sub(" ", s).strip()
    if not s or SKIP.search(s) or "=" in s.replace("==", ""):
        return None
    if re.search(r"\bstatic\b|\binline\b|\bconstexpr\b|\bconstinit\b", s):
        return None
    # struct/class forward declarations
    if re.fullmatch(r"(?:struct|class|union)\s+\w+", s):
        return None
    is_extern = s.startswith("KAPI") or s.startswith("extern")
    # A macro call standing alone (DEFINE_X(a, b);) defines something.
    m = NAME_FN.search(s)
    if m:
        head = s[:m.start()].strip()
        if not head or head.endswith(("=", ",")):
            return None
        # Calls of definition macros have no type before them.
        if not is_extern and not re.search(r"[\w*&>]\s*$", head):
            return None
        if not is_extern and re.fullmatch(r"[A-Z0-9_]+", head.split()[-1] if head.split() else ""):
            # FOO(bar) after a macro of attributes: still a prototype
            pass
        return m.group(1)
    if is_extern:
        # The declared name is the last identifier once trailing array
        # bounds and attribute macros are gone (a name may itself begin
        # with two underscores).
        t = s
        while True:
            u = re.sub(r"\s*(?:\[[^\]]*\]|\b(?:" + ATTR_MACROS + r")\b\s*(?:\([^;]*\))?)\s*$", "", t)
            if u == t:
                break
            t = u
        m = re.search(r"([A-Za-z_]\w*)\s*$", t)
        if m:
            return m.group(1)
    return None


def line_of(text, off):
    """The line of the first character of the statement starting at off."""
    while off < len(text) and text[off].isspace():
        off += 1
    return text.count("\n", 0, off) + 1


def scan(root):
    problems = []
    header_decls = {}
    for d in KERNEL_DIRS:
        base = os.path.join(root, d)
        for dirpath, _, files in os.walk(base):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                raw = open(path, encoding="utf-8", errors="replace").read()
                text = clean(raw)
                # Symbols this file's own assembly defines may be declared
                # here: nothing else can declare them.
                local_asm = set(re.findall(r"\.globa?l\s+(\w+)", raw))
                local_asm |= {n for m in re.findall(r"\.globa?l\s+(\w+(?:\s*,\s*\w+)+)", raw)
                              for n in re.split(r"\s*,\s*", m)}
                for off, stmt in top_level_statements(text):
                    name = declared_name(stmt)
                    if not name:
                        continue
                    label = re.search(r'__asm__\s*\(\s*"(\w+)"\s*\)', raw[off:off + len(stmt)])
                    if f.endswith(".cpp") and (name in local_asm or (label and label.group(1) in local_asm)):
                        continue
                    line = line_of(text, off)
                    if f.endswith(".cpp"):
                        problems.append(f"{rel}:{line}: '{name}' declared in a source file: "
                                        "include the header that declares it (or make it static)")
                    else:
                        header_decls.setdefault(name, []).append(f"{rel}:{line}")
    for name, places in sorted(header_decls.items()):
        if len(places) > 1:
            problems.append(f"{places[1]}: '{name}' declared again (first at {places[0]})")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = scan(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} declaration problems")
        return 1
    print("declarations: one per name, all in headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
