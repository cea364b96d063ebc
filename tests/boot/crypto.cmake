# The cryptographic framework in the running kernel: /proc/crypto, template
# instances built by the crypto manager's thread, and an instance replaced
# when a better algorithm arrives.
boot_test(crypto_selftest
  --append "${EARLY} selftest=crypto"
  --until-panic --timeout 90 --selftest crypto
  --reject "kernel BUG at" --reject "WARNING: at"
  --expect "${STOP}")

# The transform algorithm catalogue: what the framework can give, and a
# packet's bytes walked into a digest.
boot_test(xfrm_algo_selftest
  --append "${EARLY} selftest=xfrm_algo"
  --until-panic --timeout 90 --selftest xfrm_algo
  --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion"
  --expect "${STOP}")

# The flow cache on two processors.
boot_test(flow_cache_selftest
  --append "${EARLY} selftest=flow_cache"
  --until-panic --timeout 90 --smp 2 --selftest flow_cache
  --reject "kernel BUG at" --reject "WARNING: at"
  --expect "${STOP}")

# The transform framework's registries of families, types, modes and key
# managers.
boot_test(xfrm_registry_selftest
  --append "${EARLY} selftest=xfrm_registry"
  --until-panic --timeout 90 --selftest xfrm_registry
  --reject "kernel BUG at" --reject "WARNING: at"
  --expect "${STOP}")
