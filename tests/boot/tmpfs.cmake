# tmpfs from inside the kernel: a file's shared-memory charges as it gains,
# loses and reads pages, and nothing left once it goes.
boot_test(tmpfs_selftest
  --append "${EARLY} selftest=tmpfs"
  --until-panic --timeout 60 --selftest tmpfs
  --reject "kernel BUG at" --reject "Uncharging too much")
