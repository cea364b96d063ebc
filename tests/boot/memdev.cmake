# The memory, random-number and misc devices from the init thread: null,
# zero, full, the physical-memory window and its bound, ports, kmsg, the
# host-only privileged windows, the entropy pools, the keyed hashes of
# network identifiers and the misc registry.
boot_test(memdev_selftest
  --append "${EARLY} selftest=memdev"
  --until-panic --timeout 120 --selftest memdev
  --expect "memdev: kmsg line"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")
