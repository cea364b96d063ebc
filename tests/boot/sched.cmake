# The scheduler with real threads: start-up runs through rest_init into the
# init thread and kthreadd and ends in the missing root device; the
# "sched" self-test runs in the init thread with kernel threads, locks under
# contention, nice shares over three seconds of the tick and a real-time
# thread.
boot_test(sched_first_threads
  --append "${EARLY}"
  --until-panic --timeout 60
  --expect "${STOP}"
  --reject "BUG: scheduling while atomic" --reject "bad: scheduling from the idle thread")
# The nice shares are measured in guest time: -icount keeps a busy host out.
boot_test(sched_selftest
  --append "${EARLY} selftest=sched"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --until-panic --timeout 180 --selftest sched
  --expect-re "WARNING: at kernel/kthread\\.c(pp)?:[0-9]+ kthread_bind\\(\\)"
  --reject "BUG: scheduling while atomic")

# Scheduler benchmark in guest time (-icount shift=0: one instruction is one
# nanosecond); labelled "bench" only, so `make test` leaves it out.
boot_test(bench_sched
  --append "${EARLY} bench=sched" --log ${BENCH_LOGS}/sched.log --memory 512 --until-panic --timeout 180
  ${BENCH_QEMU}
  --expect "bench sched: start\n"
  --expect-re "bench sched switch via completion: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench sched kernel_thread\\+exit: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench sched kthread_run\\+exit: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench sched: done\n")
set_tests_properties(boot.bench_sched PROPERTIES LABELS bench)

# "isolcpus=" takes a list of CPU numbers and ignores those past the last.
boot_test(sched_isolcpus
  --append "${EARLY} isolcpus=1,40,3 selftest=sched_isolcpus"
  --until-panic --timeout 60 --selftest sched_isolcpus)
# Cpusets on four processors: the scheduler domains of the balancing
# cpusets and the memory-pressure meter.
# In guest time: its idle waits pass at once.
boot_test(cpuset_selftest
  --append "${EARLY} selftest=cpuset" --smp 4 ${ICOUNT}
  --until-panic --timeout 60 --selftest cpuset --reject "kernel BUG at" --reject "WARNING: at")
