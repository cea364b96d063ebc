# msleep and msleep_interruptible from the init thread, on the real tick.
boot_test(msleep_selftest
  --append "${EARLY} selftest=msleep"
  --until-panic --timeout 60 --selftest msleep)
