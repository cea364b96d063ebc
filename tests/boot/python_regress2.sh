#!/bin/sh
# Run by busybox as the first program: more modules of CPython's own test
# suite, on the wait calls, interrupted file reads, logging's sockets, the
# interpreter's own command line and multiprocessing's fork start method,
# less the cases python_regress.ignore names.
. /python_regress_setup.sh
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
