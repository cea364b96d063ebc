# The transform databases from user space (tests/boot/xfrm.sh): Debian's
# iproute2 adding, listing, updating and flushing states and policies with
# ip xfrm monitor watching, then python3's raw unit-6 messages, per-socket
# policies, the sends a block policy or a missing key stops, and UDP on lo
# through the test type: framed on the wire with rising sequence numbers,
# counted by the SA, and crafted inbound packets (replayed, unknown SPI,
# short, sequence 0, untransformed) dropped; ESP in UDP on sockets of
# both encapsulation kinds (keep-alives, key exchange, the wrong kind);
# inbound policies for TCP and ICMP; the bundle MTU; the transform
# settings (tests/boot/xfrm.py). The test transform types come as a
# module. All of it is within the guest, whose waits (larval states and
# acquires that expire, sockets drained until quiet) pass in guest time.
orvane_module(xfrmtest SOURCES ${TMSRC}/xfrmtest.cpp OUT ${TMOD})
debian_initrd(xfrm PROGRAMS /bin/ip /usr/bin/python3.11 TREES /usr/lib/python3.11
  APPLETS sh mount echo cat grep sed sleep kill insmod wc
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /proc 0755 0 0" "dir /sys 0755 0 0"
    "dir /lib 0755 0 0" "dir /tmp 0755 0 0" "nod /dev/null 0666 0 0 c 1 3" "nod /dev/urandom 0444 0 0 c 1 9"
    "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}" "file /lib/xfrmtest.ko 0644 0 0 ${TMOD}/xfrmtest.ko"
    "file /xfrm.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/xfrm.py"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/xfrm.sh"
  DEPENDS ${PRELOAD} ${TMOD}/xfrmtest.ko)
boot_test(xfrm
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/xfrm.cpio.gz ${ICOUNT} --until-panic --timeout 180
  --expect "xf: no type RTNETLINK answers: Protocol not supported\n" --expect "xf: state added\n"
  --expect "xf: again RTNETLINK answers: File exists\n"
  --expect-re "^xf: state 	proto ah spi 0x00000100 reqid 7 mode transport$"
  --expect-re "^xf: state 	auth hmac[(]sha1[)] 0x000102030405060708090a0b0c0d0e0f10111213$"
  --expect "xf: updated\n" --expect-re "^xf: get .*expire add: soft 0[(]sec[)], hard 600[(]sec[)]"
  --expect "xf: update missing RTNETLINK answers: No such process\n"
  --expect "xf: policy added\n" --expect "xf: policy again RTNETLINK answers: File exists\n"
  --expect "xf: policy updated\n"
  --expect-re "^xf: policy 	dir in priority 20 ptype main *$"
  --expect-re "^xf: policy 	dir out priority 5 ptype main *$"
  --expect-re "^xf: policy 		proto ah reqid 7 mode transport$"
  --expect-re "^xf: policy get 	dir out priority 5 ptype main *$"
  --expect "xf: policy deleted\n" --expect "xf: policies flushed\n" --expect "xf: states flushed\n"
  --expect "xf: states left 0\n" --expect "xf: policies left 0\n"
  --expect-re "^xf: monitor Updated src 10.0.0.1 dst 10.0.0.2$"
  --expect-re "^xf: monitor Updated src 10.0.0.1/32 dst 10.0.0.2/32 *$"
  --expect-re "^xf: monitor Deleted src 10.0.0.1/32 dst 10.0.0.2/32 *$"
  --expect-re "^xf: monitor Flushed policy ptype main *$"
  --expect "xp: getsa16 EINVAL\n" --expect "xp: getsa16 dump ok\n"
  --expect "xp: newsa esp without algorithms EINVAL\n" --expect "xp: newsa ah with encryption EINVAL\n"
  --expect "xp: newsa mode 3 EINVAL\n" --expect "xp: newsa family 7 EINVAL\n"
  --expect "xp: newsa key shorter than its length EINVAL\n" --expect "xp: newsa keyless auth not digest_null EINVAL\n"
  --expect "xp: newsa unknown algorithm ENOSYS\n"
  --expect "xp: templates 5 ok\n" --expect "xp: templates 6 EINVAL\n" --expect "xp: templates 7 EINVAL\n"
  --expect "xp: allocspi min above max EINVAL\n" --expect "xp: allocspi cpi 0x10000 EINVAL\n"
  --expect "xp: newsa ok\n" --expect "xp: newae without replace EINVAL\n" --expect "xp: newae ok\n"
  --expect "xp: getae seq 5 etimer 25 rthresh 2\n"
  --expect "xp: sysctls [10, 2, 0, 30]\n" --expect "xp: sysctl getae etimer 40 rthresh 7\n"
  --expect "xp: delsa ok\n" --expect "xp: delsa event attribute 6 of 220\n"
  --expect "xp: flushsa ok\n" --expect "xp: flush event length 17\n"
  --expect "xp: expire soft 0\n" --expect "xp: expire hard 1\n"
  --expect "xp: unprivileged getsa EPERM\n"
  --expect "xp: socket policy empty EMSGSIZE\n" --expect "xp: socket policy over 4096 EMSGSIZE\n"
  --expect "xp: socket policy option 16 ENOTSUP\n" --expect "xp: socket policy six templates EINVAL\n"
  --expect "xp: socket policy block ok\n" --expect "xp: socket block send EPERM\n"
  --expect "xp: other socket send ok\n"
  --expect "xp: block policy ok\n" --expect "xp: blocked send EPERM\n" --expect "xp: port block policy ok\n"
  --expect "xp: connect ['EPERM', 'EPERM', 'ok'] EPERM\n" --expect "xp: tmpl policy ok\n"
  --expect "xp: no key manager send ESRCH\n" --expect "xp: acquiring send EAGAIN\n"
  --expect "xp: acquire 10.8.0.1 True\n" --expect "xp: pending send EAGAIN\n"
  --expect "xp: larval drop send EAGAIN\n" --expect "xp: short acquire send EAGAIN\n"
  --expect "xp: short larval states 1 0\n"
  --expect "xp: lo sa ok\n" --expect "xp: lo policy 0 ok\n" --expect "xp: lo policy 1 ok\n"
  --expect "xp: lo received [b'hello', b'hello']\n"
  --expect "xp: lo wire [('0x500', 1, 17), ('0x500', 2, 17)]\n"
  --expect "xp: lo sa packets 4 replays 0\n"
  --expect "xp: inbound replayed []\n" --expect "xp: inbound unknown spi []\n"
  --expect "xp: inbound short header []\n" --expect "xp: inbound zero seq []\n"
  --expect "xp: inbound plain []\n" --expect "xp: inbound fresh [b'fresh']\n"
  --expect "xp: lo sa packets 5 replays 1\n"
  --expect "xp: inbound exempt [b'exempt']\n" --expect "xp: inbound checked again []\n"
  --expect "xp: esp sa 0x600 ok\n" --expect "xp: esp sa 0x601 ok\n" --expect "xp: esp sa 0x602 ok\n"
  --expect "xp: encap option 2 1\n" --expect "xp: encap option 4 ENOPROTOOPT\n"
  --expect "xp: encap keep-alive: socket [] inner []\n"
  --expect "xp: encap ike: socket [b'\\x00\\x00\\x00\\x00ike'] inner []\n"
  --expect "xp: encap esp in udp: socket [] inner [b'esp in udp']\n"
  --expect "xp: encap marker esp: socket [] inner [b'marker esp']\n"
  --expect "xp: encap marker ike: socket [b'ike'] inner []\n"
  --expect "xp: encap state without encap: socket [] inner []\n"
  --expect "xp: encap unknown spi: socket [] inner []\n"
  --expect "xp: encap plain esp to encap state: socket [] inner []\n"
  --expect "xp: encap plain esp: socket [] inner [b'plain esp']\n"
  --expect "xp: encap out sa 0x603 ok policy ok\n" --expect "xp: encap out sa 0x604 ok policy ok\n"
  --expect "xp: encap out received [b'out 7202', b'out 7202'] [b'out 7203'] [] []\n"
  --expect "xp: encap out wire [(4500, 4500, True, 0, True, '0x603', 1), (4500, 4500, True, 0, True, '0x603', 2), (4501, 4501, True, 0, True, '0x604', 1)]\n"
  --expect "xp: migrate setup ok ok\n" --expect "xp: migrate no entries EINVAL\n"
  --expect "xp: migrate seven entries EINVAL\n" --expect "xp: migrate unchanged EINVAL\n"
  --expect "xp: migrate repeated EINVAL\n" --expect "xp: migrate no policy ENOENT\n"
  --expect "xp: migrate no template ENODATA\n" --expect "xp: migrate moved ok\n"
  --expect "xp: migrate event ['10.20.0.3']\n" --expect "xp: migrated states ['ESRCH', 'ok']\n"
  --expect "xp: in block tcp listener timeout segments True resets 0\n"
  --expect "xp: in required tcp listener timeout segments True resets 0\n"
  --expect "xp: in none tcp listener connected segments True resets 0\n"
  --expect "xp: in block tcp closed port timeout segments True resets 0\n"
  --expect "xp: in required tcp closed port timeout segments True resets 0\n"
  --expect "xp: in none tcp closed port ECONNREFUSED segments True resets 1\n"
  --expect "xp: in block icmp echo types [] received True icmp 0\n"
  --expect "xp: in required icmp echo types [] received True icmp 0\n"
  --expect "xp: in none icmp echo types [0, 8] received True icmp 2\n"
  --expect "xp: bundle mtu send 16408 EMSGSIZE\n" --expect "xp: bundle mtu send 16396 ok\n"
  --expect "xp: done\n"
  --expect "xf: larval 1\n"
  --expect "xf: done\n"
  --reject "Traceback" --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion")

# The databases from inside: policy precedence, replacement and lookup by
# index and selector; state identities, SPI allocation, the replay window
# and packet lifetimes; bundle MTUs and the flush of stale bundles
# (tests/selftest/xfrm_db.cpp); tunnel and BEET migration
# (tests/selftest/xfrm_migrate.cpp); the policy a socket keeps for its
# last flows giving way to new policies (tests/selftest/xfrm_sock_flow.cpp);
# received datagrams checked against their policy and security path
# (tests/selftest/xfrm_input_check.cpp);
# filters seeing and re-routing transformed datagrams
# (tests/selftest/ipv4_nf_xfrm.cpp); re-routing a queued datagram whose header
# a filter changed, and the filters' checksum check (tests/selftest/ipv4_nf.cpp);
# unit 6 absent from an environment and host policies stopping its
# traffic (tests/selftest/xfrm_env.cpp).
boot_test(xfrm_db_selftest
  --append "${EARLY} selftest=xfrm_policy_db,xfrm_state_db,xfrm_bundles,xfrm_migrate,xfrm_sock_flow,xfrm_input_check,ipv4_netfilter,ipv4_nf_xfrm,xfrm_env"
  --until-panic --timeout 90 --selftest xfrm_policy_db --selftest xfrm_state_db --selftest xfrm_bundles --selftest xfrm_migrate
  --selftest xfrm_sock_flow --selftest xfrm_input_check
  --selftest ipv4_netfilter --selftest ipv4_nf_xfrm --selftest xfrm_env
  --reject "kernel BUG at" --reject "WARNING: at" --reject "assertion"
  --expect "${STOP}")

# The test types over the NE2000 card, the host script at the far end
# (ipv4_host.py xfrm): it checks the guest's AH framing and ESP in UDP
# on the wire (SPIs, rising sequence numbers, port 4500, no UDP sum) and
# sends framed datagrams back, of which the replayed, unknown-SPI, short,
# sequence-0 and untransformed ones must not arrive.
debian_initrd(xfrm_card PROGRAMS /bin/kmod /bin/ip /usr/bin/python3.11 TREES /usr/lib/python3.11
  APPLETS sh mount echo
  ENTRIES ${IPV4_ENTRIES} "dir /tmp 0755 0 0" "nod /dev/urandom 0444 0 0 c 1 9" "file /lib/xfrmtest.ko 0644 0 0 ${TMOD}/xfrmtest.ko"
    "file /xfrm_card.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/xfrm_card.py"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/xfrm_card.sh"
  DEPENDS ${MODTREE_DEP} ${PRELOAD} ${TMOD}/xfrmtest.ko)
add_test(NAME boot.xfrm_card COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_host.py xfrm
  --kernel ${ORVANE_IMAGE} --append "${EARLY} console=ttyS0" --initrd ${IRD}/xfrm_card.cpio.gz
  --until-panic --timeout 150
  --expect "xc: configured\n" --expect "xc: esp state 0\n" --expect "xc: sent\n" --expect "xc: received [b'in 1', b'in 2']\n"
  --expect "xc: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
set_tests_properties(boot.xfrm_card PROPERTIES TIMEOUT 220 LABELS boot)
