# Dentry cookies and nfsservctl.
boot_test(dcookies_selftest
  --append "${EARLY} selftest=dcookies" --until-panic --timeout 60 --selftest dcookies
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
