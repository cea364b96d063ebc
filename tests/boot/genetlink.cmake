# Generic netlink's registry, dispatch and controller announcements, from
# a self-test in the init thread.
boot_test(genetlink_selftest
  --append "${EARLY} selftest=genetlink" --until-panic --timeout 90 --selftest genetlink
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
