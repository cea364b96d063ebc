# Relay channels: buffer files in debugfs read, polled, mapped and spliced.
boot_test(relay_selftest
  --append "${EARLY} selftest=relay" --until-panic --timeout 60 --selftest relay
  --expect "relay: one or more items not logged [item size (65) > sub-buffer size (64)]\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page")
# The same on two CPUs, where an opener races the channel's close.
boot_test(relay_smp_selftest
  --append "${EARLY} selftest=relay" --smp 2 --until-panic --timeout 120 --selftest relay
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "BUG: " --reject "Bad page")
