# IPC across namespaces and environments: limits and objects per
# namespace, the listing of the opener's namespace, the restore hooks,
# locked-segment charges, and POSIX queue names per environment.
boot_test(ipc_selftest
  --append "${EARLY} selftest=ipc"
  --until-panic --timeout 120 --selftest ipc
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")

# util-linux's tools (Debian's busybox has no IPC applets) over the
# calls and the /proc/sysvipc listings.
debian_initrd(ipc_tools PROGRAMS /usr/bin/ipcs /usr/bin/ipcmk /usr/bin/ipcrm /usr/bin/lsipc
  APPLETS sh echo mount cat grep
  ENTRIES "dir /dev 0755 0 0" "dir /proc 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "nod /dev/null 0666 0 0 c 1 3" "nod /dev/urandom 0444 0 0 c 1 9"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipc_tools.sh")
boot_test(ipc_tools
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipc_tools.cpio.gz --until-panic --timeout 120
  --expect "ipct: start\n" --expect "Message queue id: 0\n" --expect "Shared memory id: 0\n"
  --expect "Semaphore id: 0\n"
  --expect "ipct: ipcs\n"
  --expect-re "^0x[0-9a-f]{8} 0 +0 +640 +0 +0 *$"
  --expect-re "^0x[0-9a-f]{8} 0 +0 +600 +65536 +0 *$"
  --expect-re "^0x[0-9a-f]{8} 0 +0 +644 +3 *$"
  --expect "ipct: ipcs -m -i\n" --expect "Shared memory Segment shmid=0\n"
  --expect-re "^uid=0\tgid=0\tcuid=0\tcgid=0$" --expect-re "^mode=0600\taccess_perms=0600$"
  --expect-re "^bytes=65536\tlpid=0\tcpid=[0-9]+\tnattch=0$"
  --expect "ipct: lsipc\n"
  --expect-re "^MSGMNI +Number of message queues +16 +1 6[.]25%"
  --expect-re "^SHMALL +Shared memory pages +2097152 +16 0[.]00%"
  --expect-re "^SEMMNS +Total number of semaphores +32000 +3 0[.]01%"
  --expect "ipct: lsipc -q\n" --expect-re "^0x[0-9a-f]{8} 0 +rw-r----- +0 +0B 0 +0 +0"
  --expect "ipct: ipcs -l\n" --expect "max queues system wide = 32\n"
  --expect "max seg size (kbytes) = 32768\n" --expect "max semaphores per array = 250\n"
  --expect "ipct: ipcrm\n0\n0\n" --expect "ipct: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault" --reject "failed")

# stress-ng's System V and POSIX IPC stressors, ten guest seconds each,
# run by the self-test that then finds every object and count gone.
debian_initrd(ipc_stress PROGRAMS /usr/bin/stress-ng APPLETS sh echo mkdir mount umount cat grep sleep
  ENTRIES "dir /dev 0755 0 0" "dir /tmp 1777 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "nod /dev/null 0666 0 0 c 1 3" "nod /dev/zero 0666 0 0 c 1 5" "nod /dev/urandom 0444 0 0 c 1 9"
  "file /ipc_stress.sh 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipc_stress.sh"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipc_stress_init.sh")
boot_test(ipc_stress
  --append "${EARLY} console=ttyS0 selftest=ipc_stress" --initrd ${IRD}/ipc_stress.cpio.gz --memory 512
  --until-panic --timeout 220 --selftest ipc_stress
  --expect "ipcs: sem-sysv exit 0\n" --expect "ipcs: msg exit 0\n" --expect "ipcs: shm-sysv exit 0\n"
  --expect "ipcs: mq exit 0\n" --expect "ipcs: done\n"
  --reject "stress-ng: fail:" --reject "unsuccessful run" --reject "kernel BUG at" --reject "WARNING: at"
  --reject "Oops")

# IPC costs in guest time (make bench).
boot_test(bench_ipc
  --append "${EARLY} bench=ipc" --log ${BENCH_LOGS}/ipc.log --memory 512 --until-panic --timeout 240
  ${BENCH_QEMU}
  --expect "bench ipc: start\n"
  --expect-re "bench ipc semop uncontended: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench ipc msgsnd\\+msgrcv round trip 64 bytes: [0-9]+ ops"
  --expect-re "bench ipc mq_timedsend\\+mq_timedreceive round trip 64 bytes: [0-9]+ ops"
  --expect-re "bench ipc shmat\\+shmdt 64KB: [0-9]+ ops"
  --expect "bench ipc: done\n")
set_tests_properties(boot.bench_ipc PROPERTIES LABELS bench)
