# RCU callbacks on the running kernel: the "rcu" self-test runs from the init
# thread and checks that callbacks wait out the readers of their moment, both
# flavours, rcu_barrier, synchronize_rcu and the release of pid objects.
boot_test(rcu_selftest
  --append "${EARLY} selftest=rcu"
  --until-panic --timeout 60 --selftest rcu
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")
