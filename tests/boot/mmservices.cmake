# Small memory services and congestion waits on the booted kernel; the waits
# are bounded in guest time, which -icount makes independent of the host.
boot_test(mmservices
  --append "${EARLY} selftest=mmservices,congestion"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --until-panic --timeout 120
  --selftest mmservices --selftest congestion)
