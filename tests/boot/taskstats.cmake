# Task statistics' records and delay accounting, with delay accounting on
# and off (nodelayacct), and the exit listeners' rights.
boot_test(taskstats_selftest
  --append "${EARLY} selftest=taskstats" --until-panic --timeout 90 --selftest taskstats
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
boot_test(taskstats_nodelayacct
  --append "${EARLY} nodelayacct selftest=taskstats" --until-panic --timeout 90 --selftest taskstats
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
