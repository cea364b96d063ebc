# The file calls on ramfs from the init thread: open flags, the stat
# family, statfs, access, directories, bad paths and link limits, the
# descriptor table growing to 4096 slots and back, mounts with bind, move,
# propagation and unmounting (a container's umount of a host mount is
# refused), anonymous device numbers, a private mount namespace, the
# character-device registry and debugfs; then the console is opened and
# start-up ends where no program can be executed.
boot_test(fs_selftest
  --append "${EARLY} selftest=fs"
  --until-panic --timeout 90 --selftest fs
  --reject "Warning: unable to open an initial console." --reject "kernel BUG at" --reject "WARNING: at"
  --reject "BUG: Dentry" --reject "Busy inodes"
  --expect "${STOP}")
