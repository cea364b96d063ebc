# msleep and msleep_interruptible from the init thread, on the real tick.
boot_test(msleep_selftest
  --append "${EARLY} selftest=msleep"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --until-panic --timeout 120 --selftest msleep)
