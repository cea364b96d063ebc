# User-mode helpers and module requests: refusals, errors of a program that
# cannot run, every request freed once, the name bound and loop limit of
# module requests, and helpers held back across a power transition.
boot_test(kmod_selftest
  --append "${EARLY} selftest=kmod"
  --until-panic --timeout 60 --selftest kmod
  --reject "kernel BUG at" --reject "WARNING: at")
