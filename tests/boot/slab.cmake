# Object allocator, kernel virtual areas and memory pools on the booted kernel.
boot_test(slab_vmalloc_mempool
  --append "${EARLY} selftest=slab,vmalloc,mempool"
  --until-panic --timeout 120
  --expect "SLUB: Genslabs=11, HWalign="
  --selftest slab --selftest vmalloc --selftest mempool)

# Debug checks for every cache from the command line: boot and the suites
# still pass with red zones, poisoning and tracking on.
boot_test(slab_debug_all
  --append "${EARLY} slub_debug selftest=slab,mempool"
  --until-panic --timeout 120
  --selftest slab --selftest mempool --reject "BUG kmalloc")

# Benchmark of kmalloc/kfree, plain and charged, in guest time (label bench:
# `make bench` runs it, `make test` leaves it out).
boot_test(bench_slab
  --append "${EARLY} bench=slab" --log ${BENCH_LOGS}/slab.log --memory 512 --until "bench slab: done" --timeout 180
  ${BENCH_QEMU}
  --expect "bench slab: start\n"
  --expect-re "bench slab kmalloc 64 charged: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench slab kfree 32 hot: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench slab: done\n")
set_tests_properties(boot.bench_slab PROPERTIES LABELS bench)
