# Two environments, each with a network namespace of its own: one
# abstract name bound in both, listings of their own, the families they
# may not make, and everything freed when an environment stops.
boot_test(netns_selftest
  --append "${EARLY} selftest=netns" --until-panic --timeout 120 --selftest netns
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion"
  --reject "network namespace not free")

# The device layer on the host's loopback and on test devices: a frame
# through lo to a handler, unit names, removal when RTNL is released,
# pfifo_fast bands and a busy driver, the backlog limit.
boot_test(netdev_selftest
  --append "${EARLY} selftest=netdev" --until-panic --timeout 120 --selftest netdev
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion"
  --reject "unregister_netdevice: waiting")

# Frames waiting in the backlog of a processor that goes off line are
# delivered on a live one, the device's references given back.
boot_test(netcpu_selftest
  --append "${EARLY} selftest=netcpu" --smp 2
  --until-panic --timeout 120 --selftest netcpu --reject ", 1 skipped"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")

# Local sockets between Debian's programs (make prereqs fetches them): the
# preload library (PRELOAD) that lets today's glibc programs use the socket
# calls of this kernel's interface, busybox's syslogd and netstat, and
# python3 passing descriptors.
debian_initrd(sockets_debian PROGRAMS /usr/bin/python3.11 TREES /usr/lib/python3.11
  APPLETS sh echo cat grep mkdir mount sleep syslogd netstat
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "nod /dev/urandom 0444 0 0 c 1 9" "dir /proc 0555 0 0" "dir /lib 0755 0 0"
  "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
  "file /passfd.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/passfd.py"
  "file /rawnetlink.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/rawnetlink.py"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/sockets.sh")
boot_test(sockets_debian
  --append "${EARLY}" --initrd ${IRD}/sockets_debian.cpio.gz --until-panic --timeout 180
  --expect "sk: start\n" --expect "sk: syslogd up\n" --expect "sk: logged\n"
  --expect-re "user[.]info .*logged through /dev/log"
  --expect "sk: netstat\n" --expect-re "^unix +[0-9]+ +\\[ \\] +DGRAM +[0-9]+ /dev/log$"
  --expect "passfd: pipe written through the passed end\n" --expect "accept: ping True\n"
  --expect "credentials: creds True\n"
  --expect "nl: links lo\n" --expect "nl: family nlctrl id 16\n"
  --expect "nl: events fork from parent, exit code 1792 signal 17\n" --expect "sk: done\n"
  --reject "Traceback" --reject "Oops" --reject "kernel BUG at" --reject "segfault")

# Local-socket costs in guest time (make bench).
boot_test(bench_net
  --append "${EARLY} bench=net" --log ${BENCH_LOGS}/net.log --memory 256 --until-panic --timeout 240
  ${BENCH_QEMU}
  --expect "bench net: start\n"
  --expect-re "bench net stream round trip 1 byte: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench net stream round trip 64KB: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench net stream round trip 64KB bandwidth: [0-9]+\\.[0-9]+ bytes/instruction"
  --expect-re "bench net datagram round trip 1 byte: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench net descriptor passed and received: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench net netlink link get lo: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench net netlink link dump: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench net fork[+]exit[+]wait, nobody listening: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench net fork[+]exit[+]wait, process-events listener: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench net: done\n")
set_tests_properties(boot.bench_net PROPERTIES LABELS bench)

# Traffic control through routing netlink on test devices: handles,
# replacing and deleting a root, kind names and the module loader, grafts
# into a discipline's own subtree or too deep, the FIFO limits and
# blackhole, an environment's requests and dumps refused, rate tables.
boot_test(tc_selftest
  --append "${EARLY} selftest=tc" --until-panic --timeout 120 --selftest tc
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion"
  --reject "unregister_netdevice: waiting")

# Ethtool on a test device with offload switches, string sets and an
# EEPROM: dependent features, one feature change, ranges, begin hook.
boot_test(ethtool_selftest
  --append "${EARLY} selftest=ethtool" --until-panic --timeout 120 --selftest ethtool
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion")

# Wireless requests on a test device with a fake handler table: limits,
# short gets, capability, commit, private calls, events, spy, /proc.
boot_test(wext_selftest
  --append "${EARLY} selftest=wext" --until-panic --timeout 120 --selftest wext
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion")
