# The hardening set in the running kernel: trusted-path execution of
# programs and mappings, the alert rate limit and the locked settings.
boot_test(zokelan_selftest
  --append "${EARLY} selftest=zokelan"
  --until-panic --timeout 90 --selftest zokelan
  --reject "kernel BUG at" --reject "WARNING: at"
  --expect "${STOP}")
