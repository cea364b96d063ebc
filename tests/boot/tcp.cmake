# The TCP entries of net.ipv4 read and write the engine's tunables and
# its congestion-control registry.
busybox_initrd(tcp_sysctl APPLETS sh echo cat mount
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /proc 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_sysctl.sh")
boot_test(tcp_sysctl
  --append "${EARLY}" --initrd ${IRD}/tcp_sysctl.cpio.gz --memory 128 --until-panic --timeout 120
  --expect "tcpctl: default cubic\n" --expect "tcpctl: available cubic reno\n" --expect "tcpctl: now reno\n"
  --expect "tcpctl: nosuch refused, still reno\n" --expect "tcpctl: available read-only\n"
  --expect "tcpctl: allowed nosuch refused\n" --expect "tcpctl: allowed reno\n" --expect "tcpctl: rmem set\n"
  --expect "tcpctl: timestamps 0\n" --expect "tcpctl: mtu_probing 0 base_mss 512\n" --expect "tcpctl: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")

# TCP across QEMU's user-mode network on the NE2000 test card, with QEMU's
# own TCP stack as the peer: a file of random bytes goes out to a host
# server through the gateway 10.0.2.2 and the host's file comes in through
# a forwarded port, each checked by SHA-256 on the other side (tcp_host.py
# checks the incoming one); a second file goes out with software
# segmentation on the card, which must cut TCP's multi-segment buffers
# into more frames than TCP counts segments; busybox httpd serves wget on
# lo and the host, and wget fetches the host's file. Needs IPV4_ENTRIES
# of sockets_ipv4.cmake.
set(TCP_NE2K_BYTES 16777216)
debian_initrd(tcp_ne2k PROGRAMS /bin/kmod /bin/nc.openbsd /sbin/ethtool
  APPLETS sh mount echo cat grep sed sleep head cut ls rm mkdir cmp ifconfig route netstat sha256sum httpd wget awk
  ENTRIES ${IPV4_ENTRIES} "dir /tmp 1777 0 0" "nod /dev/urandom 0644 0 0 c 1 9"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_ne2k.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.tcp_ne2k COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tcp_host.py ${TCP_NE2K_BYTES}
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/tcp_ne2k.cpio.gz
  --until-panic --timeout 400 --memory 256
  --expect "tcp: up\n" --expect "tcp: out ok\n"
  --expect "tcp: gso on\n" --expect "tcp: generic-segmentation-offload: on\n" --expect "tcp: gso out ok\n"
  --expect "tcp: gso cut\n" --expect "tcp: gso off\n"
  --expect-re "^tcp: netstat tcp +0 +0 0[.]0[.]0[.]0:8080 +0[.]0[.]0[.]0:[*] +LISTEN *$"
  --expect "tcp: go\n" --expect "tcp: in bytes ${TCP_NE2K_BYTES}\n" --expect "tcp: in ok\n"
  --expect "tcp: httpd\n" --expect "tcp: lo wget ok\n" --expect "tcp: host wget ok\n"
  --expect "tcp: wget from host\n" --expect "tcp: wget in ok\n"
  --expect "tcp: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion"
  --reject "Attempt to release")
set_tests_properties(boot.tcp_ne2k PROPERTIES TIMEOUT 480 LABELS boot)

# A SYN flood through a second card on a socket network, from the host
# script (ipv4_host.py synflood), at busybox httpd with cookies on: every
# SYN answered, those past the full table with cookies; a real client
# (QEMU's TCP stack through a forwarded port on the first card) still
# served during the flood, and one returned cookie opening a connection
# that serves a request. Needs IPV4_ENTRIES of sockets_ipv4.cmake.
debian_initrd(tcp_synflood PROGRAMS /bin/kmod
  APPLETS sh mount echo cat grep sleep mkdir ifconfig httpd tail
  ENTRIES ${IPV4_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_synflood.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.tcp_synflood COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py synflood
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/tcp_synflood.cpio.gz
  --until-panic --timeout 200 --memory 128
  --expect "syn: up\n" --expect "syn: ready\n"
  --expect "possible SYN flooding on port 80. Sending cookies.\n"
  --expect-re "^syn: cookies sent [1-9][0-9]* recv [1-9][0-9]* failed 0$"
  --expect "syn: still listening\n" --expect "syn: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")
set_tests_properties(boot.tcp_synflood PROPERTIES TIMEOUT 260 LABELS boot)

# python3 over the NE2000 card against QEMU's own TCP stack, which
# tcp_wire_host.py serves: a reader stopped until the window closes, a
# host reader stopped under a send time-out, half-closes each way, urgent
# data each way, a refused port, keepalive probes, wait-all and peek,
# closes with linger 0, with unread data and with a linger time, corked
# and undelayed small writes, and 64 connections at once each way, every
# byte checked. Needs IPV4_ENTRIES
# of sockets_ipv4.cmake.
debian_initrd(tcp_wire PROGRAMS /bin/kmod /bin/ip /usr/bin/python3.11 TREES /usr/lib/python3.11
  APPLETS sh mount echo
  ENTRIES ${IPV4_ENTRIES} "nod /dev/urandom 0444 0 0 c 1 9" "file /tcp_wire.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_wire.py"
  "file /checks.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_checks.py"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_wire.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD})
add_test(NAME boot.tcp_wire COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tcp_wire_host.py
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/tcp_wire.cpio.gz
  --until-panic --timeout 150 --memory 256
  --expect "tw: up\n" --expect "tw: failed 0\n" --expect "tw: done\n"
  --reject "FAILED" --reject "python failed" --reject "Traceback"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")
set_tests_properties(boot.tcp_wire PROPERTIES TIMEOUT 200 LABELS boot)
