#!/bin/sh
# Run by busybox as the first program: more modules of CPython's own test
# suite, on the wait calls, interrupted file reads, logging's sockets, the
# interpreter's own command line, fatal signals' tracebacks, poll and
# select's timeouts, an RPC server's, and multiprocessing's fork start
# method, less the cases python_regress.ignore names.
. /python_regress_setup.sh
# Two runs side by side (most of xmlrpc's, poll's and selectors' time is
# their own timeouts), both with the console for input and output.
# The fork start method's pipes, queues, locks, events, barriers and
# conditions: sleepers on words in memory shared across processes, and
# POSIX shared memory, on /dev/shm.
{
	run_regress test_poll test_selectors test_xmlrpc
	first=$?
	run_regress \
		-m '*TestConnection.*' -m '*TestQueue.*' -m '*TestLock.*' -m '*TestEvent.*' \
		-m '*TestBarrier.*' -m '*TestCondition.*' -m '*TestSemaphore.*' -m '*TestSharedMemory.*' \
		test_multiprocessing_fork
	exit $((first | $?))
} </dev/console &
mp=$!
run_regress test_wait3 test_file_eintr test_logging test_faulthandler test_cmd_line \
	test_cmd_line_script test_sys test_site test_platform test_uuid test_pipes test_kqueue
rc=$?
wait $mp
echo "pyregress: rc=$((rc | $?))"
