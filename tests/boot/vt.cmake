# Virtual consoles from the init thread: console 0 on the dummy display at
# boot, console terminals and TIOCKAVIX, kernel messages through the console
# record, and a test display driver bound and unbound by call and through
# the vtconsole class. The serial line stays the system console.
boot_test(vt_selftest
  --append "${EARLY} selftest=vt"
  --until-panic --timeout 120 --selftest vt
  --expect "Console: colour dummy device 80x25\n"
  --expect "console handover: boot [earlyser0] -> real [ttyS0]"
  --expect "Console: switching consoles 2-6 to colour test device 100x30\n"
  --expect "Console: switching to colour test device 100x30\n"
  --expect "Console: switching to colour dummy device 80x25\n"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")
