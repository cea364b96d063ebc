# Initial RAM file systems built here with the project's own archive writer:
# the first program is looked for in what was unpacked (it cannot be
# executed yet: start-up reports it and falls through to the panic).
set(IRD ${CMAKE_CURRENT_BINARY_DIR}/initrds)
add_custom_command(OUTPUT ${IRD}/init.cpio.gz ${IRD}/two.img ${IRD}/notcpio.img ${IRD}/old.cpio
    ${IRD}/romfs.img ${IRD}/romfs_big.img ${IRD}/gzip.img ${IRD}/gzip_cut.img
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_initrds.py ${IRD} ${KROOT}/scripts/gen_initramfs.py
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_initrds.py ${KROOT}/scripts/gen_initramfs.py)
add_custom_target(boot_initrds ALL DEPENDS ${IRD}/init.cpio.gz ${IRD}/two.img ${IRD}/notcpio.img ${IRD}/old.cpio
  ${IRD}/romfs.img ${IRD}/romfs_big.img ${IRD}/gzip.img ${IRD}/gzip_cut.img)

boot_test(initramfs_runs_init
  --append "${EARLY}" --initrd ${IRD}/init.cpio.gz --until-panic --timeout 60
  --expect "checking if image is initramfs... it is\n"
  --expect "Failed to execute /init\n"
  --reject "Warning: unable to open an initial console."
  --expect "${NO_INIT}")
boot_test(initramfs_rdinit
  --append "${EARLY} rdinit=/sbin/other" --initrd ${IRD}/init.cpio.gz --until-panic --timeout 60
  --expect "Failed to execute /sbin/other\n" --reject "Failed to execute /init" --expect "${NO_INIT}")
# No /init in the archive: the ramdisk program is dropped and the root is
# mounted first (init= names a program of the root, which is not found).
boot_test(initramfs_init_option
  --append "${EARLY} init=/first" --initrd ${IRD}/two.img --until-panic --timeout 60
  --expect "checking if image is initramfs... it is\n"
  --reject "Failed to execute /first" --expect "${STOP}")
# Both archives of one image unpacked: the second's file is found.
boot_test(initramfs_two_archives
  --append "${EARLY} rdinit=/second" --initrd ${IRD}/two.img --until-panic --timeout 60
  --expect "Failed to execute /second\n" --expect "${NO_INIT}")
boot_test(initramfs_not_an_archive
  --append "${EARLY}" --initrd ${IRD}/notcpio.img --until-panic --timeout 60
  --expect "checking if image is initramfs...it isn't (bad gzip magic numbers)\; looks like an initrd\n"
  --reject "Failed to execute /init" --expect "${STOP}")
boot_test(initramfs_old_format
  --append "${EARLY}" --initrd ${IRD}/old.cpio --until-panic --timeout 60
  --expect "it isn't (incorrect cpio method used: use -H newc option)\; looks like an initrd\n"
  --expect "${STOP}")

# The first program runs from the initramfs: the exec test program as /init
# (the console as its descriptors, the kernel's argument and environment
# vectors), and again through rdinit=.
set(EXEC_PROGRAM ${ORVANE_KBUILD}/user/exec)
add_custom_command(OUTPUT ${IRD}/exec.cpio.gz
  COMMAND ${Python3_EXECUTABLE} ${KROOT}/scripts/gen_initramfs.py ${IRD}/exec.cpio.gz --gzip
    "dir /bin 0755 0 0" "file /init 0755 0 0 ${EXEC_PROGRAM}" "file /bin/exec 0755 0 0 ${EXEC_PROGRAM}"
  DEPENDS ${KROOT}/scripts/gen_initramfs.py ${EXEC_PROGRAM})
add_custom_target(exec_initrd ALL DEPENDS ${IRD}/exec.cpio.gz)
boot_test(initramfs_exec_init
  --append "${EARLY}" --initrd ${IRD}/exec.cpio.gz --until-panic --timeout 90
  --expect-re "^/init: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "FAILED" --reject "Failed to execute" --reject "Oops" --reject "kernel BUG at")
boot_test(initramfs_exec_rdinit
  --append "${EARLY} rdinit=/bin/exec" --initrd ${IRD}/exec.cpio.gz --until-panic --timeout 90
  --expect-re "^/bin/exec: [0-9]+ passed, 0 failed$"
  --reject "FAILED" --reject "Failed to execute" --reject "Oops" --reject "kernel BUG at")
