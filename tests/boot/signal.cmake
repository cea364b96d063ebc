# Signals between kernel-created processes: queues, sending, permission,
# delivery and default actions, group signals, actions, masks, waits, the
# alternate stack; job control, reports to the parent and the tracer
# rendezvous; credentials and groups; the process calls.
boot_test(signal_selftest
  --append "${EARLY} selftest=signal"
  --until-panic --timeout 90 --selftest signal
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")
boot_test(jobctl_selftest
  --append "${EARLY} selftest=jobctl"
  --until-panic --timeout 90 --selftest jobctl
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")
