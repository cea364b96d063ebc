# Beancounters, virtinfo and ve0 at the end of start-up.
boot_test(bc_selftest
  --append "${EARLY} selftest=bc"
  --until-panic --timeout 60 --selftest bc)
# The beancounter and fair-share calls with their refusals, and the
# beancounter files of /proc.
boot_test(bcsys_selftest
  --append "${EARLY} selftest=bcsys"
  --until-panic --timeout 60 --selftest bcsys --reject "kernel BUG at" --reject "WARNING: at")
