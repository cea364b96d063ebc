# Extended attributes and ACLs in the kernel: the prefix-handler dispatch
# through the system calls and the ACL library.
boot_test(xattr_selftest
  --append "${EARLY} selftest=xattr"
  --until-panic --timeout 90 --selftest xattr
  --reject "kernel BUG at" --reject "WARNING: at" --reject "BUG: Dentry" --reject "Busy inodes"
  --expect "${STOP}")
