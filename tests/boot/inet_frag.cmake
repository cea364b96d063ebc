# The fragment-queue engine on a test protocol of its own.
boot_test(inet_frag_selftest
  --append "${EARLY} selftest=inet_frag" --until-panic --timeout 60 --selftest inet_frag
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "KERNEL: assertion")
