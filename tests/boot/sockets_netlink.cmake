# Debian's iproute2 on the policy rules, the generic netlink controller
# and link events (tests/boot/sockets_netlink.sh): the boot rules listed; a
# rule of an equal priority goes after the others; gotos to the rule
# itself or backwards refused; a goto resolved when its target arrives
# and unresolved when it goes; a rule for a missing device detached; the
# permanent rule kept; a prohibit rule stopping what the main table
# routes; a device's own ARP parameters; genl ctrl list; ip monitor link printing ip link set's change.
# Needs the preload library of sockets.cmake.
debian_initrd(sockets_netlink PROGRAMS /bin/ip /usr/sbin/genl
  APPLETS sh mount echo cat grep sed sleep kill
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /proc 0755 0 0" "dir /sys 0755 0 0"
    "dir /lib 0755 0 0" "dir /tmp 0755 0 0" "nod /dev/null 0666 0 0 c 1 3" "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/sockets_netlink.sh"
  DEPENDS ${PRELOAD})
# In guest time: its idle waits pass at once.
boot_test(sockets_netlink
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/sockets_netlink.cpio.gz --until-panic --timeout 120 ${ICOUNT}
  --expect-re "^nt: boot 0:\tfrom all lookup local *$"
  --expect-re "^nt: boot 32766:\tfrom all lookup main *$"
  --expect-re "^nt: boot 32767:\tfrom all lookup default *$"
  --expect "nt: added\n" --expect "nt: same pref added\n" --expect "nt: goto added\n"
  --expect "nt: self RTNETLINK answers: Invalid argument\n"
  --expect "nt: back RTNETLINK answers: Invalid argument\n"
  --expect "nt: iif added\n"
  --expect "nt: tos RTNETLINK answers: Invalid argument\n"
  --expect-re "^nt: rules 0:\tfrom all lookup local *$"
  --expect-re "^nt: rules 200:\tfrom all goto 300 \\[unresolved\\] *$"
  --expect-re "^nt: rules 250:\tfrom all iif nosuch \\[detached\\] lookup 5 *$"
  --expect-re "^nt: rules 260:\tfrom all tos 0x02 lookup 5 *$"
  --expect-re "^nt: rules 32765:\tfrom 10[.]1[.]0[.]0/16 lookup 100 *$"
  --expect-re "^nt: rules 32765:\tfrom 10[.]2[.]0[.]0/16 lookup 101 *$"
  --expect-re "^nt: rules 32766:\tfrom all lookup main *$"
  --expect "nt: target added\n"
  --expect-re "^nt: resolved 200:\tfrom all goto 300 *$"
  --expect "nt: target deleted\n"
  --expect-re "^nt: unresolved 200:\tfrom all goto 300 \\[unresolved\\] *$"
  --expect "nt: permanent RTNETLINK answers: Operation not permitted\n"
  --expect "nt: missing RTNETLINK answers: No such file or directory\n"
  --expect "nt: unreachable before 0\n" --expect "nt: prohibit added\n" --expect "nt: ping after Network is unreachable\n"
  --expect "nt: prohibit deleted\n"
  --expect "nt: lo retrans 1000 default 1000\n" --expect "nt: ntable lo retrans 500\n"
  --expect "nt: lo queue 7 default 3\n" --expect "nt: default retrans 1000\n"
  --expect-re "^nt: genl Name: nlctrl *$"
  --expect-re "^nt: get Name: nlctrl *$"
  --expect-re "^nt: get\\s+ID: 0x10 "
  --expect "nt: mtu set\n"
  --expect-re "^nt: event 1: lo: <LOOPBACK,UP,LOWER_UP> mtu 1500$"
  --expect-re "^nt: stats +RX: +bytes +packets"
  --expect "nt: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")
