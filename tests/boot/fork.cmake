# Fork, exit and wait of kernel-created tasks: exit codes reaped through
# wait4 and waitid, clone-flag sharing and refusals, reparenting, and the
# thread and numproc counts back at their start.
# In guest time: its idle waits pass at once.
boot_test(fork_selftest
  --append "${EARLY} selftest=fork" ${ICOUNT}
  --until-panic --timeout 60 --selftest fork
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")
