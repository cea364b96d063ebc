#!/usr/bin/env python3
"""Checks the image's weak symbols against its objects (nm of each).

A weak definition is a stand-in for a unit that is not built yet: once a
strong definition exists it must be deleted, or it hides nothing but a
mistake. A weak reference is a name the image may truly lack; it stays only
for the names listed in OPTIONAL below, and an entry there must go (with the
weak attribute and the null checks) once the name is defined. Any other weak
reference could silently stay null after a rename.

Usage: check_weak.py NM OBJECT|DIR...   (a directory: every .o/.obj below it;
exits 1 and lists the findings)
"""
import os
import subprocess
import sys

# Names the image may lack: their owners are not built yet, and every use
# checks for null. Keep in step with the headers that declare them weak.
OPTIONAL = {
    # EFI runtime clock
    "efi_get_time", "efi_set_rtc_mmss",
    # the crash kernel's boot memory
    "reserve_crashkernel",
    # profiling, time accounting, CPU timers, probes
    "profile_tick", "kprobe_flush_task",
    # the CMOS write-back switch, the cpufreq core
    "no_sync_cmos_clock", "cpufreq_register_notifier",
    # reclaim, OOM killer, cpusets, block devices, swap, I/O accounting
    "wakeup_kswapd", "try_to_free_pages", "out_of_memory", "try_set_zone_oom", "clear_zonelist_oom",
    "cpuset_init_current_mems_allowed", "nr_blockdev_pages", "si_swapinfo", "ub_io_release_context",
    # memory areas in priority trees, the file table
    "vma_prio_tree_index",
    # the module loader
    "try_module_get", "module_put", "request_module",
}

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
    for obj, name, kind in symbols(nm, objects):
        # C++ inline functions, templates and vtables are weak by nature.
        if name.startswith("_Z"):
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
    print(f"weak symbols: {len(weak_defs)} stand-ins not overridden, {len(weak_refs)} optional references")
    return 0


if __name__ == "__main__":
    sys.exit(main())
