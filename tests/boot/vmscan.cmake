# Page reclaim on the booted kernel: clean page-cache pages are freed by
# direct reclaim and the whole-memory shrink, the rest stays; slab pages a
# shrinker frees count as progress; laptop mode holds dirty pages back.
boot_test(vmscan_selftest
  --append "${EARLY} selftest=vmscan"
  --until-panic --timeout 120 --selftest vmscan
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")
