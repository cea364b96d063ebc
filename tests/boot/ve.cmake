# Test environments: the envctl module (tests/modules/envctl.cpp) makes
# them, envtest runs a command inside one and envload gives it work
# (tests/user). env_initrd(NAME SCRIPT file [APPLETS ...] [ENTRIES ...])
# builds ${IRD}/NAME.cpio.gz with busybox, the two modules in /lib, the
# tools in /bin, /dev with the console, qzctl, null and mem, empty /proc and
# /tmp, and the script as /init, which loads the modules itself:
#   insmod /lib/qzdev.ko && insmod /lib/envctl.ko
orvane_module(envctl SOURCES ${TMSRC}/envctl.cpp OUT ${TMOD})
set(ENV_APPLETS sh echo cat grep awk sleep mount mkdir insmod test touch rm wc seq ls head)
set(ENV_ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /proc 0755 0 0" "dir /tmp 1777 0 0"
  "dir /lib 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/qzctl 0600 0 0 c 126 0"
  "nod /dev/null 0666 0 0 c 1 3" "nod /dev/mem 0640 0 0 c 1 1"
  "file /lib/qzdev.ko 0644 0 0 ${QZDEV_KO}" "file /lib/envctl.ko 0644 0 0 ${TMOD}/envctl.ko"
  "file /bin/envtest 0755 0 0 ${ORVANE_KBUILD}/user/envtest"
  "file /bin/envload 0755 0 0 ${ORVANE_KBUILD}/user/envload")
function(env_initrd name)
  cmake_parse_arguments(EI "" "SCRIPT" "APPLETS;ENTRIES" ${ARGN})
  set(applets ${ENV_APPLETS} ${EI_APPLETS})
  list(REMOVE_DUPLICATES applets)
  busybox_initrd(${name} APPLETS ${applets}
    ENTRIES ${ENV_ENTRIES} ${EI_ENTRIES} "file /init 0755 0 0 ${EI_SCRIPT}")
endfunction()

set(ENV_REJECT --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "envtest: ")
# Inside an environment: its one beancounter, its own fair-share node,
# the devices its records allow (an open for ioctls only is a read), no
# I/O priority set from inside;
# from the host: held memory following a program inside, a limit
# lowered below held refusing the next charge, local sockets and
# their buffers charged while they live, and TCP and UDP sockets counted;
# an exec by one thread of three inside, which leaves the process alone
# under its pid; the sysinfo call inside giving the environment's uptime,
# process count and loads.
env_initrd(ve_busybox SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/ve_busybox.sh APPLETS dmesg uptime)
boot_test(ve_busybox
  --append "${EARLY}" --initrd ${IRD}/ve_busybox.cpio.gz --until-panic --timeout 120
  --expect "ve: start\n" --expect "in: 1 beancounter, 1 kmemsize line\n" --expect "in: it is 101\n"
  --expect "in: node 101 weight 500\n" --expect-re "^open /dev/null: [0-9]+$"
  --expect "open /dev/mem: -13\nopen /dev/mem: -13\n" --expect "ioprio: -1 -1 0\n" --expect "ve: envtest 0\n" --expect-re "^CT: 101: stopped$"
  --expect "ve: privvmpages follows the program\n" --expect "ve: kmemsize follows the program\n"
  --expect "alloc: more -12\n" --expect-re "^CT: 102: stopped$" --expect "ve: privvmpages failcnt counted\n"
  --expect "socks: 3 made, then -12\nve: sockets held 6, failcnt 1\nve: their buffer charged\n"
  --expect "ve: sockets closed 0, buffers 0\n"
  --expect "inet: 3 made, then -105, udp 0\nve: tcp sockets held 3, failcnt 1, others 1\n"
  --expect-re "^texec: pid ([0-9]+) of \\1, 1 threads$" --expect "ve: texec 0\n" --expect-re "^CT: 105: stopped$"
  --expect "in: uptime shows its loads\nin: sysinfo up its own\nin: sysinfo procs 2\nve: sysinfo 0\n"
  --expect "ve: done\n" --reject "texec: no" --reject "texec: exec" ${ENV_REJECT})
# A fork bomb held by numproc: its forks fail with EAGAIN and are
# counted, the host shell answers meanwhile, and the environment stops.
env_initrd(ve_forkbomb SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/ve_forkbomb.sh)
boot_test(ve_forkbomb
  --append "${EARLY}" --initrd ${IRD}/ve_forkbomb.cpio.gz --until-panic --timeout 120
  --expect "ve: start\n" --expect "ve: host answers while the bomb runs\n" --expect "ve: numproc failcnt counted\n"
  --expect "ve: numproc maxheld 20\n" --expect "bomb: EAGAIN\n" --expect "ve: envtest 0\n"
  --expect "ve: room again\n" --expect "ve: done\n" --expect-re "^CT: 103: stopped$" ${ENV_REJECT})

# Cpusets on two processors through their files and Debian's taskset, the
# namespace cgroup, and hierarchies an environment can neither mount nor
# point at an agent.
debian_initrd(ve_cpuset PROGRAMS /usr/bin/taskset APPLETS ${ENV_APPLETS} umount unshare rmdir kill dmesg
  ENTRIES ${ENV_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ve_cpuset.sh")
boot_test(ve_cpuset
  --append "${EARLY}" --initrd ${IRD}/ve_cpuset.cpio.gz --smp 2 --until-panic --timeout 120
  --expect "cs: start\n" --expect "cs: mounted\ncs: top 0-1 0 0\n"
  --expect "cs: /cg/a/tasks <- '1': sh: write error: No space left on device\ncs: /cg/a/cpus <- '1': ok\n"
  --expect "cs: /cg/a/tasks <- '1': sh: write error: No space left on device\ncs: /cg/a/mems <- '0': ok\n"
  --expect "cs: /cg/a/tasks <- '1': ok\ncs: in /a\nCpus_allowed:\t00000002\n"
  --expect "pid 1's current affinity mask: 2\ncs: after taskset 3: pid 1's current affinity mask: 2\n"
  --expect "cs: /cg/a/cpus <- '0-': sh: write error: Invalid argument\n"
  --expect "cs: /cg/a/cpus <- '3-1': sh: write error: Invalid argument\n"
  --expect "cs: /cg/a/cpus <- '99': sh: write error: Numerical result out of range\n"
  --expect "cs: /cg/a/cpus <- '': sh: write error: No space left on device\n"
  --expect "cs: /cg/cpus <- '0': sh: write error: Permission denied\n"
  --expect "cs: /cg/a/cpu_exclusive <- '1': ok\ncs: /cg/b/cpus <- '1': sh: write error: Invalid argument\n"
  --expect "cs: /cg/b/cpus <- '0': ok\ncs: a 1 b 0 pressure 0\n"
  --expect "cs: /cg/a/memory_pressure <- '5': sh: write error: Permission denied\n"
  --expect "cs: agent [/sbin/cpuset_release_agent]\ncs: unmounted\n"
  --expect "cs: ns mounted\n" --expect-re "^ns:/node_[0-9]+$"
  --expect "in: mount refused\n" --expect "in: remount refused\n" --expect "in: agent refused\n"
  --expect "in: host task not found\n" --expect "in: moved its own task\n" --expect "cs: agent []\n"
  --expect "cs: done\n" ${ENV_REJECT})

# Two environments of weights 1 and 2 on two processors split each one
# 2 : 1, also when the heavier one comes back after the lighter ran alone.
# The tick is periodic: under -icount a one-shot tick, reprogrammed at
# every tick, can end one processor's every turn at its timer write and
# leave its loops a few hundred rounds each.
debian_initrd(ve_shares2 PROGRAMS /usr/bin/taskset APPLETS ${ENV_APPLETS}
  ENTRIES ${ENV_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ve_shares2.sh")
boot_test(ve_shares2
  --append "${EARLY} nohz=off highres=off" --initrd ${IRD}/ve_shares2.cpio.gz --smp 2 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "sh2: start\n" --expect-re "^sh2: cpu 0: weight 1 got 0[.][0-9]+ ok$"
  --expect-re "^sh2: cpu 1: weight 1 got 0[.][0-9]+ ok$" --expect "sh2: done\n" --reject "MISSED" ${ENV_REJECT})

# The environments' benchmarks (make bench), in guest time: CPU shares by
# weight, a loop's work beside busy and misbehaving neighbours, and the
# costs of fork and of a device open inside against the host's.
env_initrd(ve_bench SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/ve_bench.sh APPLETS sed)
# On two processors the tick is periodic, as for ve_shares2: with the
# one-shot tick a processor can be left no time beyond its tick, not even
# to balance.
foreach(b shares:1 shares4:2 isolation:1 ops:1)
  string(REPLACE ":" ";" parts ${b})
  list(GET parts 0 mode)
  list(GET parts 1 cpus)
  set(tick)
  if(cpus GREATER 1)
    set(tick " nohz=off highres=off")
  endif()
  boot_test(bench_ve_${mode}
    --append "${EARLY} vebench=${mode}${tick}" --initrd ${IRD}/ve_bench.cpio.gz --smp ${cpus} --memory 512
    --log ${BENCH_LOGS}/ve_${mode}.log --until-panic --timeout 600
    ${BENCH_QEMU}
    --expect "bench ve: start\n" --expect-re "^bench ve .*: ok$" --reject "MISSED"
    --expect "bench ve: done\n" ${ENV_REJECT})
  set_tests_properties(boot.bench_ve_${mode} PROPERTIES LABELS bench TIMEOUT 700)
endforeach()
# Per-beancounter I/O accounting: an environment writing and reading the
# test disk sees its dirtied, written and read bytes and its sync counted,
# its own /proc/vmstat page-in and page-out, and write-back by the flusher
# charged to it; the host's counters do not move.
env_initrd(ve_ioacct SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/ve_ioacct.sh APPLETS dd mknod
  ENTRIES "nod /dev/zero 0666 0 0 c 1 5")
boot_test(ve_ioacct
  --append "${EARLY} testdisk=8192" --initrd ${IRD}/ve_ioacct.cpio.gz --memory 64 --until-panic --timeout 120
  --expect "io: start\n"
  --expect "io: lines read write dirty cancel missed syncs_total fsyncs_total fdatasyncs_total range_syncs_total syncs_active fsyncs_active fdatasyncs_active range_syncs_active vfs_reads vfs_read_chars vfs_writes vfs_write_chars io_pbs \n"
  --expect "io: dirtied 32 pages\n" --expect "io: sync wrote them\n" --expect "io: one sync, done\n"
  --expect "io: read counted\n" --expect "io: vmstat inside follows\n"
  --expect "io: dirty again\n" --expect "io: flusher's write-back charged to the writer\n" --expect "io: host unchanged\n" --expect "io: done\n"
  ${ENV_REJECT})
# Debian's ionice inside an environment: every class is refused with
# EPERM and the command never runs; the host may set real-time.
debian_initrd(ve_ionice PROGRAMS /usr/bin/ionice APPLETS ${ENV_APPLETS} sed
  ENTRIES ${ENV_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ve_ionice.sh")
boot_test(ve_ionice
  --append "${EARLY}" --initrd ${IRD}/ve_ionice.cpio.gz --until-panic --timeout 120
  --expect "ion: start\n"
  --expect "ion: inside 1 -n 0: ionice: ioprio_set failed: Operation not permitted\n"
  --expect "ion: inside 2 -n 7: ionice: ioprio_set failed: Operation not permitted\n"
  --expect "ion: inside 3: ionice: ioprio_set failed: Operation not permitted\n"
  --expect "ion: real-time on the host\n" --expect "ion: done\n"
  --reject "set inside" ${ENV_REJECT})
# System V IPC in an environment with util-linux's tools: tables of its
# own, which neither list nor reach the host's objects, and which go
# with the environment while the host's stay; shared memory segments,
# shared anonymous mappings and tmpfs inside.
debian_initrd(ve_ipc PROGRAMS /usr/bin/ipcs /usr/bin/ipcmk /usr/bin/ipcrm APPLETS ${ENV_APPLETS}
  ENTRIES ${ENV_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ve_ipc.sh")
boot_test(ve_ipc
  --append "${EARLY}" --initrd ${IRD}/ve_ipc.cpio.gz --until-panic --timeout 60
  --expect "ipc: start\n" --expect "in: 0 objects listed, 0 queues\n"
  --expect "Message queue id: 0\nSemaphore id: 0\n" --expect "in: 2 objects listed\n"
  --expect "in: host key not found\n" --expect "in: own key\n" --expect "in: removed its queue\n"
  --expect "Shared memory id: 0\nin: shmpages 2\n" --expect "shared: 16 of 16 pages seen\n" --expect "in: tmpfs 64 /tmp\n"
  --expect "ipc: envtest 0\n" --expect-re "^CT: 205: stopped$" --expect "ipc: host 2 objects, 1 queue, 0 segments\n"
  --expect "ipc: host queue kept\n" --expect "ipc: beancounter released\n" --expect "ipc: done\n"
  ${ENV_REJECT})
# Pseudo-terminals in environments: each its own devpts instance and
# pairs numbered from 0, the terminal program's pty groups (job control on
# a pty) inside, also under a pid namespace of its own, mount options and the bogus-option message in the
# environment's own log, the pseudo-terminal beancounter limit, and a
# master passed out to the host that outlives the environment's stop
# (its node going with the environment's devpts) and keeps its record
# until it is closed.
env_initrd(ve_pty SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/ve_pty.sh APPLETS dmesg awk
  ENTRIES "dir /dev/pts 0755 0 0" "nod /dev/ptmx 0666 0 0 c 5 2" "file /bin/ptys 0755 0 0 ${ORVANE_KBUILD}/user/tty")
boot_test(ve_pty
  --append "${EARLY}" --initrd ${IRD}/ve_pty.cpio.gz --until-panic --timeout 60
  --expect "pty: start\npty: host has 0 1 2\n" --expect-re "^/bin/ptys: [0-9]+ passed, 0 failed$" --expect "pty: envtest 0\n"
  --expect-re "^CT: 301: stopped$" --expect "pty: pidns envtest 0\n" --expect-re "^CT: 304: stopped$"
  --expect "in: bogus option refused\nin: logged 1\nin: has 0 1 2 3\nin: node 3 crw--w---- 7 5\nin: node 4 crw------- 0 0\n"
  --expect "pty: host has 0 1 2 while 302 holds 5\n" --expect-re "^CT: 302: stopped$"
  --expect "pty: host logged 0\n" --expect "pty: host bogus option refused\npty: host logged 1\n"
  --expect "in: third master refused\nin: numpty 2 1\nin: again 0 1\npty: numpty envtest 0\n" --expect-re "^CT: 305: stopped$"
  --expect-re "^CT: 303: stopped$" --expect-re "^ptys: [0-9]+ passed, 0 failed$" --expect "pty: hold 0\n" --expect "pty: done\n"
  ${ENV_REJECT} --reject "Busy inodes" --reject "tty->count")
