# Debian's busybox with /sys mounted: class devices read for their numbers,
# nodes made from them, and a shell-script uevent helper recording the
# events it is run with.
debian_initrd(sysfs APPLETS sh cat mount mknod grep echo sleep sort test
  ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0" "dir /sys 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/record 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/uevent_record.sh"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox_sysfs.sh")
boot_test(busybox_sysfs
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/sysfs.cpio.gz --until "sysfs: done" --timeout 120
  --expect "sysfs: start\n" --expect "mem/null 1:3\n" --expect "mem/zero 1:5\n" --expect "tty/ttyS0 4:64\n"
  --expect "tty/ptmx 5:2\n" --expect "tty/console 5:1\n"
  --expect "core_id 0\n" --expect "MAJOR=4\n"
  --expect "sysfs: /dev/null takes writes\n" --expect "sysfs: /dev/ptmx made\n" --expect "/bin/record\n"
  --expect "event mem add /class/mem/zero\n" --expect "event tty change /class/tty/ttyS1\n"
  --expect "sysfs: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault" --reject "sysfs: not mounted"
  --reject "No such file")

# Debian's busybox browsing /sys and making /dev with mdev -s from the
# numbered links of /sys/dev; a helper script named through the sysctl
# records each uevent (by sequence number, with the node's number and name)
# and runs mdev for it. Two processors, for the events the kernel sends
# when one goes off and on line (with those of its cache directories, four
# caches on this model).
debian_initrd(mdev APPLETS sh ls mount mdev cat echo sleep sort test rm
  ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0" "dir /sys 0755 0 0"
  "dir /proc 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/record 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/uevent_mdev.sh"
  "file /bin/stall 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/uevent_stall.sh"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox_mdev.sh")
# In guest time: its idle waits pass at once.
boot_test(busybox_mdev
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/mdev.cpio.gz --smp 2 --until "mdev: done" --timeout 120 ${ICOUNT}
  --expect "mdev: start\n"
  --expect-re "^l[rwx]{9} +1 0 +0 +0 .* pcspkr -> [.][.]/[.][.]/[.][.]/devices/platform/pcspkr$"
  --expect-re "^l[rwx]{9} +1 0 +0 +0 .* serial8250 -> [.][.]/[.][.]/[.][.]/devices/platform/serial8250$"
  --expect-re "^l[rwx]{9} +1 0 +0 +0 .* serial8250 -> [.][.]/[.][.]/[.][.]/[.][.]/devices/platform/serial8250$"
  --expect-re "^--w------- +1 0 +0 +4096 .* unbind$"
  --expect-re "^drwxr-xr-x +[0-9]+ 0 +0 +0 .* firmware$" --expect-re "^drwxr-xr-x +[0-9]+ 0 +0 +0 .* mem$"
  --expect-re "^drwxr-xr-x +[0-9]+ 0 +0 +0 .* tty$" --expect-re "^drwxr-xr-x +[0-9]+ 0 +0 +0 .* vtconsole$"
  --expect-re "^crw-rw---- +1 0 +0 +1, +3 .* /dev/null$"
  --expect-re "^crw-rw---- +1 0 +0 +5, +2 .* /dev/ptmx$"
  --expect-re "^crw-rw---- +1 0 +0 +4, +64 .* /dev/ttyS0$"
  --expect "mdev: /dev/null takes writes\n" --expect "/bin/record\n" --expect "mdev: /dev/ptmx removed\n"
  --expect "mdev: 15 events\n"
  --expect "event mem add /class/mem/null 1:3 null\n"
  --expect "event platform change /devices/platform/serial8250\n"
  --expect "event tty add /class/tty/ptmx 5:2 ptmx\n"
  --expect "event cpu remove /devices/system/cpu/cpu1/cache/index3\n"
  --expect "event cpu remove /devices/system/cpu/cpu1/cache\n"
  --expect "event cpu offline /devices/system/cpu/cpu1\n"
  --expect "event cpu add /devices/system/cpu/cpu1/cache\n"
  --expect "event cpu add /devices/system/cpu/cpu1/cache/index3\n"
  --expect "event cpu online /devices/system/cpu/cpu1\n"
  --expect "mdev: sequence numbers increase, none missed\n"
  --expect "mdev: /dev/ptmx made again\n" --expect "mdev: a stalled helper blocks no writer\n"
  --expect "mdev: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault" --reject "not mounted" --reject "was due"
  --reject "No such file")

# Firmware loading answered by a user-mode agent: a busybox script of the
# initramfs, run as the uevent helper, writes the image a self-test asks for
# from /lib/firmware and aborts the request for one it lacks.
set(FW_IMAGE ${IRD}/fwagent-test.bin)
string(REPEAT "orvane firmware image line\n" 300 fw_text)
file(WRITE ${FW_IMAGE} "${fw_text}")
debian_initrd(fwagent APPLETS sh cat echo test false
  ENTRIES "dir /bin 0755 0 0" "dir /sys 0755 0 0" "dir /dev 0755 0 0" "dir /lib 0755 0 0"
  "dir /lib/firmware 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/fwagent 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/fwagent.sh"
  "file /lib/firmware/fwagent-test.bin 0644 0 0 ${FW_IMAGE}")
boot_test(fwagent_selftest
  --append "${EARLY} selftest=fwagent rdinit=/bin/false" --initrd ${IRD}/fwagent.cpio.gz --until-panic --timeout 120
  --selftest fwagent
  --reject "kernel BUG at" --reject "Oops" --reject "skipped")
