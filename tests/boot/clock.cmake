# The clocks: the PIT tick, TSC measurement and clock source, delay
# calibration and the CMOS clock. The rates are compared in guest time under
# -icount (the clocks then advance with the instructions run, whatever the
# host's load), with the CMOS clock on the same virtual clock and started at
# a known date.
boot_test(clock_selftest
  --append "${EARLY} selftest=clock clock_expect_base=1577836800"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --qemu-arg=-rtc --qemu-arg=base=2020-01-01T00:00:00,clock=vm
  --until-panic --timeout 180 --selftest clock
  --expect-re "^Detected [0-9]+\\.[0-9][0-9][0-9] MHz processor\\.$"
  --expect-re "^Calibrating delay using timer specific routine\\.\\. [0-9]+\\.[0-9][0-9] BogoMIPS \\(lpj=[0-9]+\\)$"
  --expect "Time: tsc clocksource has been installed.")
# The same with the PIT as the tick instead of the HPET.
boot_test(clock_selftest_pit
  --append "${EARLY} selftest=clock clock_expect_base=1577836800 hpet=disable"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --qemu-arg=-rtc --qemu-arg=base=2020-01-01T00:00:00,clock=vm
  --until-panic --timeout 180 --selftest clock
  --reject "hpet clockevent registered")

# "lpj=" skips the measurement; "notsc" is only reported.
boot_test(clock_lpj_preset
  --append "${EARLY} lpj=2000000 notsc"
  --until-panic --timeout 60
  --expect "notsc: this kernel always uses the TSC, cannot disable it."
  --expect "Calibrating delay loop (skipped)... 4000.00 BogoMIPS preset\n"
  --expect "Time: tsc clocksource has been installed."
  --reject "Calibrating delay using timer")

# Without a TSC: the delay loop times itself and the HPET's counter is the
# clock source, or without an HPET the PIT's, on a uniprocessor. The timer
# check (tests/selftest/timer_check.cpp) then waits by the HPET's counter
# or the PIT's count, not by the delay loop.
boot_test(clock_without_tsc
  --append "${EARLY} loglevel=8 selftest=timer_check"
  --cpu qemu32,-tsc
  --until-panic --timeout 60 --selftest timer_check
  --expect-re "^Calibrating delay loop\\.\\.\\. [0-9]+\\.[0-9][0-9] BogoMIPS \\(lpj=[0-9]+\\)$"
  --expect "Time: hpet clocksource has been installed."
  --reject "MHz processor" --reject "tsc clocksource")
boot_test(clock_without_tsc_or_hpet
  --append "${EARLY} loglevel=8 hpet=disable selftest=timer_check"
  --cpu qemu32,-tsc
  --until-panic --timeout 60 --selftest timer_check
  --expect "Time: pit clocksource has been installed."
  --reject "MHz processor" --reject "tsc clocksource")

# Setting the wall clock long after the last accumulation, on the TSC:
# monotonic time stays, the wall clock reads what was set.
boot_test(clock_set_selftest
  --append "${EARLY} selftest=clock_set"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off
  --until-panic --timeout 120 --selftest clock_set)
