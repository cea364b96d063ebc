# The loader fuzzer (tests/user/elffuzz.cpp) as init of its own initrd, with
# what it mutates: the small program /elftarget and the test module
# modsyms.ko. A kernel report or a hang (the timeout) fails the run; the
# program's counts must show, so a run that fuzzed nothing fails. The boot
# ends in the panic of init's exit: only a panic of a fault is rejected.
set(ELFFUZZ_KO ${CMAKE_BINARY_DIR}/modules/modsyms.ko)
busybox_initrd(elffuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /elffuzz 0755 0 0 ${ORVANE_KBUILD}/user/elffuzz" "file /elftarget 0755 0 0 ${ORVANE_KBUILD}/user/elftarget"
  "file /modsyms.ko 0644 0 0 ${ELFFUZZ_KO}"
  DEPENDS ${ORVANE_KBUILD}/user/elffuzz ${ORVANE_KBUILD}/user/elftarget ${ELFFUZZ_KO})
boot_test(elffuzz
  --append "${EARLY} rdinit=/elffuzz" --initrd ${IRD}/elffuzz.cpio.gz --memory 256
  --until-panic --timeout 600
  --expect-re "elffuzz: [0-9]{5,} execs: [0-9]+ refused, [0-9]+ killed, [0-9]+ ran, [0-9]{4,} mutated ELF files"
  --expect-re "elffuzz: [0-9]{4,} module loads, [0-9]+ accepted, [0-9]+ refused"
  --expect-re "^/elffuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
