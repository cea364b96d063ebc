# The device core from the init thread: a test bus and driver, binding and
# probe failure with managed resources, the bind/unbind/probe controls and
# their refusal to containers, class devices and links, the uevent helper
# file, and platform devices with resources.
boot_test(devices_selftest
  --append "${EARLY} selftest=devices"
  --until-panic --timeout 90 --selftest devices
  --reject "kernel BUG at" --reject "BUG: Dentry" --reject "Busy inodes"
  --expect "${STOP}")
