# Control groups in the kernel: css sets shared and given back, moves,
# paths, the task walk, release notification and an unmounted clone; the
# hierarchy mounted and unmounted with nothing left busy.
boot_test(cgroup_selftest
  --append "${EARLY} selftest=cgroup"
  --until-panic --timeout 90 --selftest cgroup
  --reject "kernel BUG at" --reject "WARNING: at" --reject "BUG: Dentry" --reject "Busy inodes"
  --expect "${STOP}")
