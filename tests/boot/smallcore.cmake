# Small core services: the byte FIFO and the ISA DMA registry with
# /proc/dma, whose refused frees warn.
boot_test(smallcore_selftest
  --append "${EARLY} selftest=smallcore"
  --until-panic --timeout 60 --selftest smallcore
  --expect "Trying to free free DMA2\n" --expect "Trying to free DMA9\n"
  --reject "kernel BUG at" --reject "Oops")
