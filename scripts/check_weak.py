#!/usr/bin/env python3
"""Checks that the image's objects hold no weak symbol (nm of each).

The kernel is built in one configuration: every name it uses is defined,
once, by the unit that owns it (a unit not built yet carries a plainly named
stand-in), and declared plainly in a header. Weak symbols are not used at
all: a weak definition could hide a second, real one, and a weak reference
could silently stay null after a rename. C++ inline functions, variables,
templates and vtables, weak by nature, are not counted: nm shows the inline
variables of objects compiled for link-time optimisation as plain weak
definitions, so there their group (comdat) key, which a name declared weak
lacks, tells them apart.

Usage: check_weak.py NM OBJECT|DIR...   (a directory: every .o/.obj below it;
exits 1 and lists the findings)
"""
import os
import subprocess
import sys

# Names the image may lack. None: keep it empty.
OPTIONAL = set()

STRONG = set("TDBRAGSC")  # defined, not weak (C: common, A: absolute)
WEAK_DEF = set("WV")
WEAK_REF = set("wv")


def symbols(nm, paths):
    """(object, name, kind) for every symbol of the objects, in one nm run."""
    out = subprocess.run([nm, "-P", "-A"] + paths, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            yield parts[0].rstrip(":"), parts[1], parts[2]


def grouped(paths):
    """(object, key) for the group keys of objects compiled for link-time optimisation, in one readelf run."""
    out = subprocess.run(["readelf", "--lto-syms", "-W"] + paths, check=True, capture_output=True,
                         text=True).stdout
    obj = paths[0] if len(paths) == 1 else None  # readelf names the file only when given several
    for line in out.splitlines():
        if line.startswith("File: "):
            obj = line[len("File: "):]
            continue
        parts = line.split()
        if obj and len(parts) >= 8 and parts[0] != "-" and parts[1] in ("DEF", "WEAKDEF"):
            yield obj, parts[0]


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    nm, objects = sys.argv[1], []
    for arg in sys.argv[2:]:
        if os.path.isdir(arg):
            for dirpath, _, files in os.walk(arg):
                objects += [os.path.join(dirpath, f) for f in sorted(files) if f.endswith((".o", ".obj"))]
        else:
            objects.append(arg)
    if not objects:
        print("no objects to check")
        return 1
    strong, weak_defs, weak_refs = {}, {}, {}
    inline = set(grouped(objects))
    for obj, name, kind in symbols(nm, objects):
        # C++ inline functions, variables, templates and vtables are weak by nature.
        if name.startswith("_Z") or (obj, name) in inline:
            continue
        if kind in STRONG:
            strong.setdefault(name, obj)
        elif kind in WEAK_DEF:
            weak_defs.setdefault(name, obj)
        elif kind in WEAK_REF:
            weak_refs.setdefault(name, obj)
    problems = []
    for name, obj in sorted(weak_defs.items()):
        if name in strong:
            problems.append(f"{name}: the weak stand-in in {obj} is overridden by {strong[name]}: delete it")
        else:
            problems.append(f"{name}: weak definition in {obj}: define it plainly in the unit that owns it")
    for name, obj in sorted(weak_refs.items()):
        defined = name in strong or name in weak_defs
        if name not in OPTIONAL:
            if defined:
                problems.append(f"{name}: weak reference in {obj} to a name the image defines: "
                                "declare it plainly and drop the null checks")
            else:
                problems.append(f"{name}: weak reference in {obj} stays unresolved and is not listed as optional")
    for name in sorted(OPTIONAL):
        if name in strong or name in weak_defs:
            where = strong.get(name) or weak_defs.get(name)
            problems.append(f"{name}: listed as optional but defined in {where}: drop it from the list, "
                            "the weak attribute and the null checks")
    for name in sorted(OPTIONAL - set(weak_refs) - set(strong) - set(weak_defs)):
        problems.append(f"{name}: listed as optional but nothing refers to it: drop it from the list")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} weak-symbol problems")
        return 1
    print(f"no weak symbols in {len(objects)} objects")
    return 0


if __name__ == "__main__":
    sys.exit(main())
