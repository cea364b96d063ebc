# Benchmarks, in guest time: -icount shift=0 makes every instruction one
# nanosecond of the virtual clock, so the figures repeat from run to run.
# Labelled "bench" only: `make bench` runs them, `make test` leaves them out.
# The suites that run before the timers are set up (page_alloc, module,
# slab) stop the run at their "done" line: the rest of the boot, the
# timers' calibration spinning most of it, measures nothing of theirs.
boot_test(bench_page_alloc
  --append "${EARLY} bench=page_alloc" --log ${BENCH_LOGS}/page_alloc.log --memory 512 --until "bench page_alloc: done" --timeout 180
  ${BENCH_QEMU}
  --expect "bench page_alloc: start\n"
  --expect-re "bench page_alloc alloc order 0: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench page_alloc: done\n")
set_tests_properties(boot.bench_page_alloc PROPERTIES LABELS bench)
boot_test(bench_fs
  --append "${EARLY} bench=fs" --log ${BENCH_LOGS}/fs.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench fs: start\n"
  --expect-re "bench fs open\\+close 5 deep: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench fs stat64 5 deep: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench fs unpack 16 MB cpio: [0-9.]+ bytes per instruction"
  --expect-re "bench fs unpack 16 MB gzip: [0-9.]+ bytes per instruction"
  --expect "bench fs: done\n" --reject "unpack failed")
set_tests_properties(boot.bench_fs PROPERTIES LABELS bench)
boot_test(bench_tty
  --append "${EARLY} bench=tty" --log ${BENCH_LOGS}/tty.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench tty: start\n"
  --expect-re "bench tty pty byte round trip: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench tty read 1 MB /dev/zero: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench tty read 1 MB /dev/urandom: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench tty: done\n")
set_tests_properties(boot.bench_tty PROPERTIES LABELS bench)
boot_test(bench_security
  --append "${EARLY} bench=security" --log ${BENCH_LOGS}/security.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench security: start\n"
  --expect-re "bench security sha1 4KB: [0-9.]+ bytes per instruction"
  --expect-re "bench security md5 4KB: [0-9.]+ bytes per instruction"
  --expect-re "bench security target sha1 4KB over the library transform: [0-9.]+ [(]at least 0.950[)]: met"
  --expect-re "bench security target hmac[(]sha1[)] over sha1 of 64 bytes: [0-9.]+ [(]at most 4.000[)]: met"
  --expect-re "bench security target keyctl read session key, instructions: [0-9.]+ [(]at most 3000.000[)]: met"
  --expect-re "bench security target file capabilities at exec, instructions: [0-9.]+ [(]at most 500.000[)]: met"
  --expect "bench security: done\n" --reject "missed" --reject "bench security: no digests")
set_tests_properties(boot.bench_security PROPERTIES LABELS bench)
boot_test(bench_module
  --append "${EARLY} bench=module" --log ${BENCH_LOGS}/module.log --memory 512 --until "bench module: done" --timeout 120
  ${BENCH_QEMU}
  --expect "bench module: start\n"
  --expect-re "bench module try_module_get\\+module_put: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench module: done\n")
set_tests_properties(boot.bench_module PROPERTIES LABELS bench)
boot_test(bench_kprobes
  --append "${EARLY} bench=kprobes" --log ${BENCH_LOGS}/kprobes.log --memory 512 --until-panic --timeout 120
  ${BENCH_QEMU}
  --expect "bench kprobes: start\n"
  --expect-re "bench kprobes kprobe hit, single-stepped: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench kprobes kprobe hit, boosted: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench kprobes kretprobe hit: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench kprobes: done\n" --reject "was not boosted")
set_tests_properties(boot.bench_kprobes PROPERTIES LABELS bench)
boot_test(bench_block
  --append "${EARLY} bench=block" --log ${BENCH_LOGS}/block.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench block: start\n"
  --expect-re "bench block bio_alloc\\+bio_put: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench block read 4KB through noop and the test disk: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench block read 4KB through deadline and the test disk: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench block read 4KB through anticipatory and the test disk: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench block 4KB bio merging into one: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench block read 4KB of /dev/ram cached: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench block read 4KB of /dev/ram with O_DIRECT: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench block dd 16 MB of /dev/ram: [0-9.]+ bytes per instruction"
  --expect "bench block: done\n" --reject "bench block: no")
set_tests_properties(boot.bench_block PROPERTIES LABELS bench)
boot_test(bench_blktrace
  --append "${EARLY} bench=blktrace" --log ${BENCH_LOGS}/blktrace.log --memory 256 --until-panic --timeout 180
  ${BENCH_QEMU}
  --expect "bench blktrace: start\n"
  --expect-re "bench blktrace read 4KB through noop, no trace: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench blktrace trace event recorded: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench blktrace trace hook with no trace: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench blktrace: done\n" --reject "bench blktrace: no")
set_tests_properties(boot.bench_blktrace PROPERTIES LABELS bench)
# CFQ's shares of the test disk's time, 10 guest seconds a case: levels 0
# and 7 in one group (180 : 40), beancounters at priorities 0 and 7
# (500 : 1000), each within 10 % of its target.
boot_test(bench_iosched
  --append "${EARLY} bench=iosched" --log ${BENCH_LOGS}/iosched.log --memory 256 --until-panic --timeout 600
  ${BENCH_QEMU}
  --expect "bench iosched: start\n"
  --expect-re "bench iosched levels in one group level 7, disk time a read: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench iosched levels in one group level 0, disk time a read: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench iosched target levels in one group, level 0 over level 7: [0-9.]+ .*: met"
  --expect-re "bench iosched beancounters priority 0, disk time a read: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench iosched beancounters priority 7, disk time a read: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench iosched target beancounters, priority 7 over priority 0: [0-9.]+ .*: met"
  --expect "bench iosched: done\n" --reject "bench iosched: no" --reject "): missed")
set_tests_properties(boot.bench_iosched PROPERTIES LABELS bench TIMEOUT 700)
boot_test(bench_ipv4
  --append "${EARLY} bench=ipv4" --log ${BENCH_LOGS}/ipv4.log --memory 512 --until-panic --timeout 180
  ${BENCH_QEMU}
  --expect "bench ipv4: start\n"
  --expect-re "bench ipv4 output route, cache hit: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench ipv4 output route, cache miss, 1000 routes: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench ipv4 icmp echo exchange on lo: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench ipv4: done\n" --reject "echo answers missing")
set_tests_properties(boot.bench_ipv4 PROPERTIES LABELS bench)
boot_test(bench_xfrm
  --append "${EARLY} bench=xfrm" --log ${BENCH_LOGS}/xfrm.log --memory 256 --until-panic --timeout 180
  ${BENCH_QEMU}
  --expect "bench xfrm: start\n"
  --expect-re "bench xfrm udp 1-byte round trip on lo, no policy: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench xfrm udp 1-byte round trip on lo, 100 allow policies: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench xfrm udp 1-byte round trip on lo through the test type: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench xfrm: done\n" --reject "round trip failed" --reject "no sockets" --reject "never consulted"
  --reject "test type never used" --reject "no test type")
set_tests_properties(boot.bench_xfrm PROPERTIES LABELS bench)
boot_test(bench_tcp
  --append "${EARLY} bench=tcp" --log ${BENCH_LOGS}/tcp.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench tcp: start\n"
  --expect-re "bench tcp 16 MB, no loss, instructions per segment: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench tcp 16 MB, 1 % loss with SACK, instructions per delivered segment: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench tcp: done\n" --reject "transfer failed")
set_tests_properties(boot.bench_tcp PROPERTIES LABELS bench)
boot_test(bench_netdev
  --append "${EARLY} bench=netdev" --log ${BENCH_LOGS}/netdev.log --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench netdev: start\n"
  --expect-re "bench netdev packet through lo: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench netdev packet through pfifo: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench netdev: done\n" --reject "received\n" --reject "no pfifo" --reject "no test device")
set_tests_properties(boot.bench_netdev PROPERTIES LABELS bench)
boot_test(bench_md
  --append "${EARLY} bench=md ramdisk_size=16448" --log ${BENCH_LOGS}/md.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench md: start\n"
  --expect-re "bench md write 4KB O_DIRECT to /dev/ram: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench md write 4KB O_DIRECT to a two-way mirror: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench md write 4KB O_DIRECT to a mirror, chunk dirty: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench md resync 16 MB mirror: [0-9.]+ bytes per instruction"
  --expect "bench md: done\n" --reject "bench md: no")
set_tests_properties(boot.bench_md PROPERTIES LABELS bench)
