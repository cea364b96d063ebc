# Deferred work in the softirq thread: the "softirq" self-test runs from the
# init thread and checks ksoftirqd/0 by name, the ten-pass hand-over and the
# wake-up from task context.
boot_test(softirq_selftest
  --append "${EARLY} selftest=softirq"
  --until-panic --timeout 60 --selftest softirq
  --reject "ksoftirqd for 0 failed"
  --reject "Oops")
