# The cryptographic framework in the running kernel: /proc/crypto, template
# instances built by the crypto manager's thread, and an instance replaced
# when a better algorithm arrives.
boot_test(crypto_selftest
  --append "${EARLY} selftest=crypto"
  --until-panic --timeout 90 --selftest crypto
  --reject "kernel BUG at" --reject "WARNING: at"
  --expect "${STOP}")
