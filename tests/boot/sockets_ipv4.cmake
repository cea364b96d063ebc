# IPv4 in two environments (tests/selftest/ipv4.cpp): addresses, routes,
# ARP entries, cache entries and fragment queues of their own, one UDP
# port bound in each with a datagram reaching only its own and
# /proc/net/udp listing its own without kernel addresses, raw ICMP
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
# with nothing bound there, answers port unreachable. iproute2's ip neigh shows
# the learnt entry and adds, refuses, replaces and deletes another; ip
# ntable changes and shows the ARP table's parameters, which its sysctl
# directory reads and changes too. Needs the preload library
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
  --expect-re "^ip4: neigh 10[.]0[.]2[.]2 dev eth0 lladdr 52:55:0a:00:02:02 (STALE|DELAY|REACHABLE|PROBE) *$"
  --expect "ip4: neigh added\n" --expect "ip4: again RTNETLINK answers: File exists\n"
  --expect-re "^ip4: added 10[.]0[.]2[.]77 dev eth0 lladdr 02:00:00:00:00:77 PERMANENT *$"
  --expect-re "^ip4: arp-added 10[.]0[.]2[.]77 +0x1 +0x6 +02:00:00:00:00:77 +[*] +eth0$"
  --expect "ip4: neigh replaced\n"
  --expect-re "^ip4: replaced 10[.]0[.]2[.]77 dev eth0 lladdr 02:00:00:00:00:78 REACHABLE *$"
  --expect "ip4: neigh deleted\n" --expect-re "^ip4: deleted 10[.]0[.]2[.]77 dev eth0 FAILED *$"
  --expect "ip4: missing RTNETLINK answers: No such file or directory\n"
  --expect "ip4: ntable changed\n" --expect-re "^ip4: ntable inet arp_cache *$"
  --expect-re "^ip4: ntable +thresh1 64 thresh2 512 thresh3 1024 gc_int 30000 *$"
  --expect-re "^ip4: ntable +anycast_delay 1000 proxy_delay 800 proxy_queue 64 locktime 1000 *$"
  --expect-re "^ip4: stat [0-9a-f]{8}( +[0-9a-f]{8}){10}$"
  --expect "ip4: sysctl thresh1 64 retrans 99 gc_interval 30\n" --expect "ip4: sysctl base 20\n"
  --expect "ip4: sysctl queue 5\n"
  --expect "ip4: answered\n" --expect "ip4: address removed\n"
  --expect "ip4: done\n"
  --reject "ip4: after" --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at"
  --reject "martian" --reject "assertion")
set_tests_properties(boot.ipv4_user PROPERTIES TIMEOUT 240 LABELS boot)

# UDP and the IPv4 socket ioctls on the user-mode network: busybox
# ifconfig and route set the address, mask and routes (a route with host
# bits is refused) and show them; netcat reaches the host's echo server
# through the gateway and takes the host's datagram through a forwarded
# port; busybox ping is answered by QEMU's stack through a raw socket;
# taking the card down removes its routes.
debian_initrd(ipv4_udp PROGRAMS /bin/kmod /bin/nc.openbsd
  APPLETS sh mount echo cat grep sed sleep sort kill route ifconfig ping netstat
  ENTRIES ${IPV4_ENTRIES} "slink /bin/nc /bin/nc.openbsd 0777 0 0"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_udp.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.ipv4_udp COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py udp
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_udp.cpio.gz
  --until-panic --timeout 120
  --expect "udp: ifconfig\n" --expect "udp: route add\n" --expect "udp: net route\n"
  --expect "udp: host bits refused\n"
  --expect-re "^udp: if eth0 +Link encap:Ethernet +HWaddr 52:54:00:12:34:56"
  --expect-re "^udp: if +inet addr:10[.]0[.]2[.]15 +Bcast:10[.]0[.]2[.]255 +Mask:255[.]255[.]255[.]0"
  --expect-re "^udp: if +UP BROADCAST RUNNING"
  --expect "udp: listed 2\n"
  --expect-re "^udp: rt 0[.]0[.]0[.]0 +10[.]0[.]2[.]2 +0[.]0[.]0[.]0 +UG +0 +0 +0 +eth0"
  --expect-re "^udp: rt 10[.]0[.]2[.]0 +0[.]0[.]0[.]0 +255[.]255[.]255[.]0 +U +0 +0 +0 +eth0"
  --expect-re "^udp: rt 192[.]168[.]7[.]0 +0[.]0[.]0[.]0 +255[.]255[.]255[.]0 +U +0 +0 +0 +eth0"
  --expect-re "^udp: ping 64 bytes from 10[.]0[.]2[.]2: seq=0 ttl=[0-9]+ *$"
  --expect-re "^udp: ping 64 bytes from 10[.]0[.]2[.]2: seq=1 ttl=[0-9]+ *$"
  --expect "udp: ping 2 packets transmitted, 2 packets received, 0% packet loss\n"
  --expect "udp: reply echo hello from guest\n"
  --expect-re "^udp: netstat udp +0 +0 0[.]0[.]0[.]0:9001 +0[.]0[.]0[.]0:[*] *$"
  --expect "udp: listening\n" --expect "udp: got hello from host\n"
  --expect "udp: net route removed\n" --expect "udp: Mask:255.255.0.0\n"
  --expect "udp: down\n" --expect "udp: routes left 0\n" --expect "udp: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at"
  --reject "assertion")
set_tests_properties(boot.ipv4_udp PROPERTIES TIMEOUT 240 LABELS boot)

# The host script as the other end of the wire (QEMU's socket network):
# ARP, echo, fragmented echo both ways (reassembled in order and in
# reverse, the 3008-byte reply sent as 1480, 1480 and 48), each bad
# packet followed by a good echo that must be answered next (bad
# checksums, version, header length, truncation, broadcast echo), options
# of length 0 and 1 answered by a parameter problem, datagrams for no
# protocol and no UDP port answered by protocol and port unreachable
# quoting their header, UDP with bad checksums or lengths dropped, and a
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

# A lease from QEMU's DHCP server on the user-mode network: busybox
# udhcpc discovers, requests and binds through packet sockets on a card
# without an address, and the lease's gateway answers ping.
debian_initrd(ipv4_dhcp PROGRAMS /bin/kmod
  APPLETS sh mount echo cat grep sed chmod route ifconfig ping udhcpc
  ENTRIES ${IPV4_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_dhcp.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.ipv4_dhcp COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py user
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_dhcp.cpio.gz
  --until-panic --timeout 120
  --expect "dhcp: up\n"
  --expect-re "^dhcp: udhcpc udhcpc: broadcasting discover"
  --expect-re "^dhcp: udhcpc udhcpc: lease of 10[.]0[.]2[.]15 obtained from 10[.]0[.]2[.]2"
  --expect "dhcp: udhcpc dhcp: lease 10.0.2.15/255.255.255.0 router 10.0.2.2 dns 10.0.2.3\n"
  --expect "dhcp: inet addr:10.0.2.15\n"
  --expect "dhcp: ping 1 packets transmitted, 1 packets received, 0% packet loss\n"
  --expect "dhcp: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion"
  --reject "Attempt to release alive")
set_tests_properties(boot.ipv4_dhcp PROPERTIES TIMEOUT 240 LABELS boot)

# IPv4 socket costs on lo in guest time (make bench).
boot_test(bench_inet
  --append "${EARLY} bench=inet" --log ${BENCH_LOGS}/inet.log --memory 256 --until-panic --timeout 240
  --qemu-arg=-icount --qemu-arg=shift=0,sleep=off
  --expect "bench inet: start\n"
  --expect-re "bench inet udp round trip 1 byte: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench inet udp round trip 65507 bytes: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench inet raw icmp echo round trip: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench inet: done\n")
set_tests_properties(boot.bench_inet PROPERTIES LABELS bench)
