# Signals between kernel-created processes: queues, sending, permission,
# delivery and default actions, group signals, actions, masks, waits, the
# alternate stack; job control, reports to the parent and the tracer
# rendezvous; credentials and groups; the process calls.
boot_test(signal_selftest
  --append "${EARLY} selftest=signal"
  --until-panic --timeout 90 --selftest signal
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")
boot_test(jobctl_selftest
  --append "${EARLY} selftest=jobctl"
  --until-panic --timeout 90 --selftest jobctl
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")
boot_test(cred_selftest
  --append "${EARLY} selftest=cred"
  --until-panic --timeout 60 --selftest cred
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")
boot_test(sysproc_selftest
  --append "${EARLY} selftest=sysproc"
  --until-panic --timeout 60 --selftest sysproc
  --reject "BUG: scheduling while atomic" --reject "kernel BUG at" --reject "WARNING: at")

# The machine's restart, halt and power-off: the run ends with QEMU, which
# exits when the machine resets (-no-reboot) or powers off; a kernel that
# carried on would reach the "No init found" panic instead.
boot_test(machine_restart
  --append "${EARLY} selftest=restart"
  --timeout 60 --expect "reboot notifier: event 1, command none"
  --expect "Restarting system." --reject "Kernel panic")
boot_test(machine_restart_bios
  --append "${EARLY} reboot=b selftest=restart"
  --timeout 60 --expect "Restarting system." --reject "Kernel panic")
boot_test(machine_poweroff
  --append "${EARLY} selftest=poweroff"
  --timeout 60 --expect "ACPI: power off through S5 at port 0x604"
  --expect "reboot notifier: event 3, command none"
  --expect "Power down." --reject "Kernel panic")
boot_test(machine_halt
  --append "${EARLY} selftest=halt"
  --until-panic --timeout 60 --selftest halt
  --expect "reboot notifier: event 2, command none" --expect "System halted.")

# "reboot=": only the first letter of each word counts.
foreach(c "b,w,s45|bios 1, mode 0x1234, cpu 45" "c,h,s3|bios 0, mode 0x0, cpu 3"
          "warm,sx|bios 0, mode 0x1234, cpu -1" "x|bios 0, mode 0x0, cpu -1")
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 words)
  list(GET parts 1 expect)
  string(REPLACE "," "_" name "${words}")
  boot_test(reboot_option_${name}
    --append "${EARLY} reboot=${words} selftest=rebootopts"
    --until-panic --timeout 60 --selftest rebootopts --expect "reboot options: ${expect}")
endforeach()

# The signal program without a vDSO ("vdso=0"): handlers without a restorer
# return through their frames' own code; the forged frame's message.
boot_test(user_signals_novdso
  --append "${EARLY} selftest=user user_programs=signals vdso=0"
  --until-panic --timeout 120 --selftest user
  --expect-re "signals: [0-9]+ passed, 0 failed"
  --expect-re "signals\\[[0-9]+\\] bad frame in sigreturn frame:00001ff8 eip:[0-9a-f]+ esp:2000 oeax:77"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "ended with status")
