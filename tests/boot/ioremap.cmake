# Device mappings on the booted kernel: ioremap, the uncached variant with its
# linear-mapping split and merge, and the boot-time slots.
boot_test(ioremap
  --append "${EARLY} selftest=ioremap"
  --until-panic --timeout 60
  --selftest ioremap)
