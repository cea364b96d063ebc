# MTRRs on four processors (core2duo: eight variable ranges, the firmware's
# uncachable range in register 0): the self-test checks every processor's
# registers after each change through the core and /proc/mtrr, a file's
# ranges going at its close and a processor coming back on line; a shell
# then uses the text lines. Guest time from the instruction count keeps the
# start-up's timer checks off the host's load.
set(MTRR_ICOUNT --qemu-arg=-icount --qemu-arg=shift=4,sleep=off)
boot_test(mtrr_smp4
  --append "${EARLY} selftest=mtrr" --cpu core2duo --smp 4 ${MTRR_ICOUNT} --until-panic --timeout 200
  --selftest mtrr --reject "Oops" --reject "kernel BUG at")
busybox_initrd(mtrr APPLETS sh echo printf cat mount sleep
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /proc 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/mtrr.sh")
boot_test(mtrr_proc_text
  --append "${EARLY} console=ttyS0" --cpu core2duo --smp 2 --initrd ${IRD}/mtrr.cpio.gz ${MTRR_ICOUNT}
  --until "mtrr: done" --timeout 150
  --expect "mtrr: start\nreg00: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\n"
  --expect "mtrr: added\nmtrr: added again\n"
  --expect "mtrr: type mismatch for d8000000,200000 old: write-combining new: write-back"
  --expect "mtrr: other type refused\n"
  --expect "reg01: base=0xd8000000 (3456MB), size=   2MB: write-combining, count=2\n"
  --expect "reg00: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\nmtrr: MTRR 1 not used"
  --expect "mtrr: free register refused\nmtrr: done\n"
  --reject "Oops" --reject "kernel BUG at")
