# Multi-page bio reads and writes, the buffer-less and zero-filling page
# writes and partial-block truncation on a test disk, through a file whose
# block map the test sets: bios counted, confused pages on the buffer
# path, errors, and the bytes on the disk.
boot_test(mpage_selftest
  --append "${EARLY} selftest=mpage"
  --until-panic --timeout 120 --selftest mpage
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")
