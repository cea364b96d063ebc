# The connector's callbacks and notification requests, from a self-test
# in the init thread.
boot_test(connector_selftest
  --append "${EARLY} selftest=connector" --until-panic --timeout 90 --selftest connector
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
