#!/usr/bin/env python3
"""Debian's i386 programs for the boot tests: fetched once with their
libraries into a cache outside the tree, never committed, and packed into
initramfs archives with what they need to run.

  debian.py fetch [--cache DIR] [--list FILE] [PKG...]
      Downloads each package (as PKG:i386) and the i386 packages it
      depends on, and unpacks them into DIR/root. Packages already unpacked
      are not fetched again. Needs root (apt-get, and dpkg's i386
      architecture) only when something is missing.

  debian.py initrd OUT [--cache DIR] [--pieces DIR] [--busybox BB [--applet NAME]...]
                   [--program PATH]... [--file GUEST=HOST]... [ENTRY...]
      Writes a gzip-compressed cpio archive holding each PATH of DIR/root
      at the same path, the ELF interpreter and every shared library the
      programs need (DT_NEEDED, searched as the dynamic linker does), the
      busybox binary with a /bin link per applet, and the gen_initramfs
      ENTRY lines; --tree GUEST_DIR adds a whole directory of DIR/root
      (a language's library, say), its shared objects with their needs; a
      test suite under it (PRUNED) only when named as a tree of its own.
      Exits 1 naming the package to fetch when a PATH is missing. With
      --pieces DIR, the large files' compressed forms are kept in DIR and
      taken from there by the next archive that holds the same bytes.

  debian.py check [--cache DIR] PATH...
      Exits 1 with the fetch command when a PATH is not in DIR/root.

The packages the tests need are listed in tests/debian-packages.txt; a
name ending in ":all" is an architecture-independent package, fetched
alone (its dependencies, which apt would resolve for the host, are listed
as i386 packages of their own)."""
import glob, gzip, os, struct, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_initramfs  # noqa: E402

DEFAULT_CACHE = os.environ.get("ORVANE_DEBIAN_CACHE", "/var/cache/orvane/debian")
LIB_DIRS = ["/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib", "/usr/lib"]
# Packages a dependency walk reaches that no test program loads: their
# maintainer tools, not libraries.
SKIP = {"dpkg", "debconf", "cdebconf", "install-info", "tar", "perl-base", "libdebian-installer4",
        "libnewt0.52", "libslang2", "libtextwrap1"}


# Directories a tree above them leaves out: they are large and only the
# test that names them needs them.
PRUNED = {"/usr/lib/python3.11/test"}


def die(msg):
    sys.stderr.write(msg + "\n")
    sys.exit(1)


def need_busybox(path):
    if not os.path.exists(path):
        die("%s is missing: run `make prereqs` as root to fetch busybox-static:i386" % path)


def packages_in(list_file):
    names = []
    with open(list_file) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def closure(pkgs):
    """The i386 packages PKGS depend on, themselves included."""
    out = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                          "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"]
                         + [p + ":i386" for p in pkgs], capture_output=True, text=True)
    if out.returncode != 0:
        die("apt-cache depends failed: " + out.stderr.strip())
    names = set()
    for line in out.stdout.splitlines():
        if line.startswith(" ") or line.startswith("<") or not line.endswith(":i386"):
            continue
        name = line[:-len(":i386")]
        if name not in SKIP:
            names.add(name)
    return sorted(names)


def fetch(cache, pkgs):
    stamps = os.path.join(cache, "stamps")
    missing = [p for p in pkgs if not os.path.exists(os.path.join(stamps, p))]
    if not missing:
        return
    if os.geteuid() != 0:
        die("Debian i386 packages not cached in %s: %s\nrun as root:  make prereqs"
            % (cache, " ".join(missing)))
    archs = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True).stdout.split()
    if "i386" not in archs:
        subprocess.run(["dpkg", "--add-architecture", "i386"], check=True)
        subprocess.run(["apt-get", "update", "-qq"], check=True)
    debs = os.path.join(cache, "debs")
    root = os.path.join(cache, "root")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(root, exist_ok=True)
    os.makedirs(stamps, exist_ok=True)
    alone = [p[:-len(":all")] for p in missing if p.endswith(":all")]
    wanted = closure([p for p in missing if not p.endswith(":all")]) if len(alone) < len(missing) else []
    have = {os.path.basename(d).split("_")[0] for d in glob.glob(os.path.join(debs, "*_i386.deb"))}
    have |= {os.path.basename(d).split("_")[0] for d in glob.glob(os.path.join(debs, "*_all.deb"))}
    get = [p for p in wanted if p not in have]
    if get:
        r = subprocess.run(["apt-get", "download", "-qq"] + [p + ":i386" for p in get], cwd=debs)
        if r.returncode != 0:
            subprocess.run(["apt-get", "update", "-qq"])
            r = subprocess.run(["apt-get", "download", "-qq"] + [p + ":i386" for p in get], cwd=debs)
            if r.returncode != 0:
                die("apt-get download failed for: " + " ".join(get))
    get_alone = [p for p in alone if p not in have]
    if get_alone:
        r = subprocess.run(["apt-get", "download", "-qq"] + get_alone, cwd=debs)
        if r.returncode != 0:
            die("apt-get download failed for: " + " ".join(get_alone))
    for p in wanted + alone:
        found = glob.glob(os.path.join(debs, p + "_*_i386.deb")) + glob.glob(os.path.join(debs, p + "_*_all.deb"))
        if not found:
            die("apt-get download gave no package for " + p)
        subprocess.run(["dpkg-deb", "-x", sorted(found)[-1], root], check=True)
    for p in missing:
        open(os.path.join(stamps, p), "w").close()


def elf_info(path):
    """(interpreter, [needed sonames]) of a 32-bit ELF file, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        return None
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    interp, dyn, loads = None, None, []
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz, _, _, _ = struct.unpack_from("<8I", data, phoff + i * phentsize)
        if p_type == 3:
            interp = data[p_offset:p_offset + p_filesz].rstrip(b"\0").decode()
        elif p_type == 2:
            dyn = (p_offset, p_filesz)
        elif p_type == 1:
            loads.append((p_vaddr, p_offset, p_filesz))

    def off(vaddr):
        for v, o, s in loads:
            if v <= vaddr < v + s:
                return vaddr - v + o
        return None

    needed = []
    if dyn:
        entries, strtab = [], None
        for i in range(dyn[1] // 8):
            tag, val = struct.unpack_from("<iI", data, dyn[0] + 8 * i)
            if tag == 0:
                break
            if tag == 5:
                strtab = off(val)
            entries.append((tag, val))
        if strtab is not None:
            for tag, val in entries:
                if tag == 1:
                    end = data.index(b"\0", strtab + val)
                    needed.append(data[strtab + val:end].decode())
    return interp, needed


def resolve(root, guest):
    """The host file behind guest path GUEST in ROOT, following links inside ROOT."""
    path = guest
    for _ in range(40):
        host = root + path
        if os.path.islink(host):
            target = os.readlink(host)
            path = target if target.startswith("/") else os.path.normpath(os.path.join(os.path.dirname(path), target))
            continue
        return host if os.path.exists(host) else None
    return None


def find_lib(root, soname):
    for d in LIB_DIRS:
        if resolve(root, d + "/" + soname):
            return d + "/" + soname
    return None


def program_entries(root, programs):
    files, dirs, seen = {}, set(), set()
    todo = list(programs)
    while todo:
        guest = todo.pop()
        if guest in seen:
            continue
        seen.add(guest)
        host = resolve(root, guest)
        if host is None:
            die("%s is not in %s: run `make prereqs` as root to fetch its package" % (guest, root))
        files[guest] = host
        info = elf_info(host)
        if info is None:
            continue
        interp, needed = info
        if interp:
            todo.append(interp)
        for so in needed:
            lib = find_lib(root, so)
            if lib is None:
                die("%s needs %s, which no cached package has" % (guest, so))
            todo.append(lib)
    for guest in files:
        d = os.path.dirname(guest)
        while d not in ("/", ""):
            dirs.add(d)
            d = os.path.dirname(d)
    entries = [["dir", d, "0755", "0", "0"] for d in sorted(dirs)]
    entries += [["file", g, "0755", "0", "0", h] for g, h in sorted(files.items())]
    return entries


def main():
    args = sys.argv[1:]
    if not args:
        die(__doc__)
    cmd = args.pop(0)
    cache = DEFAULT_CACHE
    if cmd == "fetch":
        pkgs = []
        while args:
            a = args.pop(0)
            if a == "--cache":
                cache = args.pop(0)
            elif a == "--list":
                pkgs += packages_in(args.pop(0))
            else:
                pkgs.append(a)
        fetch(cache, pkgs)
    elif cmd == "check":
        if args and args[0] == "--cache":
            args.pop(0)
            cache = args.pop(0)
        root = os.path.join(cache, "root")
        for p in args:
            if resolve(root, p) is None:
                die("%s is not in %s: run `make prereqs` as root to fetch its package" % (p, root))
    elif cmd == "initrd":
        out = args.pop(0)
        programs, extra, busybox, applets, files, trees, pieces = [], [], None, [], [], [], None
        while args:
            a = args.pop(0)
            if a == "--cache":
                cache = args.pop(0)
            elif a == "--pieces":
                pieces = args.pop(0)
            elif a == "--program":
                programs.append(args.pop(0))
            elif a == "--busybox":
                busybox = args.pop(0)
            elif a == "--applet":
                applets.append(args.pop(0))
            elif a == "--tree":
                trees.append(args.pop(0))
            elif a == "--file":
                g, h = args.pop(0).split("=", 1)
                files.append(["file", g, "0755", "0", "0", h])
            else:
                extra.append(a.split())
        root = os.path.join(cache, "root")
        for t in trees:
            if not os.path.isdir(root + t):
                die("%s is not in %s: run `make prereqs` as root to fetch its package" % (t, root))
            for dirpath, dirnames, filenames in os.walk(root + t):
                dirnames[:] = sorted(d for d in dirnames
                                     if os.path.join(dirpath, d)[len(root):] not in PRUNED - {t})
                for fn in sorted(filenames):
                    g = os.path.join(dirpath, fn)[len(root):]
                    if g.endswith(".so") or ".so." in g or os.access(os.path.join(dirpath, fn), os.X_OK):
                        programs.append(g)
                    else:
                        files.append(["file", g, "0644", "0", "0", os.path.realpath(os.path.join(dirpath, fn))])
        entries = program_entries(root, programs)
        made = {e[1] for e in entries if e[0] == "dir"}
        for f in files:
            d = os.path.dirname(f[1])
            new = []
            while d not in ("/", "") and d not in made:
                new.append(d)
                made.add(d)
                d = os.path.dirname(d)
            entries += [["dir", x, "0755", "0", "0"] for x in reversed(new)]
        listed = {e[1] for e in extra if e[0] == "dir"}
        entries = [e for e in entries if not (e[0] == "dir" and e[1] in listed)]
        if busybox:
            need_busybox(busybox)
            if "/bin" not in listed and not any(e[1] == "/bin" for e in entries):
                entries.insert(0, ["dir", "/bin", "0755", "0", "0"])
            entries.append(["file", "/bin/busybox", "0755", "0", "0", busybox])
            entries += [["slink", "/bin/" + a, "busybox", "0777", "0", "0"] for a in applets]
        bodies = []
        data = gen_initramfs.build(extra + entries + files, bodies)
        if pieces:
            data = gen_initramfs.gzip_cached(data, bodies, 6, pieces)
        else:
            data = gzip.compress(data, compresslevel=6, mtime=0)
        with open(out, "wb") as f:
            f.write(data)
    else:
        die(__doc__)


if __name__ == "__main__":
    main()
