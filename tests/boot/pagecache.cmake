# The page cache on the booted kernel: readahead windows, truncation and
# invalidation on a file whose reads are recorded.
boot_test(readahead_selftest
  --append "${EARLY} selftest=readahead"
  --until-panic --timeout 120 --selftest readahead
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# Dirty pages, their writeback and the dirty inode lists on a file whose
# device counts dirty pages and whose writes are recorded.
boot_test(writeback_selftest
  --append "${EARLY} selftest=writeback"
  --until-panic --timeout 120 --selftest writeback
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# The generic read and write paths: buffered reads across pages and the
# end of file, a failing page read, holes read into the cache, direct reads
# and writes (with the buffered rest), the prepare/commit write, the
# vector iterator and the page-cache helpers.
boot_test(filemap_selftest
  --append "${EARLY} selftest=filemap"
  --until-panic --timeout 120 --selftest filemap
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")
