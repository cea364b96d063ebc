# The device core from the init thread: a test bus and driver, binding and
# probe failure with managed resources, the bind/unbind/probe controls and
# their refusal to containers, class devices and links, the uevent helper
# file, and platform devices with resources.
boot_test(devices_selftest
  --append "${EARLY} selftest=devices"
  --until-panic --timeout 90 --selftest devices
  --reject "kernel BUG at" --reject "BUG: Dentry" --reject "Busy inodes"
  --expect "${STOP}")

# Two hyper-threads of one core: the processors' directories, their
# topology, and the "online" switch taking the second down and back.
boot_test(devices_smp_threads
  --append "${EARLY} selftest=devices" --smp 2,threads=2
  --until-panic --timeout 120 --selftest devices
  --expect "Total of 2 processors activated"
  --reject "kernel BUG at" --reject "BUG: Dentry" --reject "Busy inodes")

# Class devices under their class or a parent member, interfaces, attribute
# containers and transport classes.
boot_test(classdev_selftest
  --append "${EARLY} selftest=classdev"
  --until-panic --timeout 90 --selftest classdev
  --reject "kernel BUG at" --reject "BUG: Dentry" --reject "Busy inodes")

# Device power management: suspend and resume order over the class, type
# and bus callbacks, roll-back after failures, the "wakeup" file and the
# shutdown callbacks, with the machine's own devices parked.
boot_test(devpm_selftest
  --append "${EARLY} selftest=devpm"
  --until-panic --timeout 90 --selftest devpm
  --reject "kernel BUG at" --reject "BUG: Dentry" --reject "Busy inodes")
