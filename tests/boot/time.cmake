# Time at the end of start-up: the timer wheel and time keeping through five
# ticks driven by the "time" self-test.
boot_test(time_selftest
  --append "${EARLY} selftest=time"
  --until-panic --timeout 60 --selftest time)
