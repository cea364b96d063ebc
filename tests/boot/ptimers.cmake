# POSIX timers from a pid namespace: thread ids are the caller's own.
boot_test(ptimers_selftest
  --append "${EARLY} selftest=ptimers"
  --until-panic --timeout 120 --selftest ptimers
  --reject "kernel BUG at" --reject "WARNING: at")
