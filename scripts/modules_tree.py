#!/usr/bin/env python3
"""A module directory as the module tools expect it, for an initramfs.

  modules_tree.py OUTDIR RELEASE SYMVERS MODULE.ko...

Makes OUTDIR/lib/modules/RELEASE/kernel/ with a copy of each module and
their modules.order (no modules.builtin entries: the image has none), then
runs the host's depmod on it ("depmod -b OUTDIR -e -E SYMVERS RELEASE"),
which writes modules.dep, modules.alias and the rest from the modules'
exports, undefined symbols and .modinfo aliases, and warns of a symbol that
neither the image (SYMVERS, its export table) nor a module exports. A gen_initramfs "tree /lib/modules
OUTDIR/lib/modules" entry packs the result.
"""
import os
import shutil
import subprocess
import sys


def depmod():
    for d in os.environ.get("PATH", "").split(os.pathsep) + ["/sbin", "/usr/sbin"]:
        p = os.path.join(d, "depmod")
        if os.access(p, os.X_OK):
            return p
    sys.exit("modules_tree: no depmod on the host (Debian package kmod)")


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    out, release, symvers, modules = argv[0], argv[1], argv[2], argv[3:]
    top = os.path.join(out, "lib", "modules", release)
    if os.path.isdir(top):
        shutil.rmtree(top)
    os.makedirs(os.path.join(top, "kernel"))
    for m in modules:
        shutil.copy(m, os.path.join(top, "kernel", os.path.basename(m)))
    # The build order, and no built-in units that would count as modules.
    with open(os.path.join(top, "modules.order"), "w") as f:
        f.write("".join("kernel/%s\n" % os.path.basename(m) for m in modules))
    for name in ("modules.builtin", "modules.builtin.modinfo"):
        open(os.path.join(top, name), "w").close()
    subprocess.run([depmod(), "-b", out, "-e", "-E", symvers, release], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
