# Machine checks injected through QEMU's monitor ("mce CPU BANK STATUS
# MCG_STATUS ADDR MISC") once the system is up. QEMU raises the exception
# only for an uncorrected error; a corrected one it only records, so it
# shows up with the next exception.
busybox_initrd(mce APPLETS sh echo sleep
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/mce.sh")
set(MCE_BOOT --initrd ${IRD}/mce.cpio.gz --timeout 90)
# P6 (core2duo), on the second processor: a corrected error in bank 1,
# then an uncorrected one in bank 2; both banks print, MISC and ADDR with
# the second, then the machine stops.
boot_test(mce_p6_uncorrected_panics
  ${MCE_BOOT} --append "${EARLY} console=ttyS0" --cpu core2duo --smp 2 --until-panic
  --monitor-after "mce: ready" "mce 1 1 0x9000000000000011 0x5 0 0\\nmce 1 2 0xbc00000000000022 0x5 0x1234000 0x77"
  --expect "Intel machine check reporting enabled on CPU#1.\n"
  --expect "CPU 1: Machine Check Exception: 0000000000000005\n"
  --expect "Bank 1: 9000000000000011\n"
  --expect "Bank 2: bc00000000000022[0000000000000077] at 0000000001234000\n"
  --expect "Kernel panic - not syncing: Unable to continue"
  --reject "Attempting to continue")
boot_test(mce_p6_context_corrupt
  ${MCE_BOOT} --append "${EARLY} console=ttyS0" --cpu core2duo --until-panic
  --monitor-after "mce: ready" "mce 0 3 0xa200000000000033 0x5 0 0"
  --expect "Bank 3: a200000000000033\n"
  --expect "Kernel panic - not syncing: CPU context corrupt")
# K7 (phenom) leaves bank 0 to the firmware: an uncorrected error there
# reports the corrected one of bank 1, clears it and goes on; the next
# uncorrected error, in bank 2, stops the machine.
boot_test(mce_k7_corrected_logged
  ${MCE_BOOT} --append "${EARLY} console=ttyS0" --cpu phenom --until-panic
  --monitor-after "mce: ready" "mce 0 1 0x9000000000000011 0x5 0 0\\nmce 0 0 0xb000000000000000 0x5 0 0"
  --monitor-after "Attempting to continue." "mce 0 2 0xb000000000000022 0x5 0 0"
  --expect "CPU 0: Machine Check Exception: 0000000000000005\nBank 1: 9000000000000011\nAttempting to continue.\n"
  --expect "CPU 0: Machine Check Exception: 0000000000000005\nBank 2: b000000000000022\n"
  --expect "Kernel panic - not syncing: Unable to continue"
  --reject "Bank 0:")
boot_test(mce_nomce
  ${MCE_BOOT} --cpu core2duo --append "${EARLY} console=ttyS0 nomce" --until "mce: ready"
  --expect "mce: ready\n" --reject "machine check")

# Throttle events on a processor whose MSR read the self-test swaps.
boot_test(thermal_throttle
  --append "${EARLY} selftest=thermal" --cpu core2duo --smp 2 --until-panic --timeout 90 --selftest thermal
  --expect-re "^CPU[01]: Temperature above threshold, cpu clock throttled \\(total events = 1\\)$"
  --reject "Temperature/speed normal" --reject "total events = 2")
