# The neighbour tables from a self-test in the init thread: the state
# machine driven by hand on a test table, the update rules, limits and
# proxy queue, and routing-netlink requests on the ARP table.
boot_test(neigh_selftest
  --append "${EARLY} selftest=neigh" --until-panic --timeout 90 --selftest neigh
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Destroying alive"
  --reject "neighbour leakage" --reject "double timer")

# Policy rules through routing netlink and IPv4's lookups, from a
# self-test in the init thread.
boot_test(fib_rules_selftest
  --append "${EARLY} selftest=fib_rules" --until-panic --timeout 90 --selftest fib_rules
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
