# IPC across namespaces and environments: limits and objects per
# namespace, the listing of the opener's namespace, the restore hooks,
# locked-segment charges, and POSIX queue names per environment.
boot_test(ipc_selftest
  --append "${EARLY} selftest=ipc"
  --until-panic --timeout 120 --selftest ipc
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")
