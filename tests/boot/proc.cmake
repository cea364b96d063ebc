# The /proc entry tree from the init thread: new entries, the page
# protocol's producer forms, writes and removal under an open file.
boot_test(proc_selftest
  --append "${EARLY} selftest=proc"
  --until-panic --timeout 120 --selftest proc
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "already free")
