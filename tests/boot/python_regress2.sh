#!/bin/sh
# Run by busybox as the first program: more modules of CPython's own test
# suite, on the wait calls, interrupted file reads, logging's sockets, the
# interpreter's own command line and multiprocessing's fork start method,
# less the cases python_regress.ignore names.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/shm /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t devpts devpts /dev/pts
export LD_PRELOAD=/lib/sockcompat.so HOME=/tmp TMPDIR=/tmp
/bin/ip link set lo up
# As in python_regress.sh: OpenSSL waits for a credited pool.
/usr/bin/python3.11 -c 'import fcntl, os, struct
fd = os.open("/dev/random", os.O_WRONLY)
fcntl.ioctl(fd, 0x40085203, struct.pack("ii64s", 512, 64, os.urandom(64)))' || echo "pyregress: no entropy"
sed -e 's/#.*//' -e '/^ *$/d' /python_regress.ignore > /tmp/ignore
cd /tmp
/usr/bin/python3.11 -X faulthandler -m test -w --timeout 300 --ignorefile /tmp/ignore \
	test_wait3 test_file_eintr test_logging test_cmd_line test_cmd_line_script test_sys \
	test_site test_platform test_uuid test_pipes test_kqueue
rc=$?
# The fork start method's pipes, queues, locks, events, barriers and
# conditions: sleepers on words in memory shared across processes, and
# POSIX shared memory, on /dev/shm.
/usr/bin/python3.11 -X faulthandler -m test -w --timeout 300 --ignorefile /tmp/ignore \
	-m '*TestConnection.*' -m '*TestQueue.*' -m '*TestLock.*' -m '*TestEvent.*' \
	-m '*TestBarrier.*' -m '*TestCondition.*' -m '*TestSemaphore.*' -m '*TestSharedMemory.*' \
	test_multiprocessing_fork
echo "pyregress: rc=$((rc | $?))"
