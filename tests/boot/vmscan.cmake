# Page reclaim on the booted kernel: clean page-cache pages are freed by
# direct reclaim and the whole-memory shrink, the rest stays; slab pages a
# shrinker frees count as progress; laptop mode holds dirty pages back.
boot_test(vmscan_selftest
  --append "${EARLY} selftest=vmscan"
  --until-panic --timeout 120 --selftest vmscan
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# The LRU lists' flag bits against the page lock on another processor: two
# processors run side by side (no -icount, whose processors take turns and
# never meet inside one instruction).
boot_test(lruflags_smp2
  --append "${EARLY} selftest=lruflags" --smp 2
  --until-panic --timeout 120 --selftest lruflags
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")
