# Bounce pools: none without high memory, the highmem pool with it; the ISA
# pool on demand.
boot_test(bounce_lowmem
  --append "${EARLY} selftest=bounce"
  --memory 128 --until-panic --timeout 60
  --selftest bounce)
boot_test(bounce_highmem
  --append "${EARLY} selftest=bounce"
  --memory 1536 --until-panic --timeout 60
  --expect "highmem bounce pool size: 64 pages"
  --expect "isa bounce pool size: 16 pages"
  --selftest bounce)
