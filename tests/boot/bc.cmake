# Beancounters, virtinfo and ve0 at the end of start-up.
boot_test(bc_selftest
  --append "${EARLY} selftest=bc"
  --until-panic --timeout 60 --selftest bc)
