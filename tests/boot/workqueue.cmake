# Workqueues with their worker threads: the "workqueue" self-test runs from
# the init thread; its nested flushes reach the fourth level, which is
# reported and still run.
boot_test(workqueue_selftest
  --append "${EARLY} selftest=workqueue"
  --until-panic --timeout 120 --selftest workqueue
  --expect "run_workqueue: recursion depth exceeded: 4"
  --reject "BUG: workqueue leaked lock or atomic")
