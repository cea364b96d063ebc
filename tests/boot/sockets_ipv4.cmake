# IPv4 in two environments (tests/selftest/ipv4.cpp): addresses, routes,
# ARP entries, cache entries and fragment queues of their own, raw ICMP
# refused outside the host, promotion of secondaries, teardown.
boot_test(ipv4_selftest
  --append "${EARLY} selftest=ipv4" --until-panic --timeout 120 --selftest ipv4
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion"
  --reject "network namespace not free" --reject "unregister_netdevice: waiting")

# IPv4 on QEMU's NE2000 with the test driver. On the user-mode network
# (QEMU's own stack, gateway 10.0.2.2) iproute2 configures the card and
# busybox's ip, route and /proc/net show it; a datagram the host sends
# through a forwarded port makes QEMU find the guest by ARP, so
# /proc/net/arp learns 10.0.2.2 with QEMU's address, and the guest,
# having no UDP, answers protocol unreachable. Needs the preload library
# of sockets.cmake and the module tree of modules.cmake.
# kmod as insmod, rmmod and modprobe, the module tree, the preload library.
set(IPV4_ENTRIES ${MOD_ENTRIES} "dir /sbin 0755 0 0" "slink /sbin/insmod /bin/kmod 0777 0 0"
  "slink /sbin/rmmod /bin/kmod 0777 0 0" "slink /sbin/modprobe /bin/kmod 0777 0 0"
  "nod /dev/null 0666 0 0 c 1 3" "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}")
debian_initrd(ipv4_user PROGRAMS /bin/kmod /bin/ip
  APPLETS sh mount echo cat cut ls tr grep sed sleep route
  ENTRIES ${IPV4_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_user.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.ipv4_user COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py user
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_user.cpio.gz
  --until-panic --timeout 120
  --expect "ip4: up\n" --expect "ip4: address\n" --expect "ip4: default route\n"
  --expect-re "^ip4: addr +inet 10[.]0[.]2[.]15/24 brd 10[.]0[.]2[.]255 scope global eth0"
  --expect-re "^ip4: addr +inet 127[.]0[.]0[.]1/8 scope host lo"
  --expect-re "^ip4: route default via 10[.]0[.]2[.]2 dev eth0 *$"
  --expect-re "^ip4: route 10[.]0[.]2[.]0/24 dev eth0 (proto kernel )?scope link +src 10[.]0[.]2[.]15 *$"
  --expect-re "^ip4: local local 10[.]0[.]2[.]15 dev eth0 +(proto kernel )?scope host +src 10[.]0[.]2[.]15"
  --expect-re "^ip4: local broadcast 10[.]0[.]2[.]255 dev eth0"
  --expect-re "^ip4: rt Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT$"
  --expect-re "^ip4: rt eth0\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0$"
  --expect-re "^ip4: rt eth0\t00000000\t0202000A\t0003\t0\t0\t0\t00000000\t0\t0\t0$"
  --expect-re "^ip4: route-n 0[.]0[.]0[.]0 +10[.]0[.]2[.]2 +0[.]0[.]0[.]0 +UG .*eth0"
  --expect "ip4: arp IP address       HW type     Flags       HW address            Mask     Device\n"
  --expect-re "^ip4: arp 10[.]0[.]2[.]2 +0x1 +0x2 +52:55:0A:00:02:02 +[*] +eth0$"
  --expect "ip4: answered\n" --expect "ip4: address removed\n"
  --expect "ip4: done\n"
  --reject "ip4: after" --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at"
  --reject "martian" --reject "assertion")
set_tests_properties(boot.ipv4_user PROPERTIES TIMEOUT 240 LABELS boot)

# The host script as the other end of the wire (QEMU's socket network):
# ARP, echo, fragmented echo both ways (reassembled in order and in
# reverse, the 3008-byte reply sent as 1480, 1480 and 48), each bad
# packet followed by a good echo that must be answered next (bad
# checksums, version, header length, truncation, broadcast echo), options
# of length 0 and 1 answered by a parameter problem, a datagram for no
# protocol answered by protocol unreachable quoting its header, and a
# "fragmentation needed" report that lowers the route's MTU to 1000.
debian_initrd(ipv4_frames PROGRAMS /bin/kmod /bin/ip
  APPLETS sh mount echo cat grep sed sleep
  ENTRIES ${IPV4_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_frames.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.ipv4_frames COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py frames
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_frames.cpio.gz
  --until-panic --timeout 150
  --expect "fr: ready\n"
  --expect-re "^fr: arp 10[.]0[.]2[.]1 +0x1 +0x2 +52:54:00:AA:BB:01 +[*] +eth0$"
  --expect-re "^fr: arp 10[.]0[.]2[.]99 +0x1 +0x2 +52:54:00:AA:BB:01 +[*] +eth0$"
  --expect "fr: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")
set_tests_properties(boot.ipv4_frames PROPERTIES TIMEOUT 240 LABELS boot)
