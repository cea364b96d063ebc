# The netlink fuzzer (tests/user/nlfuzz.cpp): mutated requests of every
# netlink family as root, then a part without the administration rights.
# Any kernel report or a hang (the timeout) fails the run; the program's
# count of requests sent must show, so a run that fuzzed nothing fails.
# Every self-test boot ends in the panic of a missing root file system,
# once the suite has reported: only a panic of a fault is rejected.
boot_test(nlfuzz
  --append "${EARLY} selftest=user user_programs=nlfuzz" --memory 256
  --until-panic --timeout 180 --selftest user
  --expect-re "nlfuzz: [0-9]{5,} requests sent, [0-9]+ answers"
  --expect-re "nlfuzz: [0-9]+ passed, 0 failed"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal" --reject "ended with status")
