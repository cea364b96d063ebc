# Sleeping on high-resolution timers from a kernel thread, measured in guest
# time: under -icount the clocks advance with the instructions run, whatever
# the host's load.
boot_test(nanosleep_selftest
  --append "${EARLY} selftest=nanosleep"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --until-panic --timeout 120 --selftest nanosleep)
