# File capabilities through exec, on a probe whose inode carries the
# attribute through a test handler.
boot_test(fcaps_selftest
  --append "${EARLY} selftest=fcaps"
  --until-panic --timeout 90 --selftest fcaps
  --reject "kernel BUG at" --reject "WARNING: at"
  --expect "${STOP}")
