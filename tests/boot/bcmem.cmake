# Owners of kernel memory found from addresses, on the booted kernel.
boot_test(bcmem
  --append "${EARLY} selftest=bcmem"
  --until-panic --timeout 60
  --selftest bcmem)
