# The block layer on a test disk: queue defaults and attributes, request
# allocation, merging under noop and deadline, page limits, partial
# completion, deadline's order, barrier sequences and refused bios.
boot_test(blkqueue_selftest
  --append "${EARLY} selftest=blkqueue"
  --until-panic --timeout 120 --selftest blkqueue
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")
