# Memory runs out at 64 MB: a process touching memory without limit is
# killed with the killer's messages, a watchdog beside it keeps working, and
# the free pages come back once the victim is gone.
boot_test(oom_user
  --append "${EARLY} selftest=user user_programs=oom" --memory 64
  --until-panic --timeout 180 --selftest user
  --expect-re "invoked oom-killer: gfp_mask=0x[0-9a-f]+, order=0, oomkilladj=0"
  --expect-re "Out of memory: kill process [0-9]+ \\(oom\\) or a child"
  --expect-re "Killed process [0-9]+ \\(oom\\)"
  --expect-re "OOM killed process oom \\(pid=[0-9]+, ve=0\\) exited, free=[0-9]+ gen=[0-9]+\\."
  --expect-re "oom: watchdog alive after [0-9]+ rounds"
  --expect-re "oom: [0-9]+ passed, 0 failed"
  --reject "no killable processes" --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops"
  --reject "ended with status")
