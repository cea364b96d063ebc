# Kernel probes and markers: the self-test loads the test module from the
# archive and runs its probes on module and kernel instructions and its
# marker tests.
include(${KROOT}/cmake/orvane_module.cmake)
set(KPROBE_MOD ${CMAKE_BINARY_DIR}/kprobe_modules)
orvane_module(kprobemod SOURCES ${KROOT}/tests/modules/kprobemod.cpp OUT ${KPROBE_MOD})
busybox_initrd(kprobes_selftest
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /lib 0755 0 0"
    "dir /lib/modules 0755 0 0" "dir /lib/modules/2.6.24-qsr006.2 0755 0 0"
    "dir /lib/modules/2.6.24-qsr006.2/kernel 0755 0 0"
    "file /lib/modules/2.6.24-qsr006.2/kernel/kprobemod.ko 0644 0 0 ${KPROBE_MOD}/kprobemod.ko"
  DEPENDS ${KPROBE_MOD}/kprobemod.ko)
boot_test(kprobes_selftest
  --append "${EARLY} selftest=kprobes" --initrd ${IRD}/kprobes_selftest.cpio.gz
  --until-panic --timeout 90 --selftest kprobes
  --expect "Kprobes globally disabled\n" --expect "Kprobes globally enabled\n"
  --expect-re "^Marker kpm_value busy, probe [0-9a-f]+ already installed$"
  --expect "Format mismatch for probe kpm_value (value %u), marker (value %d)\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Unable to handle")
