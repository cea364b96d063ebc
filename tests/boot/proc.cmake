# The /proc entry tree from the init thread: new entries, the page
# protocol's producer forms, writes and removal under an open file.
boot_test(proc_selftest
  --append "${EARLY} selftest=proc"
  --until-panic --timeout 120 --selftest proc
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "already free")

# A directory removed with children still in it: the warning names the
# check's own place, and the directory goes.
boot_test(proc_removal_warning
  --append "${EARLY} selftest=proc_removal"
  --until-panic --timeout 120 --selftest proc_removal
  --expect-re "WARNING: at fs/proc/generic\\.cpp:[0-9]+ __remove_proc_entry\\(\\)$"
  --reject "kernel BUG at" --reject "Oops")

# sysctl: the text handlers, the built-in bounds, registration through
# /proc/sys, the host-only rule for the machine's tunables, the binary call.
boot_test(sysctl_selftest
  --append "${EARLY} selftest=sysctl"
  --until-panic --timeout 120 --selftest sysctl
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")

# The kernel's symbol table: lookups both ways, the printed form, aliases and
# /proc/kallsyms read whole and in pieces.
boot_test(kallsyms_selftest
  --append "${EARLY} selftest=kallsyms"
  --until-panic --timeout 120 --selftest kallsyms
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")

# The configuration stored in the image unpacks to the text the build wrote.
add_test(NAME check.config_gz COMMAND ${Python3_EXECUTABLE} ${KROOT}/scripts/mkikconfig.py --check ${ORVANE_IMAGE}
  ${ORVANE_KBUILD}/kernel_config)
set_tests_properties(check.config_gz PROPERTIES TIMEOUT 60 LABELS check)
