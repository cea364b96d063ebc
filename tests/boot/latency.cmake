# The latency registry: the boot entry, the running minimum and its chain.
boot_test(latency_selftest
  --append "${EARLY} selftest=latency" --until-panic --timeout 60 --selftest latency
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
