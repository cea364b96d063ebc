# User-mode helpers and module requests: refusals, errors of a program that
# cannot run, every request freed once, the name bound and loop limit of
# module requests, and helpers held back across a power transition.
boot_test(kmod_selftest
  --append "${EARLY} selftest=kmod"
  --until-panic --timeout 60 --selftest kmod
  --reject "kernel BUG at" --reject "WARNING: at")
# The same on four processors, where many requests at once overlap each
# loader's exit with its waiter's look at it.
boot_test(kmod_selftest_smp4
  --append "${EARLY} selftest=kmod"
  --smp 4 --until-panic --timeout 120 --selftest kmod
  --reject "kernel BUG at" --reject "WARNING: at")
