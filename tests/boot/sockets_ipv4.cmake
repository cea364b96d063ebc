# IPv4 in two environments (tests/selftest/ipv4.cpp): addresses, routes,
# ARP entries, cache entries and fragment queues of their own, one UDP
# port bound in each with a datagram reaching only its own and
# /proc/net/udp listing its own without kernel addresses, TCP port 80
# listened on in both with a SYN reaching only its own, a port listened
# on only in the other answered as closed, /proc/net/tcp, ICMP errors
# for TCP (refusals, open requests, path MTU), raw ICMP
# refused outside the host, promotion of secondaries, the stop's reset of
# orphaned connections (FIN-WAIT-1, FIN-WAIT-2, LAST-ACK), teardown;
# the source of a two-hop route, the cache's expiry and secret rebuild;
# a device's IPv4 record kept for its RCU readers past its teardown, a
# device with two addresses unregistered well within a poll's 250 ms, and
# so one after its traffic, and a renamed device's address labels in the
# dump and the interface list. In guest time: the expiries it waits for
# pass at once.
boot_test(ipv4_selftest
  --append "${EARLY} selftest=ipv4" ${ICOUNT} --until-panic --timeout 120 --selftest ipv4
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion"
  --reject "network namespace not free" --reject "unregister_netdevice: waiting")

# TCP's receive path fuzzed from the wire (tests/selftest/tcp_wire_fuzz.cpp):
# a listener flooded past its backlog, open requests, children, orphans
# and time-wait sockets met by seeded segments while the clock is moved;
# every answer checked, nothing left after each seed (counted in caches
# of their own). On four CPUs too, where the sockets' timers sit on
# whichever one the test's thread ran on.
# On one CPU in guest time, where its idle waits pass at once.
foreach(cpus 1 4)
  set(name tcp_wire_fuzz_selftest)
  set(clock ${ICOUNT})
  if(cpus GREATER 1)
    set(name tcp_wire_fuzz_selftest_smp${cpus})
    set(clock)
  endif()
  boot_test(${name} --smp ${cpus} ${clock}
    --append "${EARLY} slub_nomerge selftest=tcp_wire_fuzz" --until-panic --timeout 120 --selftest tcp_wire_fuzz
    --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion"
    --reject "network namespace not free")
endforeach()

# The death row of time-wait sockets on a row of the suite's own
# (tests/selftest/tcp_timewait.cpp): calendar and wheel slots, the
# calendar's run to rest, the wheel's kill quota and the work item, the
# beancounter's count and memory; the clock is moved.
boot_test(tcp_timewait_selftest
  --append "${EARLY} selftest=tcp_timewait" --until-panic --timeout 120 --selftest tcp_timewait
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "KERNEL: assertion")

# IPv4 below TCP fuzzed from the wire (tests/selftest/ipv4_wire_fuzz.cpp):
# headers, options, fragments, ICMP, UDP, IGMP and ARP frames from a
# table of sharp cases and seeded mutations while the clock moves; every
# answer checked, nothing left after each seed (counted in caches of
# their own). The boot ends in the panic of a missing root, and in no
# other.
# In guest time: its idle waits pass at once.
boot_test(ipv4_wire_fuzz_selftest
  --append "${EARLY} slub_nomerge selftest=ipv4_wire_fuzz" ${ICOUNT}
  --until-panic --timeout 120 --selftest ipv4_wire_fuzz
  --reject "kernel BUG at" --reject "WARNING" --reject "Oops" --reject "BUG: " --reject "KERNEL: assertion"
  --reject "network namespace not free"
  --last-line "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)")

# The peer store (tests/selftest/inetpeer.cpp): records, reclaim,
# header identifications and reassembly's distance test, on two
# processors.
boot_test(inet_peer_selftest
  --append "${EARLY} selftest=inet_peer" --until-panic --timeout 120 --smp 2 --selftest inet_peer
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")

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
# Then busybox sysctl: the route cache's tunables in their units, and
# log_martians on eth0, after which (and only after which) a martian
# source, a martian destination and a refused source route are logged;
# net.ipv4.conf.eth0 goes when the card's module is removed.
debian_initrd(ipv4_frames PROGRAMS /bin/kmod /bin/ip
  APPLETS sh mount echo cat grep sed sleep sysctl ping ls
  ENTRIES ${IPV4_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_frames.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.ipv4_frames COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py frames
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_frames.cpio.gz
  --until-panic --timeout 150
  --expect "fr: ready\n"
  --expect "sent an invalid ICMP type 3, code 3 error to a broadcast: 10.0.2.255 on eth0\n"
  --expect-re "^fr: arp 10[.]0[.]2[.]1 +0x1 +0x2 +52:54:00:AA:BB:01 +[*] +eth0$"
  --expect-re "^fr: arp 10[.]0[.]2[.]99 +0x1 +0x2 +52:54:00:AA:BB:01 +[*] +eth0$"
  --expect "fr: route 2 500 300 5000\n" --expect "fr: flush unreadable\n" --expect "fr: flushed\n"
  --expect "fr: log_martians 1 all 0\n" --expect "fr: pinged\n"
  --expect-re "martian source 10[.]0[.]2[.]15 from 127[.]0[.]0[.]8, on dev eth0$"
  --expect-re "ll header: ([0-9a-f]{2}:){6}52:54:00:aa:bb:01:08:00$"
  --expect-re "martian destination 127[.]0[.]0[.]9 from 10[.]0[.]2[.]1, dev eth0$"
  --expect-re "source route option 10[.]0[.]2[.]1 -> 10[.]0[.]2[.]15$"
  --expect "fr: conf all default eth0 lo\n" --expect "fr: conf all default lo\n"
  --expect "fr: done\n" --reject "from 127.0.0.7"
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
  ${BENCH_QEMU}
  --expect "bench inet: start\n"
  --expect-re "bench inet udp round trip 1 byte: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench inet udp round trip 65507 bytes: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench inet raw icmp echo round trip: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench inet tcp connect[+]accept[+]close: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench inet tcp round trip 1 byte: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench inet tcp round trip 65536 bytes: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench inet: done\n")
set_tests_properties(boot.bench_inet PROPERTIES LABELS bench)

# Netpoll on the card, the host script at the other end of the wire: the
# client's datagram arrives with a good checksum, netpoll alone answers
# ARP for its address while trapped, and a datagram to its port reaches
# its receive hook.
debian_initrd(netpoll_wire PROGRAMS /bin/kmod /bin/ip
  APPLETS sh mount echo
  ENTRIES ${IPV4_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/netpoll_wire.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.netpoll_wire COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py netpoll
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/netpoll_wire.cpio.gz
  --until-panic --timeout 120
  --expect "np: up\n" --expect "np: set up on eth0\n" --expect "np: heard \"ping\" from port 6666\n"
  --expect "np: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
set_tests_properties(boot.netpoll_wire PROPERTIES TIMEOUT 200 LABELS boot)

# Multicast on the socket network, the host script as router and second
# member: python3 joins 239.1.2.3 on eth0 (a version-3 change report to
# 224.0.0.22 with the IGMP header's TTL, TOS, router alert and sums),
# takes the group's datagrams and not another group's, blocks a source
# (a block record naming it; its datagrams no longer arrive); a
# version-2 query whose answer another member sent first gets none, the
# next is answered with a version-2 report; queries with bad checksums or
# truncated change nothing; the leave goes to all routers.
debian_initrd(ipv4_mcast PROGRAMS /bin/kmod /bin/ip /usr/bin/python3.11 TREES /usr/lib/python3.11
  APPLETS sh mount echo cat grep sed sleep
  ENTRIES ${IPV4_ENTRIES} "nod /dev/urandom 0444 0 0 c 1 9"
  "file /mcast.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_mcast.py"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_mcast.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.ipv4_mcast COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py mcast
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_mcast.cpio.gz
  --until-panic --timeout 200
  --expect "mc: ready\n" --expect "mc: joined\n" --expect "mc: got to-group from 10.0.2.1\n"
  --expect "mc: blocked\n"
  --expect-re "^mc: filter +[0-9]+ +eth0 0xef010203 0x0a000201 +0 +1$"
  --expect "mc: got from-other from 10.0.2.7\n" --expect "mc: got leave from 10.0.2.1\n"
  --expect-re "^mc: igmp [0-9]+ eth0 +: +[0-9]+ +V2$"
  --expect-re "^mc: igmp +030201EF +1 0:00000000 +1$"
  --expect "mc: left\n" --expect "mc: done\n"
  --reject "not-joined" --reject "from-blocked" --reject "mc: python failed" --reject "Traceback"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")
set_tests_properties(boot.ipv4_mcast PROPERTIES TIMEOUT 300 LABELS boot)

# Forwarding between two cards, the host script at both far ends: one
# hop less each way, time exceeded for TTL 1, fragmentation needed with
# the far link's MTU for DF and pieces without, a redirect to a next
# hop on the link the packet came from; /proc/net/snmp and iproute2's
# nstat count them; ip route get resolves output and forwarding routes
# and ip route show cache and /proc/net/rt_cache list them; busybox arping
# gets its answer.
debian_initrd(ipv4_forward PROGRAMS /bin/kmod /bin/ip /usr/bin/nstat
  APPLETS sh mount echo cat grep sed sleep arping head wc cut sort
  ENTRIES ${IPV4_ENTRIES} "dir /tmp 01777 0 0" "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_forward.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.ipv4_forward COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py forward
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_forward.cpio.gz
  --until-panic --timeout 150
  --expect "fw: ready\n" --expect "fw: policies 2\n"
  --expect "fw: Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates\n"
  --expect-re "^fw: Ip: 1 64 [0-9]+ 1 0 5 0 0 [0-9]+ [0-9]+ 0 0 0 0 0 0 1 1 2$"
  --expect-re "^fw: nstat IpForwDatagrams +5 " --expect-re "^fw: nstat IpInHdrErrors +1 "
  --expect-re "^fw: nstat IpFragFails +1 "
  --expect-re "^fw: get 10[.]0[.]3[.]1 dev eth1 src 10[.]0[.]3[.]15 *$"
  --expect-re "^fw: get +cache +mtu 1000 advmss 960 *$"
  --expect-re "^fw: get 10[.]0[.]3[.]1 from 10[.]0[.]2[.]1 dev eth1 src 10[.]0[.]2[.]15 *$"
  --expect-re "^fw: get +cache <src-direct> mtu 1000 advmss 960 iif eth0 *$"
  --expect-re "^fw: get 10[.]0[.]2[.]77 from 10[.]0[.]2[.]1 dev eth0 src 10[.]0[.]2[.]15 *$"
  --expect-re "^fw: get +cache <src-direct,redirect> mtu 1500 advmss 1460 iif eth0 *$"
  --expect-re "^fw: get Cannot find device \"nosuch0\""
  --expect-re "^fw: cache 10[.]0[.]3[.]1 from 10[.]0[.]2[.]1 dev eth1 src 10[.]0[.]2[.]15 *$"
  --expect "fw: rt_cache width 128\n" --expect-re "^fw: rt_cache eth1\t0103000A\t0103000A\t +0$"
  --expect-re "^fw: rt_cache eth1\t0103000A\t0103000A\t +4000000$"
  --expect-re "^fw: arping Received 1 response"
  --expect "fw: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")
set_tests_properties(boot.ipv4_forward PROPERTIES TIMEOUT 240 LABELS boot)

# Multicast routing between the two cards with python3 as the routing
# daemon: its options' errors, the upcall for a pair without an entry
# and its four held packets released through the new entry, TTL
# thresholds, one wrong-interface upcall per 3 s, the whole packets sent
# to the register vif, the counters by ioctl and in /proc/net, ten
# pending pairs at most (shown with zero counters) expiring after 10 s,
# PIM version 2 and 1 registers unwrapped onto "pimreg" (null, unicast
# and bad-sum ones dropped), iproute2's route report of an entry and one
# that waits for an entry and times out, the daemon's close leaving only
# another socket's static vif and entry; inside a container the table is
# refused.
# After it, /proc/net/stat/rt_cache has counted the lookups and
# /proc/net/rt_acct reads in whole words, cut at its end.
debian_initrd(ipv4_mroute PROGRAMS /bin/kmod /bin/ip /usr/bin/python3.11 TREES /usr/lib/python3.11
  APPLETS sh mount echo cat grep sed sleep
  ENTRIES ${IPV4_ENTRIES} "dir /bin 0755 0 0" "dir /tmp 01777 0 0" "nod /dev/urandom 0444 0 0 c 1 9"
  "nod /dev/qzctl 0600 0 0 c 126 0" "file /lib/qzdev.ko 0644 0 0 ${QZDEV_KO}"
  "file /lib/envctl.ko 0644 0 0 ${TMOD}/envctl.ko" "file /bin/envtest 0755 0 0 ${ORVANE_KBUILD}/user/envtest"
  "file /mroute.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_mroute.py"
  "file /checks.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_checks.py"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_mroute.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD} ${QZDEV_KO} ${TMOD}/envctl.ko ${ORVANE_KBUILD}/user/envtest)
add_test(NAME boot.ipv4_mroute COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py mroute
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_mroute.cpio.gz
  --until-panic --timeout 240
  --expect "mr: ready\n"
  --expect-re "^mr: vifs +0 eth0 +0 +0 +0 +0 00000 0F02000A 00000000$"
  --expect-re "^mr: vifs +2 pimreg +0 +0 +0 +0 00004 00000000 00000000$"
  --expect "mr: upcall type 1 vif 0 10.0.2.1 239.1.1.1\n"
  --expect "mr: sg 8 320 2\n"
  --expect "mr: vif 0 6 0 240 0\n" --expect "mr: vif 1 0 5 0 200\n" --expect "mr: vif 2 0 6 0 240\n"
  --expect-re "^mr: vifs +1 eth1 +0 +0 +200 +5 00000 0F03000A 00000000$"
  --expect-re "^mr: cache 010101EF 0102000A 0 +8 +320 +2 +1:2 +2:1 *$"
  --expect-re "^mr: get +cache <mc> .*iif eth0 Oifs: eth1[(]ttl>2[)] +pimreg *$"
  --expect "mr: p4 pending 10\n" --expect "mr: p4 pending after 11 s 0\n"
  --expect "mr: waited RTNETLINK answers: Connection timed out\n"
  --expect "mr: upcall type 1 vif 2 10.0.9.9 239.3.3.3\n"
  --expect-re "^mr: left vif +4 eth1 +0 +0 +0 +0 08000 0F03000A 00000000$"
  --expect-re "^mr: left cache 070707EF 0102000A 0 +0 +0 +0 +4:1 *$"
  --expect "mr: pimreg gone True\n" --expect "mr: failed 0\n"
  --expect "mr: inside raw igmp 97\n" --expect "mr: inside raw icmp 97\n" --expect "mr: inside MRT_INIT 13\n"
  --expect "mr: inside MRT_PIM 13\n" --expect "mr: inside MRT_ADD_MFC 13\n" --expect "mr: inside SIOCGETVIFCNT 13\n"
  --expect "mr: done\n"
  --reject "FAILED" --reject "239.3.3.4" --reject "239.3.3.6" --reject "10.0.3.1 " --reject "python failed"
  --reject "envtest failed" --reject "Traceback"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")
set_tests_properties(boot.ipv4_mroute PROPERTIES TIMEOUT 300 LABELS boot)

# python3 on lo: IP_RECVERR's error queue (a port unreachable quoting the
# datagram, a local too-big error with the MTU, nothing queued without
# the option), IP_PKTINFO and IP_RECVTTL on receipt, and a packet
# socket's receive ring (bad geometries refused, frames handed back).
debian_initrd(ipv4_pysock PROGRAMS /bin/kmod /bin/ip /usr/bin/python3.11 TREES /usr/lib/python3.11
  APPLETS sh mount echo
  ENTRIES ${IPV4_ENTRIES} "nod /dev/urandom 0444 0 0 c 1 9"
  "file /pysock.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_pysock.py"
  "file /checks.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_checks.py"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_pysock.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
boot_test(ipv4_pysock --append "${EARLY} console=ttyS0" --initrd ${IRD}/ipv4_pysock.cpio.gz --until-panic
  --timeout 150 --expect "py: failed 0\n" --expect "py: done\n"
  --reject "FAILED" --reject "python failed" --reject "Traceback"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
