# Terminals from the init thread: line editing and echo against a fake
# driver, raw reads and the flip buffers, termios, hang-up, the serial core
# with a fake UART, pseudo-terminal pairs and the SysRq table; the 8250
# finds the first serial port and takes the console over from the boot
# console.
boot_test(tty_selftest
  --append "${EARLY} selftest=tty"
  --until-panic --timeout 120 --selftest tty
  --expect "console handover: boot [earlyser0] -> real [ttyS0]"
  --expect "ttyS0 at I/O 0x3f8 (irq = 4) is a 16550A"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "tty: case")
