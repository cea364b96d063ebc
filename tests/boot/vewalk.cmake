# The host environment's process walk over the real task list.
boot_test(vewalk_selftest
  --append "${EARLY} selftest=vewalk"
  --until-panic --timeout 60 --selftest vewalk)
