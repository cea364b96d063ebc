# The I/O schedulers on a test disk: anticipation for a sequential reader
# and where it stops, the anticipatory scheduler's tunables, and live
# switches between schedulers under a reading and writing thread.
boot_test(iosched_selftest
  --append "${EARLY} selftest=iosched"
  --until-panic --timeout 120 --selftest iosched
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")
