# Costs of running programs and of file and pipe data in guest time (make
# bench).
boot_test(bench_exec
  --append "${EARLY} bench=exec" --log ${BENCH_LOGS}/exec.log --memory 512 --until-panic --timeout 240
  ${BENCH_QEMU}
  --expect "bench exec: start\n"
  --expect-re "bench exec fork\\+exec\\+exit\\+wait: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench exec exec alone: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench exec read 4KB cached: [0-9]+ ops"
  --expect-re "bench exec write 4KB cached: [0-9]+ ops"
  --expect-re "bench exec read 16MB cached per 4KB: [0-9]+ ops"
  --expect-re "bench exec read 16MB cached bandwidth: [0-9]+\\.[0-9]+ bytes/instruction"
  --expect-re "bench exec pipe round trip 1 byte: [0-9]+ ops"
  --expect-re "bench exec pipe write\\+read 1 byte, one process: [0-9]+ ops"
  --expect-re "bench exec context switch, from the pipe figures: [0-9]+ ops"
  --expect-re "bench exec pipe round trip 64KB: [0-9]+ ops"
  --expect "bench exec: done\n" --reject "pipe figure lost")
set_tests_properties(boot.bench_exec PROPERTIES LABELS bench)
# The pipe figures on four processors (the delay rate given as for the SMP
# benchmark: the secondaries' calibration is skewed under -icount).
boot_test(bench_exec4
  --append "${EARLY} bench=exec4 lpj=1000000" --log ${BENCH_LOGS}/exec4.log --smp 4 --memory 512 --until-panic
  --timeout 240 ${BENCH_QEMU}
  --expect "bench exec4: start\n"
  --expect-re "bench exec4 pipe round trip 1 byte: [0-9]+ ops"
  --expect-re "bench exec4 pipe write\\+read 1 byte, one process: [0-9]+ ops"
  --expect-re "bench exec4 context switch, from the pipe figures: [0-9]+ ops"
  --expect "bench exec4: done\n" --reject "pipe figure lost")
set_tests_properties(boot.bench_exec4 PROPERTIES LABELS bench)
