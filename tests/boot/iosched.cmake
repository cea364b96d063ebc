# The I/O schedulers on a test disk: CFQ's group count after merges and a
# requeue and its shares by level and by beancounter, anticipation for a
# sequential reader and where it stops, the anticipatory scheduler's
# tunables, and live switches between schedulers under a reading and
# writing thread.
# The shares of disk time are measured in guest time, which comes from
# the instructions run (-icount) so that a loaded host does not skew them.
boot_test(iosched_selftest
  --append "${EARLY} selftest=iosched"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off --qemu-arg=-rtc --qemu-arg=clock=vm
  --until-panic --timeout 120 --selftest iosched
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# Block tracing of the test disk's requests into debugfs relay files.
boot_test(blktrace_selftest
  --append "${EARLY} selftest=blktrace"
  --until-panic --timeout 60 --selftest blktrace
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")
# The same on two CPUs, where stops race a writer on the second one.
boot_test(blktrace_smp_selftest
  --append "${EARLY} selftest=blktrace" --smp 2
  --until-panic --timeout 120 --selftest blktrace
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "BUG: ")

# Debian's sg3-utils over SG_IO and over the disk's bsg device, and
# ionice, on the boot test disk, which runs on CFQ.
debian_initrd(iotools PROGRAMS /usr/bin/sg_inq /usr/bin/sg_readcap /usr/bin/sg_turs /usr/bin/ionice
  APPLETS sh echo mkdir mount mknod grep cat sed
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /sys 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/iotools.sh")
boot_test(iosched_tools
  --append "${EARLY} testdisk=8192" --initrd ${IRD}/iotools.cpio.gz --memory 64 --until-panic --timeout 120
  --expect "io: start\n" --expect "io: scheduler noop anticipatory deadline [cfq] \n"
  --expect-re ".*Peripheral device type: disk" --expect " Vendor identification: ORVANE  \n"
  --expect " Product identification: TESTDISK        \n"
  --expect-re " *Last LBA=16383 \\(0x3fff\\), Number of logical blocks=16384"
  --expect-re " *Logical block length=512 bytes"
  --expect "io: unit ready\n" --expect-re "io: bsg link 25[0-9]:0"
  --expect "bsg: Vendor identification: ORVANE  \n"
  --expect-re "bsg: *Last LBA=16383 \\(0x3fff\\)"
  --expect "io: ionice best-effort: prio 7\n" --expect "io: idle as root idle\n"
  --expect "io: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")

# Debian's blktrace piped into blkparse on the boot test disk: a dd's
# direct reads as queue, get, insert, dispatch and complete events under
# its pid, through the preload library's answers to later interfaces.
debian_initrd(blktools PROGRAMS /usr/sbin/blktrace /usr/bin/blkparse
  APPLETS sh echo mkdir mount mknod grep cat dd sleep
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /sys 0755 0 0" "dir /lib 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "file /lib/sockcompat.so 0755 0 0 ${CMAKE_CURRENT_BINARY_DIR}/preload/sockcompat.so"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/blktrace_tools.sh"
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/preload/sockcompat.so)
# In guest time: its idle waits pass at once.
boot_test(blktrace_tools
  --append "${EARLY} testdisk=8192" --initrd ${IRD}/blktools.cpio.gz --memory 64 --until-panic --timeout 120 ${ICOUNT}
  --expect "bt: start\n" --expect "bt: blktrace exit 0\n"
  --expect "bt: Q 8\n" --expect "bt: G 8\n" --expect "bt: I 8\n" --expect "bt: D 8\n" --expect "bt: C 8\n"
  --expect "bt: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault" --reject "futex facility")
