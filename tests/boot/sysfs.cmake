# sysfs from the init thread: a set and its members reached by path
# lookup, attribute reads and writes, binary files, groups and links,
# readdir, duplicate names, rename, and removal while a file is open.
boot_test(sysfs_selftest
  --append "${EARLY} selftest=sysfs"
  --until-panic --timeout 90 --selftest sysfs
  --reject "kernel BUG at" --reject "BUG: Dentry" --reject "Busy inodes"
  --expect "${STOP}")
