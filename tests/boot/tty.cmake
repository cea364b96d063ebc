# Terminals from the init thread: line editing and echo against a fake
# driver, raw reads and the flip buffers, termios, hang-up, the serial core
# with a fake UART, pseudo-terminal pairs and the SysRq table; the 8250
# finds the first serial port and its interrupt, sending nothing down the
# line while it looks, and takes the console over from the boot console. SysRq's sync and remount keys report from their pdflush thread,
# 'r' resets the keyboard mode and 'q' prints the timer report;
# its help lists the keys in table order.
boot_test(tty_selftest
  --append "${EARLY} selftest=tty"
  --until-panic --timeout 120 --selftest tty
  --expect "console handover: boot [earlyser0] -> real [ttyS0]"
  --expect-re "^ttyS0 at I/O 0x3f8 \\(irq = 4\\) is a 16550A$"
  --expect "This sysrq operation is disabled.\n" --expect "Emergency Sync\n"
  --expect "Emergency Remount R/O\n"
  --expect "SysRq HELP : loglevel0-8 reBoot Crashdump tErm Full debuG kIll saK showMem Nice showPc show-all-timers(Q) unRaw Sync showTasks Unmount shoW-blocked-tasks \n"
  --expect-re "^Emergency Sync complete$" --expect-re "^Emergency Remount complete$"
  --expect "Keyboard mode set to system default\n" --expect "Show Pending Timers\n"
  --expect "Timer List Version: v0.3\nHRTIMER_MAX_CLOCK_BASES: 2\nnow at "
  --expect "Tick Device: mode:     "
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "tty: case")

# The terminal program on four processors: its processes open and close
# the console by all its names at once, and the open count the kernel
# checks at every open and release never disagrees with the open files.
boot_test(user_tty_smp
  --append "${EARLY} selftest=user user_programs=tty" --smp 4
  --until-panic --timeout 120 --selftest user
  --reject "tty->count" --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "ended with status")

# The program the kernel starts writes its last lines and exits on the
# processor that takes no serial interrupts, faster than the line carries
# them (-icount gives the line its real speed): what it wrote still
# reaches the line, ahead of the report of the panic its exit causes,
# which stops the other processor.
busybox_initrd(console_tail APPLETS sh echo taskset
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/console_tail.sh")
boot_test(console_tail
  --append "${EARLY}" --initrd ${IRD}/console_tail.cpio.gz --smp 2 --until-panic --timeout 120
  ${BENCH_QEMU}
  --expect "tail: line 8 ....." --expect "tail: done\nKernel panic - not syncing: Attempted to kill init!")
# The same at QEMU's own pace: the other processor is then often inside the
# transmit interrupt, holding the port, when the report starts; the report
# waits for it rather than splicing itself into the tty's lines.
boot_test(console_tail_busy
  --append "${EARLY}" --initrd ${IRD}/console_tail.cpio.gz --smp 2 --until-panic --timeout 120
  --expect "tail: line 8 ....." --expect "tail: done\nKernel panic - not syncing: Attempted to kill init!")
