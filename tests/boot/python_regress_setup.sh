# Sourced by the CPython boots' scripts: the file systems, the preload
# library, the loopback device and an entropy pool the suite can use, the
# ignore list without its comments in /tmp/ignore, and run_regress; leaves
# the shell in /tmp.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/shm /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t devpts devpts /dev/pts
export LD_PRELOAD=/lib/sockcompat.so HOME=/tmp TMPDIR=/tmp
/bin/ip link set lo up
# A guest with no disk or keyboard activity credits nothing to the pool,
# and OpenSSL waits for /dev/random before it makes a context: credit it.
/usr/bin/python3.11 -c 'import fcntl, os, struct
fd = os.open("/dev/random", os.O_WRONLY)
fcntl.ioctl(fd, 0x40085203, struct.pack("ii64s", 512, 64, os.urandom(64)))' || echo "pyregress: no entropy"
sed -e 's/#.*//' -e '/^ *$/d' /python_regress.ignore > /tmp/ignore
cd /tmp
# One run of the suite on the modules and options given: -w runs a failed
# module again, verbosely; a case that fails twice fails the run, one that
# passes the second time is named in the log. A run the shell puts in the
# background starts with SIGINT and SIGQUIT ignored, which the shell cannot
# undo: the interpreter takes them back as it would have them from init.
run_regress() {
	/usr/bin/python3.11 -X faulthandler -c 'import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGQUIT, signal.SIG_DFL)
from test.libregrtest import main
main()' -w --timeout 300 --ignorefile /tmp/ignore "$@"
}
