# Relay channels: buffer files in debugfs read, polled, mapped and spliced.
boot_test(relay_selftest
  --append "${EARLY} selftest=relay" --until-panic --timeout 60 --selftest relay
  --expect "relay: one or more items not logged [item size (65) > sub-buffer size (64)]\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
