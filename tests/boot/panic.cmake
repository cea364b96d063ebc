# Options around the log and panic: a log ring the machine cannot give is
# refused and start-up goes on; a long reboot delay does not overflow into an
# immediate reboot.
boot_test(log_buf_len_too_large
  --append "${EARLY} log_buf_len=1G" --memory 64 --until-panic --timeout 60
  --expect "log_buf_len: allocation failed\n" --reject "Unknown interrupt or fault" --expect "${STOP}")
boot_test(panic_timeout_large
  --append "${EARLY} panic=2147484" --until-panic --timeout 60 --still-running
  --expect "${STOP}" --expect "Rebooting in 2147484 seconds..")
