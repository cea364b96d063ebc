# Debian's stress-ng (i386) against the whole system: one stressor after
# another for three seconds each, two processes apiece on two CPUs, with
# the stressors' own checks of their results (--verify). A run fails on
# any complaint of the kernel's, on a hang (the timeout), on a stressor
# that ends with an error and on metrics stress-ng finds corrupted.
set(STRESS_JUDGED
  cpu vm fork exec clone futex mmap brk pipe switch shm signal sigsegv timer hrtimers poll inotify
  flock lockf fcntl dir dentry open rename link symlink chmod seek tee tmpfs stack mremap mlock
  zombie kill schedpolicy resched affinity sysinfo dev sem-sysv msg shm-sysv mq)
# Stressors that need what the system's calls do not give: they refuse or
# skip themselves, so they run with their output thrown away and only the
# kernel's messages of them count. Each comes back to the judged list as
# the calls it needs are built.
#   madvise, procfs: threads of glibc, whose waits use FUTEX_WAIT_BITSET
#                    (-ENOSYS here): the process aborts in its first wait
#   eventfd:         glibc's eventfd is eventfd2 (-ENOSYS here)
#   splice:          splices one pipe into another (-EINVAL here)
set(STRESS_QUIET madvise procfs eventfd splice)
# Where the stressors' programs look: /etc/mtab for the mounted file
# systems (without it the tmpfs stressor finds none and quietly gives up), a
# user to run the exec stressor as (it refuses root), the devices the
# dev stressor walks, the pseudo-terminals' master, the preload library of
# sockets.cmake, and ip to bring the loopback device up.
debian_initrd(stress PROGRAMS /usr/bin/stress-ng APPLETS sh echo mkdir mount cat tr sleep reboot su ip
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /etc 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "nod /dev/tty 0666 0 0 c 5 0" "nod /dev/ttyS0 0600 0 0 c 4 64"
  "nod /dev/null 0666 0 0 c 1 3" "nod /dev/zero 0666 0 0 c 1 5" "nod /dev/full 0666 0 0 c 1 7"
  "nod /dev/random 0666 0 0 c 1 8" "nod /dev/urandom 0666 0 0 c 1 9" "nod /dev/ptmx 0666 0 0 c 5 2"
  "slink /etc/mtab /proc/self/mounts 0777 0 0" "dir /lib 0755 0 0" "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
  "file /etc/passwd 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/stress_passwd"
  "file /etc/group 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/stress_group"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/stress.sh")

# The runner's options that every stressor of a list ended with 0.
function(stress_expects out)
  set(e)
  foreach(s ${ARGN})
    list(APPEND e --expect "stress: ${s} rc=0\n")
  endforeach()
  set(${out} ${e} PARENT_SCOPE)
endfunction()

set(STRESS_VERDICT
  --reject "Oops" --reject "BUG" --reject "WARNING" --reject "Warning:" --reject "soft lockup"
  --reject "hung task" --reject "panic" --reject "corrupted")
string(REPLACE ";" "," judged "${STRESS_JUDGED}")
string(REPLACE ";" "," quiet "${STRESS_QUIET}")
stress_expects(expects ${STRESS_JUDGED})
boot_test(stress_ng
  --append "${EARLY} console=ttyS0 stress=${judged} stress_quiet=${quiet}"
  --initrd ${IRD}/stress.cpio.gz --smp 2 --memory 512 --until "stress: done" --timeout 600
  --expect "stress: start\n" ${expects} ${STRESS_VERDICT}
  --reject "cannot find writeable free space on a tmpfs")
# About 150 s; the hang guard allows for a loaded host that stalls the
# guest (one run under a full parallel make test took 420 s).
set_tests_properties(boot.stress_ng PROPERTIES TIMEOUT 660)

# More of the system under the same verdict: the sockets over the loopback
# device, the calls on files and descriptors, the mappings and the
# process and signal calls, two seconds each so that the run stays near
# a minute and a half. Judged apart from the list above, which stays as
# it was judged.
set(STRESS2_JUDGED
  sock sockpair sockfd udp udp-flood icmp-flood rawudp netlink-proc
  chdir chown close dup fstat getdent lease dnotify filename sync-file readahead utime mknod
  malloc stackmmap mincore msync mmapfork mmapaddr vm-addr
  vfork wait sigchld sigq sigsuspend sigtrap ptrace itimer alarm nanosleep rlimit prctl key)
# Refused or skipped by what the calls here give, or unreliable in the
# stressor itself; none of these is judged:
#   epoll:        expects two instances watching each other to be refused
#                 (ELOOP); here the pair is allowed and only the wake-up
#                 stops at the nesting limit
#   sockdiag:     asks for the socket-diagnostics netlink family, absent
#   remap:        remap_file_pages on a shared anonymous area, which cannot
#                 map nonlinearly (EINVAL)
#   handle:       parses /proc/self/mountinfo, which is later
#   io, ioprio:   syncfs, pwritev (ENOSYS)
#   get:          RUSAGE_THREAD, RLIMIT_RTTIME and adjtimex through
#                 clock_adjtime, all later
#   xattr, iomix, aiol, sendfile: tmpfs has no user attributes, no
#                 fallocate and no asynchronous writes, and sendfile wants
#                 an output with sendpage (/dev/null has none)
#   loop, fiemap: /dev/loop-control and FS_IOC_FIEMAP are later
#   munmap:       its child unmaps pages of the readable file mappings
#                 but the program's, libc's and those named /dev/zero,
#                 taking a mapping's name to be the first word after the
#                 inode; a shared anonymous area is listed here as
#                 "(deleted) /dev/zero", so the child unmaps pages of the
#                 stressor's own shared counters and may die halfway
#                 through an update
#   fsize:        tmpfs has no fallocate, and stress-ng's stand-in for it
#                 (a seek, then writes of zeros) writes nothing once the
#                 run is told to end; a check under way then finds the
#                 call done with neither -EFBIG nor the signal, and the
#                 end reaches both instances at the same moment
# A boot of the stressors named, two seconds each, under the verdict above.
function(stress_boot name)
  stress_expects(expects ${ARGN})
  string(REPLACE ";" "," judged "${ARGN}")
  boot_test(${name}
    --append "${EARLY} console=ttyS0 stress=${judged} stress_time=2"
    --initrd ${IRD}/stress.cpio.gz --smp 2 --memory 512 --until "stress: done" --timeout 400
    --expect "stress: start\n" ${expects} ${STRESS_VERDICT})
  set_tests_properties(boot.${name} PROPERTIES TIMEOUT 460)
endfunction()
stress_boot(stress_ng2 ${STRESS2_JUDGED})

# Still more of the system, new to these runs, under the same verdict and
# two seconds each: the mappings and their faults, the file locks, the
# signals, the sessions and pseudo-terminals, the raw sockets and the
# calls made with bad addresses.
set(STRESS3_JUDGED
  bad-altstack context daemon dirmany exit-group fault fifo kcmp locka lockofd mcontend
  mmapfixed mmapmany mprotect msyncmany nice personality pipeherd pty rawsock session set
  sigabrt sigfpe sigio signest sigpending sigpipe sigrt sockabuse sysbadaddr sysfs tlb-shootdown
  vforkmany vm-segv vm-splice yield hdd)
# Left out of this list:
#   mutex:        its threads go real-time at random priorities on every
#                 CPU, and with no cap on real-time run time the workers'
#                 own main threads, which end the run, may never run again
#                 (the SysRq key that makes every task ordinary frees them)
#   resources:    a two-second run takes 15 s to two and a half minutes
#                 by the host's load: a hundred short-lived children
#                 removing their message queues and semaphore sets queue
#                 on those tables' write locks, each handed on with a
#                 wake-up and a switch
#   rmap:         its children share their instance's counter of work
#                 done and are ended with SIGKILL wherever they are: one
#                 killed between the counter's two marks leaves it marked
#                 mid-update, which stress-ng reports as untrustworthy
#                 metrics (one run in six)
#   syscall:      takes twenty seconds whatever its time, in accepts that
#                 wait for the interval timer
#   sockmany:     leaves some ten thousand connections in TIME_WAIT
#   bigheap, mlockmany, oom-pipe, forkheavy, loadavg: run memory or the
#                 task table out on purpose and take many times their time
#                 over it (mlockmany and oom-pipe only with
#                 --pathological); the out-of-memory runs below do that
#   vm-rw, memfd, seal, copy-file, sigfd, timerfd, pidfd, getrandom,
#   membarrier, fanotify, physpage: process_vm_readv, memfd_create,
#                 copy_file_range, signalfd4, timerfd_create, pidfd_open,
#                 getrandom, membarrier, fanotify and /proc/self/pagemap
#                 are later (ENOSYS or absent)
#   bind-mount:   clone with a new user namespace (EINVAL)
#   spawn, bad-ioctl, cpu-online, swap, rawdev, uprobe, rtc, ping-sock:
#                 refuse root, or find no CPU to take off line, no swap
#                 file without holes on tmpfs, no raw block device, no
#                 uprobe events, no /dev/rtc, no ICMP datagram sockets
#   null, full, zero, urandom, access, touch, dirdeep, klog, clock, env,
#   sleep:        ran clean, left out to keep the run near a minute and a
#                 half
#   umask, uname, tty, schedmix, sigbus, sigxcpu, sigxfsz: not in this
#                 stress-ng
stress_boot(stress_ng3 ${STRESS3_JUDGED})

# Memory runs out over and over: four processes apiece of the clone and
# brk stressors on four CPUs, four rounds, each ending with the
# out-of-memory killer; the allocations that wait meanwhile must reach it
# rather than retry for ever (half the runs hung when they did not).
set(oom_rounds)
set(oom_expects)
foreach(round 1 2 3 4)
  list(APPEND oom_rounds clone brk)
  list(APPEND oom_expects --expect "stress: clone rc=0\n" --expect "stress: brk rc=0\n")
endforeach()
string(REPLACE ";" "," oom_rounds "${oom_rounds}")
boot_test(stress_ng_oom
  --append "${EARLY} console=ttyS0 stress=${oom_rounds} stress_instances=4"
  --initrd ${IRD}/stress.cpio.gz --smp 4 --memory 512 --until "stress: done" --timeout 300
  ${oom_expects}
  --expect-re "Killed process [0-9]+ \\(stress-ng-" ${STRESS_VERDICT})
set_tests_properties(boot.stress_ng_oom PROPERTIES TIMEOUT 360)

# A mix of the stressors on a kernel that checks every object cache
# (slub_debug: red zones, poison, tracks) on two CPUs, then validates every
# cache: a use after free, a double free or an overrun anywhere the mix
# reaches shows as the allocator's report ("BUG" and the cache's name), its
# repair ("FIX"), or a slab found inconsistent.
set(SLUB_DEBUG_MIX fork exec clone futex mmap brk pipe shm signal timer poll inotify dentry rename tmpfs
  sem-sysv msg mq)
string(REPLACE ";" "," mix "${SLUB_DEBUG_MIX}")
stress_expects(expects ${SLUB_DEBUG_MIX})
boot_test(stress_ng_slub_debug
  --append "${EARLY} console=ttyS0 slub_debug stress=${mix} stress_time=2 stress_validate"
  --initrd ${IRD}/stress.cpio.gz --smp 2 --memory 512 --until "stress: done" --timeout 180
  --expect "stress: start\n" ${expects} --expect "stress: validated\n" ${STRESS_VERDICT}
  --reject "FIX " --reject "SLUB <none>" --reject "SlabDebug"
  --reject "slabs counted but counter" --reject "refused")
