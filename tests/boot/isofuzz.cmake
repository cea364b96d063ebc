# The CD image fuzzer (tests/user/isofuzz.cpp) as init of its own initrd,
# kept out of the image, with the images make_iso.py builds: each damaged
# with intent, written to /dev/ram0 (2048-byte sectors) and then to the
# test disk (512-byte sectors), mounted with random options and walked
# whole. Any kernel report or a hang (the timeout, or a child's alarm)
# fails the run; the count of images must show, so a run that fuzzed
# nothing fails. The boot ends in the panic of init's exit: only a panic
# of a fault is rejected.
busybox_initrd(isofuzz ENTRIES "dir /dev 0755 0 0" "dir /iso 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /iso/rr.iso 0644 0 0 ${ISO_DIR}/rr.iso" "file /iso/z.iso 0644 0 0 ${ISO_DIR}/z.iso"
  "file /iso/multi.iso 0644 0 0 ${ISO_DIR}/multi.iso"
  "file /isofuzz 0755 0 0 ${ORVANE_KBUILD}/user/isofuzz"
  DEPENDS ${ORVANE_KBUILD}/user/isofuzz ${ISO_OUT} ${ZISO_OUT} ${ISO_DIR}/multi.iso)
boot_test(isofuzz
  --append "${EARLY} rdinit=/isofuzz ramdisk_size=2048 ramdisk_blocksize=2048 testdisk=4096" --initrd ${IRD}/isofuzz.cpio.gz
  --memory 256 --until-panic --timeout 420
  --expect-re "isofuzz: [0-9]{4,} images, 0 faults"
  --expect-re "^/isofuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
