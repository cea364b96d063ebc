# The scheduler with real threads: start-up runs through rest_init into the
# init thread and kthreadd and ends in the missing first program; the
# "sched" self-test runs in the init thread with kernel threads, locks under
# contention, nice shares over three seconds of the tick and a real-time
# thread.
boot_test(sched_first_threads
  --append "${EARLY}"
  --until-panic --timeout 60
  --expect "Freeing unused kernel memory"
  --expect "Kernel panic - not syncing: No init found.  Try passing init= option to kernel."
  --reject "BUG: scheduling while atomic" --reject "bad: scheduling from the idle thread")
boot_test(sched_selftest
  --append "${EARLY} selftest=sched"
  --until-panic --timeout 120 --selftest sched
  --reject "BUG: scheduling while atomic")
