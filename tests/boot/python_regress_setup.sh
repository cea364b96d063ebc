# Sourced by the CPython boots' scripts: the file systems, the preload
# library, the loopback device and an entropy pool the suite can use, and
# the ignore list without its comments in /tmp/ignore; leaves the shell in
# /tmp.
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
