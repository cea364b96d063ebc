# Debian's coreutils as user space sees them: mv renames through renameat.
debian_initrd(coreutils PROGRAMS /bin/mv APPLETS sh echo mkdir cat test sleep
  ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/coreutils.sh")
boot_test(coreutils_mv
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/coreutils.cpio.gz --until "cu: done" --timeout 120
  --expect "cu: start\n" --expect "cu: file moved\npayload\n" --expect "cu: old name gone\n"
  --expect "cu: directory moved\npayload\n"
  --expect "/bin/mv: cannot stat '/tmp/nothing': No such file or directory\n" --expect "cu: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault" --reject "Function not implemented")
