# User address spaces seen from kernel threads: faults, copy-on-write after
# fork, areas, protections, the heap, beancounter charges, the mended
# faults, and every page and charge back after many address spaces.
boot_test(usermm_selftest
  --append "${EARLY} selftest=usermm"
  --until-panic --timeout 120 --selftest usermm
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Eeek" --reject "bad pgd")

# The user-mode test programs, each a process of its own entering through
# int $0x80 and the vDSO: every program prints its checks and passes. In
# guest time: the programs' sleeps, time-outs and protocol timers pass at
# once.
boot_test(user_programs
  --append "${EARLY} selftest=user" ${ICOUNT}
  --until-panic --timeout 180 --selftest user
  --expect-re "aio: [0-9]+ passed, 0 failed"
  --expect-re "anonfiles: [0-9]+ passed, 0 failed"
  --expect-re "arch: [0-9]+ passed, 0 failed"
  --expect-re "blkioctl: [0-9]+ passed, 0 failed"
  --expect-re "cgroup: [0-9]+ passed, 0 failed"
  --expect-re "churn: [0-9]+ passed, 0 failed"
  --expect-re "connector: [0-9]+ passed, 0 failed"
  --expect-re "core: [0-9]+ passed, 0 failed"
  --expect-re "creds: [0-9]+ passed, 0 failed"
  --expect-re "epoll: [0-9]+ passed, 0 failed"
  --expect-re "ethtool: [0-9]+ passed, 0 failed"
  --expect-re "exec: [0-9]+ passed, 0 failed"
  --expect-re "files: [0-9]+ passed, 0 failed"
  --expect-re "futex: [0-9]+ passed, 0 failed"
  --expect-re "genetlink: [0-9]+ passed, 0 failed"
  --expect-re "leases: [0-9]+ passed, 0 failed"
  --expect-re "legacy: [0-9]+ passed, 0 failed"
  --expect-re "timers: [0-9]+ passed, 0 failed"
  --expect-re "inotify: [0-9]+ passed, 0 failed"
  --expect-re "ioprio: [0-9]+ passed, 0 failed"
  --expect-re "locks: [0-9]+ passed, 0 failed"
  --expect-re "memdev: [0-9]+ passed, 0 failed"
  --expect-re "memory: [0-9]+ passed, 0 failed"
  --expect-re "mqueue: [0-9]+ passed, 0 failed"
  --expect-re "nonlinear: [0-9]+ passed, 0 failed"
  --expect-re "odirect: [0-9]+ passed, 0 failed"
  --expect-re "pipes: [0-9]+ passed, 0 failed"
  --expect-re "posix_timers: [0-9]+ passed, 0 failed"
  --expect-re "packet: [0-9]+ passed, 0 failed"
  --expect-re "proc: [0-9]+ passed, 0 failed"
  --expect-re "process: [0-9]+ passed, 0 failed"
  --expect-re "ptrace: [0-9]+ passed, 0 failed"
  --expect-re "sigio: [0-9]+ passed, 0 failed"
  --expect-re "signals: [0-9]+ passed, 0 failed"
  --expect-re "rw: [0-9]+ passed, 0 failed"
  --expect-re "sched: [0-9]+ passed, 0 failed"
  --expect-re "sockets: [0-9]+ passed, 0 failed"
  --expect-re "splice: [0-9]+ passed, 0 failed"
  --expect-re "syscalls: [0-9]+ passed, 0 failed"
  --expect-re "sysvipc: [0-9]+ passed, 0 failed"
  --expect-re "taskstats: [0-9]+ passed, 0 failed"
  --expect-re "tmpfs: [0-9]+ passed, 0 failed"
  --expect-re "tcp: [0-9]+ passed, 0 failed"
  --expect-re "tty: [0-9]+ passed, 0 failed"
  --expect-re "udp: [0-9]+ passed, 0 failed"
  --expect-re "vm86: [0-9]+ passed, 0 failed"
  --expect-re "xattr: [0-9]+ passed, 0 failed"
  --expect-re "segfault at [0-9a-f]+ eip [0-9a-f]+ esp [0-9a-f]+ error [0-9a-f]+"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "could not start" --reject "ended with status"
  --reject "Busy inodes")

# A program list that names no program, or is longer than the kept list,
# fails the run instead of running nothing and passing.
string(REPEAT "core," 110 long_program_list)
boot_test(user_programs_unknown
  --append "${EARLY} selftest=user user_programs=nosuch,core"
  --until-panic --timeout 120
  --expect "user: no program named nosuch\n" --expect "user: core exited 0\n"
  --expect-re "^[0-9]+ passed, 1 failed$")
boot_test(user_programs_cut
  --append "${EARLY} selftest=user user_programs=${long_program_list}x"
  --until-panic --timeout 120
  --expect "user: user_programs= is longer than 511 characters\n"
  --expect-re "^[0-9]+ passed, [1-9][0-9]* failed$")
# The memory program on four processors: moved and grown blocks keep every
# page while the other processors may still hold the old entries.
boot_test(user_memory_smp4
  --append "${EARLY} selftest=user user_programs=memory" --smp 4
  --until-panic --timeout 120 --selftest user --expect-re "memory: [0-9]+ passed, 0 failed"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "ended with status")

# A crashing thread's sibling on another processor: the dump waits until it
# has stopped and writes its registers and floating-point state. The
# program's exit status, which the kernel reports, says whether its checks
# passed (its last line may still sit in the serial port's buffer when the
# run ends).
boot_test(user_core_smp
  --append "${EARLY} selftest=user user_programs=core" --smp 2
  --until-panic --timeout 120 --selftest user --expect "user: core exited 0\n"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "ended with status" --reject "FAILED")

# Checks that need a second processor: a thread on another CPU sees the
# local descriptor table its sibling grew; a normal task queued behind a
# real-time hog is taken by the idle CPU.
boot_test(user_programs_smp
  --append "${EARLY} selftest=user user_programs=arch,sched" --smp 2
  --until-panic --timeout 120 --selftest user
  --expect-re "arch: [0-9]+ passed, 0 failed"
  --expect-re "sched: [0-9]+ passed, 0 failed"
  --reject "one CPU: skipped"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "ended with status")

# User-mode costs in guest time (make bench).
boot_test(bench_usermode
  --append "${EARLY} bench=usermode" --log ${BENCH_LOGS}/usermode.log --memory 512 --until-panic --timeout 240
  ${BENCH_QEMU}
  --expect "bench usermode: start\n"
  --expect-re "bench usermode null call int80: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench usermode null call sysenter: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench usermode anonymous fault: [0-9]+ ops"
  --expect-re "bench usermode mmap\\+munmap: [0-9]+ ops"
  --expect-re "bench usermode fork\\+exit\\+wait small: [0-9]+ ops"
  --expect-re "bench usermode fork\\+exit\\+wait 16MB: [0-9]+ ops"
  --expect-re "bench usermode fork\\+exit\\+wait small, accounting on: [0-9]+ ops"
  --expect-re "bench usermode process switch: [0-9]+ ops"
  --expect-re "bench usermode futex wake no waiter: [0-9]+ ops"
  --expect-re "bench usermode futex ping-pong: [0-9]+ ops"
  --expect-re "bench usermode clock_gettime monotonic: [0-9]+ ops"
  --expect-re "bench usermode brk growth 1 page: [0-9]+ ops"
  --expect "bench usermode: done\n" --reject "the break stopped")
set_tests_properties(boot.bench_usermode PROPERTIES LABELS bench)

# Signal costs in guest time (make bench).
boot_test(bench_signals
  --append "${EARLY} bench=signals" --log ${BENCH_LOGS}/signals.log --memory 256 --until-panic --timeout 240
  ${BENCH_QEMU}
  --expect "bench signals: start\n"
  --expect-re "bench signals kill\\+handler\\+sigreturn: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench signals sigprocmask block\\+unblock: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench signals: done\n")
set_tests_properties(boot.bench_signals PROPERTIES LABELS bench)
