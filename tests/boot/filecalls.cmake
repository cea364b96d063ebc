# The file calls' kernel-side paths user programs cannot steer: a splice
# read of pages truncated under it ends; lock records charge "numflock";
# event counters saturate; inotify watches end when their inodes go.
boot_test(filecalls_selftest
  --append "${EARLY} selftest=filecalls"
  --until-panic --timeout 90 --selftest filecalls
  --reject "kernel BUG at" --reject "WARNING: at" --reject "BUG: Dentry" --reject "Busy inodes"
  --expect "${STOP}")
