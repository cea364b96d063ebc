# The periodic console flush re-arms itself every 5000 jiffies; the five
# seconds of guest time pass under -icount without idling on the host.
boot_test(conswakeup_selftest
  --append "${EARLY} selftest=conswakeup"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --until-panic --timeout 180 --selftest conswakeup)
