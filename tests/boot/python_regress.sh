#!/bin/sh
# Run by busybox as the first program: modules of CPython's own test suite
# that drive the process, file, memory, terminal, signal and socket calls,
# less the cases python_regress.ignore names with their reasons.
. /python_regress_setup.sh
# Two runs side by side, one on files, sockets, event loops and calls cut
# short by signals, one on processes, threads and signals: half of each
# module's time is its own sleeps and timeouts, which the other run fills.
# Both have the console for input and output as a lone run would (the
# shell gives a run in the background /dev/null for input unless told
# otherwise).
# Left out for their time alone, their paths driven by other cases: the
# subprocess cases again with select for poll, the child watchers but the
# threaded one, and the restarted read that waits out a 30-second timeout.
run_regress \
	-i 'test.test_asyncio.test_subprocess.SubprocessFastWatcherTests.*' \
	-i 'test.test_asyncio.test_subprocess.SubprocessSafeWatcherTests.*' \
	test_stat test_fileio test_largefile test_tempfile test_shutil \
	test_fcntl test_mmap test_select test_eintr \
	test_socket test_urllib2_localnet \
	test_epoll test_file test_pathlib test_glob test_posixpath test_mailbox \
	test_httpservers \
	test_asyncio.test_subprocess test_asyncio.test_unix_events \
	test_asyncio.test_sock_lowlevel test_asyncio.test_sendfile test_asyncio.test_streams \
	test_asyncio.test_server test_asyncore test_asynchat test_smtplib test_timeout \
	test_fileinput test_bufio test_univnewlines test_dbm_dumb test_shelve \
	test_genericpath test_filecmp </dev/console &
files=$!
run_regress \
	-i 'test.test_subprocess.ProcessTestCaseNoPoll.*' \
	-i 'test.test_signal.SiginterruptTest.test_siginterrupt_off' \
	test_os test_posix test_resource test_pty test_openpty test_threadsignals \
	test_fork1 test_wait4 test_sched test_time test_threading \
	test_signal test_subprocess test_thread test_pwd test_grp test_popen test_getpass
rc=$?
wait $files
rc=$((rc | $?))
# test_socketserver asks for the network resource (its servers are local)
# and test_ioctl for a controlling terminal: the console, in a session of
# their own.
setsid -c /usr/bin/python3.11 -X faulthandler -m test -w --timeout 300 -u network \
	--ignorefile /tmp/ignore test_socketserver test_ioctl
echo "pyregress: rc=$((rc | $?))"
