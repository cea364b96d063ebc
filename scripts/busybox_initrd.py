#!/usr/bin/env python3
"""Builds the initrd that `make run` boots: Debian's static i386 busybox, the
device nodes of the terminals and the memory devices, and an /init script
that mounts what exists and starts a shell on the serial line.

  busybox_initrd.py OUT CACHE_DIR
  busybox_initrd.py OUT --busybox BINARY

The busybox-static package is fetched once with `apt-get download` (the i386
architecture is added to dpkg first, as root) and kept in CACHE_DIR; it is
never committed. Exits 1 with a message when the package cannot be had. With
--busybox the given binary is used as it is (the boot tests' copy; exits 1
when it is missing), and the /init script is written beside OUT."""
import glob, os, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import debian  # noqa: E402

INIT = """#!/bin/sh
# Mount what the kernel has, then a shell on the serial line as a session
# leader, so that the line becomes its controlling terminal and ^C, ^Z and
# job control work. The shell is a child of this script, not process 1:
# the jobs of a shell whose parent is process 1 would be orphaned process
# groups, which ^Z cannot stop. Leave with `reboot -f` or Ctrl-A X; `exit`
# starts a new shell.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mount -t devpts devpts /dev/pts 2>/dev/null
while true; do
    echo "orvane: busybox shell on ttyS0 (reboot -f to leave)"
    setsid sh -c 'exec sh -i </dev/ttyS0 >/dev/ttyS0 2>&1'
done
"""

APPLETS = ["sh", "ls", "cat", "echo", "mount", "umount", "sleep", "reboot", "stty", "ps", "mkdir", "rm",
           "cp", "mv", "true", "false", "test", "[", "setsid", "tty", "dmesg", "uname", "head", "wc"]

NODES = [("console", 5, 1, "600"), ("tty", 5, 0, "666"), ("ptmx", 5, 2, "666"), ("ttyS0", 4, 64, "620"),
         ("ttyS1", 4, 65, "620"), ("null", 1, 3, "666"), ("zero", 1, 5, "666"), ("full", 1, 7, "666"),
         ("random", 1, 8, "666"), ("urandom", 1, 9, "666"), ("kmsg", 1, 11, "644"), ("mem", 1, 1, "640")]


def fetch(cache):
    found = glob.glob(os.path.join(cache, "busybox-static_*_i386.deb"))
    if found:
        return found[0]
    if os.geteuid() != 0:
        sys.exit("busybox-static (i386) is not cached in %s; run `make run` as root to fetch it" % cache)
    os.makedirs(cache, exist_ok=True)
    archs = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True).stdout.split()
    if "i386" not in archs:
        subprocess.run(["dpkg", "--add-architecture", "i386"], check=True)
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(["apt-get", "download", "-qq", "busybox-static:i386"], cwd=cache, check=True)
    found = glob.glob(os.path.join(cache, "busybox-static_*_i386.deb"))
    if not found:
        sys.exit("apt-get download busybox-static:i386 gave no package")
    return found[0]


def main():
    out = sys.argv[1]
    if sys.argv[2] == "--busybox":
        binary, init = sys.argv[3], out + ".init"
        debian.need_busybox(binary)
    else:
        cache = sys.argv[2]
        deb = fetch(cache)
        root = os.path.join(cache, "busybox-root")
        binary = os.path.join(root, "bin", "busybox")
        if not os.path.exists(binary):
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        init = os.path.join(cache, "init")
    with open(init, "w") as f:
        f.write(INIT)
    entries = ["dir /bin 755 0 0", "dir /dev 755 0 0", "dir /dev/pts 755 0 0", "dir /proc 555 0 0",
               "dir /sys 555 0 0", "dir /tmp 1777 0 0", "dir /root 700 0 0",
               "file /bin/busybox 755 0 0 %s" % binary, "file /init 755 0 0 %s" % init]
    entries += ["slink /bin/%s busybox 777 0 0" % a for a in APPLETS]
    entries += ["nod /dev/%s %s 0 0 c %d %d" % (n, mode, ma, mi) for n, ma, mi, mode in NODES]
    subprocess.run([sys.executable, os.path.join(HERE, "gen_initramfs.py"), out, "--gzip"] + entries, check=True)


if __name__ == "__main__":
    main()
