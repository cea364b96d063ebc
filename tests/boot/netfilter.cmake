# Netfilter's hook lists, verdicts, queue, loggers, option ranges and the
# hook tables of environments, from a self-test in the init thread.
boot_test(netfilter_selftest
  --append "${EARLY} selftest=netfilter" --until-panic --timeout 90 --selftest netfilter
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
