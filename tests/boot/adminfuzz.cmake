# The fuzzer of asynchronous I/O and of the administrator's calls
# (tests/user/adminfuzz.cpp) as init of its own initrd, kept out of the
# image, on two CPUs: io_submit's requests on files, pipes, sockets and a
# RAM disk judged against models of their data, damaged swap headers and an
# area switched off with pages out on the test disk (over memory the kernel
# does not count), kexec_load's segment tables, accounting records, the log,
# quota switched on and off on a tbfs image with quota files, and the small
# calls. Any kernel report or a hang (the timeout) fails the run; the count
# of calls must show, so a run that made none fails. The boot ends in the
# panic of init's exit. In guest time: its pauses, alarms and reclaim's
# congestion waits pass at once.
set(ADMINFUZZ_QUOTA ${IRD}/adminfuzz_quota)
add_custom_command(OUTPUT ${ADMINFUZZ_QUOTA}/aquota.user ${ADMINFUZZ_QUOTA}/aquota.group
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ADMINFUZZ_QUOTA}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_quota_file.py ${ADMINFUZZ_QUOTA}/aquota.user user
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_quota_file.py ${ADMINFUZZ_QUOTA}/aquota.group group
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_quota_file.py)
# The image is made here, ahead of block.cmake's tbfs_image, and holds no
# programs: the fuzzer only switches quota on and off on it.
add_custom_command(OUTPUT ${IRD}/adminfuzz_quota.tbfs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_tbfs.py ${IRD}/adminfuzz_quota.tbfs "spare 4"
    "file /aquota.user 0600 0 0 ${ADMINFUZZ_QUOTA}/aquota.user" "file /aquota.group 0600 0 0 ${ADMINFUZZ_QUOTA}/aquota.group"
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_tbfs.py ${ADMINFUZZ_QUOTA}/aquota.user ${ADMINFUZZ_QUOTA}/aquota.group)
busybox_initrd(adminfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /tmp 1777 0 0"
  "file /quota.tbfs 0644 0 0 ${IRD}/adminfuzz_quota.tbfs"
  "file /adminfuzz 0755 0 0 ${ORVANE_KBUILD}/user/adminfuzz" DEPENDS ${ORVANE_KBUILD}/user/adminfuzz
  ${IRD}/adminfuzz_quota.tbfs)
boot_test(adminfuzz
  --append "${EARLY} rdinit=/adminfuzz memmap=96M$32M testdisk=98304@32M crashkernel=8M@16M" --initrd ${IRD}/adminfuzz.cpio.gz
  --memory 160 --smp 2 ${ICOUNT} --until-panic --timeout 300
  --expect-re "adminfuzz: [0-9]{4,} events judged, 0 mismatches"
  --expect-re "adminfuzz: [0-9]{4,} calls made in all"
  --expect-re "^/adminfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal" --reject "Bad page" --reject "Out of memory")
