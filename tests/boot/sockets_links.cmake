# The dummy module and routing netlink's links from Debian's programs:
# kmod loads dummy with numdummies=3 and refuses numdummies=abc; iproute2's
# "ip link add d0 type dummy" with dummy unloaded has the kernel ask
# modprobe for rtnl-link-dummy; the link is set, listed and deleted, and
# unloading removes every dummy device. Needs the preload library of
# sockets.cmake and the module tree of modules.cmake.
debian_initrd(sockets_links PROGRAMS /bin/kmod /bin/ip
  APPLETS sh mount echo cat cut ls tr grep sed head
  ENTRIES ${MOD_ENTRIES} "dir /sbin 0755 0 0" "slink /sbin/insmod /bin/kmod 0777 0 0"
    "slink /sbin/rmmod /bin/kmod 0777 0 0" "slink /sbin/modprobe /bin/kmod 0777 0 0"
    "nod /dev/null 0666 0 0 c 1 3" "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/sockets_links.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
boot_test(sockets_links
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/sockets_links.cpio.gz --until-panic --timeout 120
  --expect "dl: loaded\n" --expect "dl: links [dummy0 dummy1 dummy2 lo ]\n"
  --expect "dl: removed [lo ]\n"
  --expect "dl: abc refused []\n"
  --expect "dl: added\n" --expect "dl: modules [dummy 0]\n"
  --expect-re "^dl: [0-9]+: dummy0: <BROADCAST,NOARP> mtu 1500 .*link/ether X brd ff:ff:ff:ff:ff:ff"
  --expect-re "^dl: [0-9]+: d0: <BROADCAST,NOARP> mtu 1500 "
  --expect "dl: d0 exists\n" --expect "dl: d0 up\n" --expect "dl: mtu 1400\n"
  --expect "dl: multicast address refused\n"
  --expect "dl: deleted [dummy0 lo ]\n"
  --expect-re "^dl: bb 1: lo: <LOOPBACK> mtu 16436 qdisc noop *$"
  --expect-re "^dl: bb [0-9]+: dummy0: <BROADCAST,NOARP> mtu 1500 qdisc noop *$"
  --expect "dl: unloaded [lo ] []\n" --expect "dl: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")

# The ekon chip core driven by the NE2000 test driver on QEMU's two ISA
# cards on one hub (no host network; iproute2 brings them up): a
# 42-byte frame sent on one arrives as the 60-byte minimum on the
# other, and both cards count it.
set(NE2K_CARDS
  --qemu-arg=-netdev --qemu-arg=hubport,id=ne0,hubid=0
  --qemu-arg=-device --qemu-arg=ne2k_isa,iobase=0x300,irq=9,netdev=ne0,mac=52:54:00:4e:45:00
  --qemu-arg=-netdev --qemu-arg=hubport,id=ne1,hubid=0
  --qemu-arg=-device --qemu-arg=ne2k_isa,iobase=0x320,irq=10,netdev=ne1,mac=52:54:00:4e:45:01)
debian_initrd(sockets_ne2k
  PROGRAMS /bin/kmod /bin/ip /sbin/tc /sbin/ethtool
  APPLETS sh mount echo cat cut ls tr grep sed
  ENTRIES ${MOD_ENTRIES} "dir /sbin 0755 0 0" "slink /sbin/insmod /bin/kmod 0777 0 0"
    "slink /sbin/rmmod /bin/kmod 0777 0 0" "slink /sbin/modprobe /bin/kmod 0777 0 0"
    "nod /dev/null 0666 0 0 c 1 3" "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/sockets_ne2k.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
boot_test(sockets_ne2k
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/sockets_ne2k.cpio.gz ${NE2K_CARDS}
  --until-panic --timeout 90
  --expect-re "^eth0: NE2000 at 0x300, irq 9, 52:54:00:4e:45:00$"
  --expect-re "^eth1: NE2000 at 0x320, irq 10, 52:54:00:4e:45:01$"
  --expect "ne: loaded [ne2k 0 -,ekon 1 ne2k,,]\n"
  --expect "ne: links [eth0 eth1 lo ]\n"
  --expect "ne: eth0 52:54:00:4e:45:00 eth1 52:54:00:4e:45:01\n" --expect "ne: up\n"
  --expect "ne: eth0 pfifo added\n"
  --expect "ne2kframe: sent 42 bytes, eth1 received 60, payload intact, padding zero\n"
  --expect "ne2kframe: stranger's frame heard no, promiscuous yes (0), after no\n"
  --expect "ne2kframe: group frame heard no, joined yes (0), left no (0)\n"
  --expect "ne2kframe: burst of 24, queue stopped yes, 24 received, queue awake\n"
  --expect-re "^ne: tc qdisc pfifo [0-9a-f]+: root limit 100p *$"
  --expect-re "^ne: tc Sent [0-9]+ bytes 31 pkt [(]dropped 0, overlimits 0 requeues [0-9]+[)] *$"
  --expect "ne: ethtool driver: ne2k\nne: ethtool version: 1.0\n"
  --expect "ne: ethtool bus-info: isa:0x300\n"
  --expect "ne: ethtool Link detected: yes\n"
  --expect "ne: stat NIC statistics:\nne: stat rx_packets: 0\nne: stat tx_packets: 31\n"
  --expect "ne: offload Features for eth0:\nne: offload rx-checksumming: off\nne: offload tx-checksumming: off\nne: offload scatter-gather: off\n"
  --expect "ne: offload generic-segmentation-offload: off\n"
  --expect "ne: lo has no statistics\n"
  --expect "ne: eth0 tx 31 eth1 rx 27 bytes 1620\n"
  --expect "ne: ekon in use\n" --expect "ne: unloaded [] [lo ]\n" --expect "ne: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "bogus" --reject "mismatched")
# One frame between the cards in guest instructions (make bench): the
# script passes FRAMES from the command line to the test module.
boot_test(bench_ne2k
  --append "${EARLY} console=ttyS0 FRAMES=100 CHECKS=0" --initrd ${IRD}/sockets_ne2k.cpio.gz ${NE2K_CARDS}
  --log ${BENCH_LOGS}/ne2k.log --until-panic --timeout 240 ${BENCH_QEMU}
  --expect-re "bench ne2k frame between two cards: 100 ops, [0-9.]+ ns/op, [0-9]+ ops/s")
set_tests_properties(boot.bench_ne2k PROPERTIES LABELS bench)
