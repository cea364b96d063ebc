# Small memory services and congestion waits on the booted kernel.
boot_test(mmservices
  --append "${EARLY} selftest=mmservices,congestion"
  --until-panic --timeout 60
  --selftest mmservices --selftest congestion)
