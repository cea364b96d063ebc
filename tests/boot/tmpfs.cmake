# tmpfs from inside the kernel: a file's shared-memory charges as it gains,
# loses and reads pages, and nothing left once it goes.
boot_test(tmpfs_selftest
  --append "${EARLY} selftest=tmpfs"
  --until-panic --timeout 60 --selftest tmpfs
  --reject "kernel BUG at" --reject "Uncharging too much")

# The huge-page pool set at boot, then the user program that resizes it,
# mounts hugetlbfs and maps its files, checking /proc/meminfo as it goes.
boot_test(hugepages_user
  --append "${EARLY} selftest=user user_programs=hugepages hugepages=4"
  --until-panic --timeout 120 --selftest user
  --expect "Total HugeTLB memory allocated, 4\n"
  --expect-re "hugepages: [0-9]+ passed, 0 failed"
  --reject "no pool of 4 pages"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "ended with status")

# Unlinked huge-page files as shared-memory segments make them: reserved
# from the pool, charged to the locked allowance, released with the file.
boot_test(hugetlb_selftest
  --append "${EARLY} selftest=hugetlb"
  --until-panic --timeout 60 --selftest hugetlb
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "selftest hugetlb: skipped")
