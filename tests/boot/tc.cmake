# Traffic control from Debian's tc: a pfifo added to lo's root, shown,
# refused a second time and deleted; the default pfifo_fast of a card
# replaced by a pfifo whose counters show the test module's frame; police
# actions added, listed, read and one deleted. Needs
# the preload library of sockets.cmake, the module tree of modules.cmake
# and the cards of sockets_links.cmake.
debian_initrd(tc PROGRAMS /bin/kmod /bin/ip /sbin/tc
  APPLETS sh mount echo cat sed
  ENTRIES ${MOD_ENTRIES} "dir /sbin 0755 0 0" "slink /sbin/insmod /bin/kmod 0777 0 0"
    "slink /sbin/rmmod /bin/kmod 0777 0 0" "slink /sbin/modprobe /bin/kmod 0777 0 0"
    "nod /dev/null 0666 0 0 c 1 3" "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tc.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
boot_test(tc
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/tc.cpio.gz ${NE2K_CARDS} --until-panic --timeout 120
  --expect "tc: lo pfifo added\ntc: qdisc pfifo 8001: root limit 10p\n"
  --expect "tc: second root refused\ntc: lo root deleted\n" --expect "tc: cards up\n"
  --expect "tc: default qdisc pfifo_fast 0: root bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n"
  --expect "tc: eth0 pfifo added\n"
  --expect "tc: stats qdisc pfifo 1: root limit 10p\ntc: stats  Sent 42 bytes 1 pkt (dropped 0, overlimits 0 requeues 0)"
  --expect "tc: police added\n"
  --expect-re "^tc: ls \taction order 1:  police 0x5 rate 1Mbit burst 10Kb mtu 2Kb action drop "
  --expect-re "^tc: ls \taction order 2:  police 0x6 rate 2Mbit burst 20Kb mtu 2Kb "
  --expect-re "^tc: get \taction order 1:  police 0x5 rate 1Mbit burst 10Kb "
  --expect "tc: police 6 deleted\n" --expect "tc: police 6 gone\n"
  --expect-re "^tc: left \taction order 1:  police 0x5 "
  --expect "tc: psched 000003e8 00000400 000f4240 "
  --expect "tc: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
