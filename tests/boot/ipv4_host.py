#!/usr/bin/env python3
"""The host side of the IPv4 boot tests: runs scripts/boottest.py with an
NE2000 card on a QEMU network and plays the peer while the guest runs.

  ipv4_host.py user BOOTTEST_ARGS...
      -netdev user with a forwarded UDP port; a datagram goes to it every
      half second, so QEMU looks the guest up by ARP and delivers it.
  ipv4_host.py udp BOOTTEST_ARGS...
      -netdev user again: a UDP echo server on the host's loopback (its
      port goes on the guest's command line as udpecho=PORT, the guest
      reaches it as 10.0.2.2) and a datagram every half second to a port
      forwarded to the guest's 9000.
  ipv4_host.py frames BOOTTEST_ARGS...
      -netdev socket,udp: this script is the other end of the wire and
      plays a table of crafted frames at the guest (10.0.2.15), checking
      each answer or silence; "peer:" lines report them.
  ipv4_host.py netpoll BOOTTEST_ARGS...
      -netdev socket,udp again, for the guest's netpoll client at
      10.0.2.15:6665 sending to 10.0.2.1:6666: its datagram is checked,
      its ARP answer for 10.0.2.15 awaited, and a datagram sent to its
      port.
  ipv4_host.py forward BOOTTEST_ARGS...
      two cards on two socket networks, the script at both far ends
      (10.0.2.1 and 10.0.3.1) with the guest forwarding between them.
  ipv4_host.py mcast BOOTTEST_ARGS...
      the same wire: the script is a multicast router and a second group
      member, checking the guest's IGMP reports and leave.
  ipv4_host.py synflood BOOTTEST_ARGS...
      a card on -netdev user with a forwarded port to the guest's httpd
      (10.0.2.15:80) and a second on a socket network whose far end
      (10.0.3.1) floods that port with SYNs: each is answered, those past
      the full SYN table with cookies; meanwhile a real client (QEMU's
      own TCP stack, through the forwarded port) still gets its page, and
      one cookie returned by the script opens a connection that serves a
      request.
  ipv4_host.py xfrm BOOTTEST_ARGS...
      -netdev socket,udp: the guest's datagrams to the script leave
      framed by the test transform types (AH framing, ESP in UDP to port
      4500) and are checked; framed datagrams go back, with a replay, an
      unknown SPI, a short header, sequence 0 and an untransformed one
      among them.
  ipv4_host.py mroute BOOTTEST_ARGS...
      the two cards again, the guest routing group traffic between them
      with python3 as its routing daemon; the script sends the traffic
      and PIM registers and names the daemon's phases.

The exit status is boottest's, or 1 when the peer's own checks failed.
"""
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

HERE = __file__.rsplit('/', 1)[0]
MACS = ['52:54:00:12:34:56', '52:54:00:12:34:57']
MAC = MACS[0]


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def card(netdev, n=0):
    return ['--qemu-arg=-netdev', '--qemu-arg=' + netdev, '--qemu-arg=-device',
            '--qemu-arg=ne2k_isa,iobase=%#x,irq=%d,netdev=n%d,mac=%s' % (0x300 + 0x20 * n, 9 + n, n, MACS[n])]


def run_user(args):
    port = free_udp_port()
    proc = subprocess.Popen([sys.executable, HERE + '/../../scripts/boottest.py'] + args +
                            card('user,id=n0,hostfwd=udp:127.0.0.1:%d-10.0.2.15:9' % port))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while proc.poll() is None:
        try:
            s.sendto(b'ipv4 boot test', ('127.0.0.1', port))
        except OSError:
            pass
        time.sleep(0.5)
    return proc.returncode


def run_udp(args):
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(('127.0.0.1', 0))
    echo.settimeout(0.2)
    fwd = free_udp_port()
    args = list(args)
    i = args.index('--append')
    args[i + 1] += ' udpecho=%d' % echo.getsockname()[1]
    proc = subprocess.Popen([sys.executable, HERE + '/../../scripts/boottest.py'] + args +
                            card('user,id=n0,hostfwd=udp:127.0.0.1:%d-10.0.2.15:9000' % fwd))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    last = 0.0
    while proc.poll() is None:
        try:
            data, peer = echo.recvfrom(2048)
            echo.sendto(b'echo ' + data, peer)
        except OSError:
            pass
        if time.time() - last > 0.5:
            last = time.time()
            try:
                out.sendto(b'hello from host\n', ('127.0.0.1', fwd))
            except OSError:
                pass
    return proc.returncode


GUEST_IP, PEER_IP, MARK_IP = '10.0.2.15', '10.0.2.1', '10.0.2.99'
PEER_MAC = bytes.fromhex('525400aabb01')
GUEST_MAC = bytes.fromhex(MAC.replace(':', ''))
BCAST = b'\xff' * 6


def csum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def ip(a):
    return socket.inet_aton(a)


def eth(dst, proto, payload, src=PEER_MAC):
    return dst + src + struct.pack('!H', proto) + payload


def arp(op, sip, tip, tha=b'\0' * 6, sha=PEER_MAC):
    return struct.pack('!HHBBH', 1, 0x800, 6, 4, op) + sha + ip(sip) + tha + ip(tip)


def iphdr(proto, payload_len, ident, frag=0, dst=GUEST_IP, opts=b'', ihl=None, version=4, tot=None, bad=False,
          src=PEER_IP, ttl=64):
    hl = ihl if ihl is not None else 5 + len(opts) // 4
    tl = tot if tot is not None else 20 + len(opts) + payload_len
    h = struct.pack('!BBHHHBBH4s4s', version << 4 | hl, 0, tl, ident, frag, ttl, proto, 0, ip(src), ip(dst)) + opts
    c = csum(h) ^ (0x5555 if bad else 0)
    return h[:10] + struct.pack('!H', c) + h[12:]


def icmp(typ, code, rest, data, bad=False):
    h = struct.pack('!BBH', typ, code, 0) + rest + data
    c = csum(h) ^ (0x5555 if bad else 0)
    return h[:2] + struct.pack('!H', c) + h[4:]


def echo(ident, seq, data, bad=False):
    return icmp(8, 0, struct.pack('!HH', ident, seq), data, bad)


class Wire:
    def __init__(self, local, remote, mac=PEER_MAC, addrs=(PEER_IP,)):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(('127.0.0.1', local))
        self.port, self.remote = local, ('127.0.0.1', remote)
        self.fails = 0
        self.mac, self.addrs = mac, addrs

    def send(self, frame):
        self.s.sendto(frame, self.remote)

    def recv(self, timeout):
        """The next IPv4 or ARP frame for us, or None."""
        end = time.time() + timeout
        while time.time() < end:
            self.s.settimeout(max(0.01, end - time.time()))
            try:
                f = self.s.recv(65536)
            except socket.timeout:
                return None
            if f[0:6] in (self.mac, BCAST) and f[12:14] in (b'\x08\x00', b'\x08\x06'):
                if f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x01':
                    # The guest asking for one of ours: answer and go on.
                    asked = socket.inet_ntoa(f[38:42])
                    if asked in self.addrs:
                        self.send(eth(f[6:12], 0x806, arp(2, asked, socket.inet_ntoa(f[28:32]), f[22:28], self.mac),
                                      self.mac))
                    continue
                return f
        return None

    def ip_packets(self, timeout, count=1):
        """IPv4 packets (header, payload) for us, reassembled when fragmented."""
        pieces, got = {}, []
        end = time.time() + timeout
        while time.time() < end and len(got) < count:
            f = self.recv(end - time.time())
            if f is None:
                break
            if f[12:14] != b'\x08\x00':
                continue
            p = f[14:]
            hl = (p[0] & 15) * 4
            tl = struct.unpack('!H', p[2:4])[0]
            ident, frag = struct.unpack('!HH', p[4:8])
            body = p[hl:tl]
            if frag & 0x3fff == 0:
                got.append((p[:hl], body))
                continue
            q = pieces.setdefault(ident, {})
            q[(frag & 0x1fff) * 8] = (body, frag & 0x2000)
            # Complete when the pieces run from 0 to one without MF.
            off, data = 0, b''
            while off in q:
                b, more = q[off]
                data += b
                off += len(b)
                if not more:
                    got.append((p[:hl], data))
                    self.sizes = sorted(len(v[0]) for v in q.values())[::-1]
                    del pieces[ident]
                    break
        return got

    def check(self, name, ok):
        print('peer: %s %s' % (name, 'ok' if ok else 'FAILED'), flush=True)
        if not ok:
            self.fails += 1


def echo_reply_ok(pkts, ident, seq, data):
    if len(pkts) != 1:
        return False
    h, b = pkts[0]
    return (socket.inet_ntoa(h[12:16]) == GUEST_IP and h[9] == 1 and csum(h) == 0 and csum(b) == 0 and
            b[0] == 0 and b[4:8] == struct.pack('!HH', ident, seq) and b[8:] == data)


def ping(w, ident, seq, data, frags=None, order=1):
    icm = echo(ident, seq, data)
    if not frags:
        w.send(eth(GUEST_MAC, 0x800, iphdr(1, len(icm), ident) + icm))
    else:
        parts, off = [], 0
        while off < len(icm):
            n = min(frags, len(icm) - off)
            more = 0x2000 if off + n < len(icm) else 0
            parts.append(eth(GUEST_MAC, 0x800, iphdr(1, n, ident, more | off // 8) + icm[off:off + n]))
            off += n
        for f in parts[::order]:
            w.send(f)
    return w.ip_packets(3)


def play(w):
    # The guest answers ARP once it is configured.
    reply = None
    for _ in range(120):
        w.send(eth(BCAST, 0x806, arp(1, PEER_IP, GUEST_IP)))
        f = w.recv(0.5)
        if f is not None and f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x02':
            reply = f
            break
    w.check('arp reply', reply is not None and reply[22:28] == GUEST_MAC and reply[28:32] == ip(GUEST_IP) and
            reply[32:38] == PEER_MAC and reply[38:42] == ip(PEER_IP))
    if reply is None:
        return
    data = bytes(range(56))
    w.check('echo', echo_reply_ok(ping(w, 0x100, 1, data), 0x100, 1, data))
    big = bytes(i & 0xff for i in range(3000))
    w.sizes = []
    w.check('fragmented echo', echo_reply_ok(ping(w, 0x101, 2, big, frags=1480), 0x101, 2, big))
    w.check('reply fragments 1480 1480 48', w.sizes == [1480, 1480, 48])
    w.check('fragments in reverse order', echo_reply_ok(ping(w, 0x102, 3, big, frags=800, order=-1), 0x102, 3, big))
    # Bad packets get no answer: each is followed by a good echo whose
    # reply must be the next thing the guest sends.
    icm = echo(0x200, 1, data)
    bad = [
        ('bad header checksum', iphdr(1, len(icm), 0x200, bad=True) + icm),
        ('version 5', iphdr(1, len(icm), 0x201, version=5) + icm),
        ('header length 4', iphdr(1, len(icm), 0x202, ihl=4) + icm),
        ('length past the data', iphdr(1, len(icm), 0x203, tot=20 + len(icm) + 40) + icm),
        ('bad icmp checksum', iphdr(1, len(icm), 0x204) + echo(0x200, 1, data, bad=True)),
        ('truncated icmp', iphdr(1, 4, 0x205) + icm[:4]),
        ('broadcast echo', iphdr(1, len(icm), 0x206, dst='10.0.2.255') + icm),
    ]
    for i, (name, pkt) in enumerate(bad):
        dst = BCAST if 'broadcast' in name else GUEST_MAC
        w.send(eth(dst, 0x800, pkt))
        seq = 10 + i
        w.check('silence: ' + name, echo_reply_ok(ping(w, 0x300, seq, data), 0x300, seq, data))
    # Options of length 0 and 1: a parameter problem pointing at them.
    for name, opt, ptr in (('option length 0', b'\x07\x00\x00\x00', 21), ('option length 1', b'\x07\x01\x00\x00', 21)):
        w.send(eth(GUEST_MAC, 0x800, iphdr(1, len(icm), 0x210, opts=opt) + icm))
        pk = w.ip_packets(3)
        w.check(name, len(pk) == 1 and pk[0][1][0] == 12 and pk[0][1][4] in (ptr - 1, ptr) and
                csum(pk[0][1]) == 0)
    # An echo request recording its route: the guest records itself on
    # arrival, and its reply carries the option on with the guest's
    # address recorded again as the reply leaves, and a checksum that
    # covers the grown header.
    rr = b'\x07\x0f\x04' + b'\0' * 12 + b'\x01'
    w.send(eth(GUEST_MAC, 0x800, iphdr(1, len(icm), 0x211, opts=rr) + icm))
    pk = w.ip_packets(3)
    g = ip(GUEST_IP)
    w.check('echo recording its route', len(pk) == 1 and len(pk[0][0]) == 36 and csum(pk[0][0]) == 0 and
            pk[0][0][20:36] == b'\x07\x0f\x0c' + g + g + b'\0' * 4 + b'\0' and pk[0][1][0] == 0)
    # A protocol nobody takes and a UDP port nobody has bound: protocol
    # and port unreachable, quoting the header; UDP the guest must drop
    # (bad checksum, length under 8 or past the packet): silence.
    def udp(dport, length=12, check=0, data=b'abcd'):
        return struct.pack('!HHHH', 1234, dport, length, check) + data
    unreach = [('protocol unreachable', 99, b'abcd', 2), ('port unreachable', 17, udp(9), 3)]
    for name, proto, payload, code in unreach:
        sent = iphdr(proto, len(payload), 0x220) + payload
        w.send(eth(GUEST_MAC, 0x800, sent))
        pk = w.ip_packets(3)
        w.check(name, len(pk) == 1 and pk[0][1][0:2] == bytes([3, code]) and
                pk[0][1][8:8 + 20] == sent[:20] and csum(pk[0][1]) == 0)
    dropped = [('udp bad checksum', udp(9, check=0x1234)), ('udp length 7', udp(9, length=7)),
               ('udp length past the packet', udp(9, length=40))]
    for i, (name, payload) in enumerate(dropped):
        w.send(eth(GUEST_MAC, 0x800, iphdr(17, len(payload), 0x230 + i) + payload))
        seq = 40 + i
        w.check('silence: ' + name, echo_reply_ok(ping(w, 0x300, seq, data), 0x300, seq, data))
    # An error about a datagram the guest sent to the broadcast address:
    # the guest logs it as bogus (its console shows it) and drops it.
    quoted = iphdr(17, 8, 0x777, dst='10.0.2.255')
    quoted = quoted[:12] + ip(GUEST_IP) + quoted[16:]
    quoted = quoted[:10] + struct.pack('!H', csum(quoted[:10] + b'\0\0' + quoted[12:])) + quoted[12:]
    bogus = icmp(3, 3, b'\0' * 4, quoted + struct.pack('!HHHH', 1234, 9, 8, 0))
    w.send(eth(GUEST_MAC, 0x800, iphdr(1, len(bogus), 0x240) + bogus))
    # Path-MTU feedback: "fragmentation needed, MTU 1000" about the
    # guest's reply makes the next big reply leave in 976-byte pieces.
    inner = iphdr(1, 3008, 0x999)  # any header of the guest's to us
    inner = inner[:12] + ip(GUEST_IP) + ip(PEER_IP)
    inner = inner[:10] + struct.pack('!H', csum(inner[:10] + b'\0\0' + inner[12:])) + inner[12:]
    fn = icmp(3, 4, struct.pack('!HH', 0, 1000), inner + b'\0' * 8)
    w.send(eth(GUEST_MAC, 0x800, iphdr(1, len(fn), 0x230) + fn))
    time.sleep(0.2)
    w.sizes = []
    w.check('echo after frag needed', echo_reply_ok(ping(w, 0x103, 4, big, frags=1480), 0x103, 4, big))
    w.check('reply fragments 976 976 976 80', w.sizes == [976, 976, 976, 80])
    # A martian source while log_martians is off: dropped without a word.
    w.send(eth(GUEST_MAC, 0x800, iphdr(1, len(icm), 0x250, src='127.0.0.7') + icm))
    w.check('silence: martian source', echo_reply_ok(ping(w, 0x300, 50, data), 0x300, 50, data))
    # An ARP request from another address, which the guest learns; it ends
    # the guest's wait, and the guest turns log_martians on for eth0 and
    # pings us to say so.
    w.send(eth(BCAST, 0x806, arp(1, MARK_IP, GUEST_IP)))
    req, end = None, time.time() + 60
    while req is None and time.time() < end:
        for h, b in w.ip_packets(end - time.time()):
            if h[9] == 1 and b[0] == 8:
                req = (h, b)
    w.check('ping from the guest', req is not None)
    if req is None:
        return
    reply = icmp(0, 0, req[1][4:8], req[1][8:])
    w.send(eth(GUEST_MAC, 0x800, iphdr(1, len(reply), 0x260) + reply))
    # Now each is logged (the console must show it) and dropped: a
    # martian source, a martian destination and a source route, which
    # "all" refuses.
    lsrr = b'\x83\x07\x04' + ip(PEER_IP) + b'\x01'
    for i, pkt in enumerate((iphdr(1, len(icm), 0x261, src='127.0.0.8') + icm,
                             iphdr(1, len(icm), 0x262, dst='127.0.0.9') + icm,
                             iphdr(1, len(icm), 0x263, opts=lsrr) + icm)):
        w.send(eth(GUEST_MAC, 0x800, pkt))
        seq = 60 + i
        w.check('silence: logged martian %d' % i, echo_reply_ok(ping(w, 0x300, seq, data), 0x300, seq, data))


GROUP = '239.1.2.3'


def group_mac(group):
    return b'\x01\x00\x5e' + bytes([ip(group)[1] & 0x7f]) + ip(group)[2:]


def igmp_from_guest(w, timeout, want):
    """The first IGMP packet of the guest's for which want(frame, header,
    message) holds, or None when none comes in time."""
    end = time.time() + timeout
    while time.time() < end:
        w.s.settimeout(max(0.01, end - time.time()))
        try:
            f = w.s.recv(65536)
        except socket.timeout:
            return None
        p = f[14:]
        if f[12:14] != b'\x08\x00' or f[6:12] != GUEST_MAC or p[9] != 2:
            continue
        hl = (p[0] & 15) * 4
        h, m = p[:hl], p[hl:struct.unpack('!H', p[2:4])[0]]
        if want(f, h, m):
            return f, h, m
    return None


def v3_records(m):
    n, off, out = struct.unpack('!H', m[6:8])[0], 8, []
    for _ in range(n):
        t, aux, ns = struct.unpack('!BBH', m[off:off + 4])
        srcs = [socket.inet_ntoa(m[off + 8 + 4 * i:off + 12 + 4 * i]) for i in range(ns)]
        out.append((t, socket.inet_ntoa(m[off + 4:off + 8]), srcs))
        off += 8 + 4 * ns + 4 * aux
    return out


def igmp_sent_right(f, h, m, dst):
    """An IGMP packet as the host sends them: TTL 1, TOS 0xC0, router alert,
    don't fragment, both checksums right, to dst's link address."""
    return (h[0] == 0x46 and h[1] == 0xc0 and h[8] == 1 and h[6] & 0x40 and h[20:24] == b'\x94\x04\x00\x00' and
            socket.inet_ntoa(h[12:16]) == GUEST_IP and socket.inet_ntoa(h[16:20]) == dst and
            f[0:6] == group_mac(dst) and csum(h) == 0 and csum(m) == 0)


def igmp_msg(typ, code, group, extra=b'', bad=False):
    m = struct.pack('!BBH4s', typ, code, 0, ip(group)) + extra
    c = csum(m) ^ (0x5555 if bad else 0)
    return m[:2] + struct.pack('!H', c) + m[4:]


def to_group(w, group, data, src, ident):
    u = struct.pack('!HHHH', 4000, 5000, 8 + len(data), 0) + data
    w.send(eth(group_mac(group), 0x800, iphdr(17, len(u), ident, dst=group, src=src, ttl=1) + u))


def igmp_to(w, dst, msg, ident, src=PEER_IP):
    w.send(eth(group_mac(dst), 0x800, iphdr(2, len(msg), ident, dst=dst, src=src, ttl=1) + msg))


def play_mcast(w):
    def v3_with(record):
        def want(f, h, m):
            return m[:1] == b'\x22' and record in v3_records(m) and igmp_sent_right(f, h, m, '224.0.0.22')
        return want

    def v2_of(typ, dst):
        def want(f, h, m):
            return m[0] == typ and m[1] == 0 and m[4:8] == ip(GROUP) and len(m) == 8 and igmp_sent_right(f, h, m, dst)
        return want

    # The join: a version-3 change to exclude mode with no sources.
    w.check('v3 join report', igmp_from_guest(w, 120, v3_with((4, GROUP, []))) is not None)
    to_group(w, '239.9.9.9', b'not-joined', PEER_IP, 0x400)
    to_group(w, GROUP, b'to-group', PEER_IP, 0x401)
    # Blocking a source is reported as a block record naming it.
    w.check('v3 block report', igmp_from_guest(w, 20, v3_with((6, GROUP, [PEER_IP]))) is not None)
    to_group(w, GROUP, b'from-blocked', PEER_IP, 0x402)
    to_group(w, GROUP, b'from-other', '10.0.2.7', 0x403)
    # A version-2 router: another member's report answers its query.
    igmp_to(w, '224.0.0.1', igmp_msg(0x11, 50, '0.0.0.0'), 0x410)
    igmp_to(w, GROUP, igmp_msg(0x16, 0, GROUP), 0x411, src='10.0.2.7')
    w.check('report suppressed', igmp_from_guest(w, 6, v2_of(0x16, GROUP)) is None)
    igmp_to(w, '224.0.0.1', igmp_msg(0x11, 20, '0.0.0.0'), 0x412)
    w.check('v2 report', igmp_from_guest(w, 4, v2_of(0x16, GROUP)) is not None)
    # A version-1 query with a bad checksum, and a truncated one: the
    # device stays in version 2 (the guest shows it).
    igmp_to(w, '224.0.0.1', igmp_msg(0x11, 0, '0.0.0.0', bad=True), 0x413)
    igmp_to(w, '224.0.0.1', igmp_msg(0x11, 0, '0.0.0.0')[:4], 0x414)
    time.sleep(0.5)
    u = struct.pack('!HHHH', 4000, 5000, 13, 0) + b'leave'
    w.send(eth(GUEST_MAC, 0x800, iphdr(17, len(u), 0x420) + u))
    # Leaving as the last reporter in version 2: a leave to all routers.
    w.check('v2 leave', igmp_from_guest(w, 20, v2_of(0x17, '224.0.0.2')) is not None)


PEER_B_MAC, PEER_B_IP, GUEST_B_IP = bytes.fromhex('525400aabb02'), '10.0.3.1', '10.0.3.15'
GUEST_B_MAC = bytes.fromhex(MACS[1].replace(':', ''))


def play_forward(wa, wb):
    for w, peer, guest, mac in ((wa, PEER_IP, GUEST_IP, PEER_MAC), (wb, PEER_B_IP, GUEST_B_IP, PEER_B_MAC)):
        reply = None
        for _ in range(120):
            w.send(eth(BCAST, 0x806, arp(1, peer, guest, sha=mac), mac))
            f = w.recv(0.5)
            if f is not None and f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x02':
                reply = f
                break
        w.check('arp reply from ' + guest, reply is not None)
        if reply is None:
            return
    data = bytes(range(56))

    def through(ident, size=56, ttl=64, df=False, dst=PEER_B_IP):
        icm = echo(ident, 1, bytes(i & 0xff for i in range(size)))
        wa.send(eth(GUEST_MAC, 0x800, iphdr(1, len(icm), ident, frag=0x4000 if df else 0, dst=dst, ttl=ttl) + icm))
        return icm

    def icmp_back(typ, code):
        pk = wa.ip_packets(3)
        ok = (len(pk) == 1 and pk[0][0][9] == 1 and socket.inet_ntoa(pk[0][0][12:16]) == GUEST_IP and
              pk[0][1][0:2] == bytes([typ, code]) and csum(pk[0][1]) == 0)
        return pk[0][1] if ok else None

    # Through: one hop less, the header sum mended, the rest as sent.
    icm = through(0x500)
    pk = wb.ip_packets(3)
    wb.check('forwarded with TTL 63', len(pk) == 1 and pk[0][0][8] == 63 and csum(pk[0][0]) == 0 and
             socket.inet_ntoa(pk[0][0][12:16]) == PEER_IP and pk[0][1] == icm)
    # And back the other way.
    rep = icmp(0, 0, struct.pack('!HH', 0x500, 1), data)
    h = iphdr(1, len(rep), 0x501, dst=PEER_IP)
    h = h[:12] + ip(PEER_B_IP) + h[16:]
    h = h[:10] + struct.pack('!H', csum(h[:10] + b'\0\0' + h[12:])) + h[12:]
    wb.send(eth(GUEST_B_MAC, 0x800, h + rep, PEER_B_MAC))
    pk = wa.ip_packets(3)
    wa.check('forwarded back', len(pk) == 1 and pk[0][0][8] == 63 and pk[0][1] == rep)
    # TTL 1: time exceeded quoting the header, nothing on the far side.
    through(0x502, ttl=1)
    te = icmp_back(11, 0)
    wa.check('ttl 1: time exceeded', te is not None and struct.unpack('!H', te[8 + 4:8 + 6])[0] == 0x502)
    wb.check('ttl 1: not forwarded', wb.ip_packets(1) == [])
    # The far side's MTU is 1000: DF gets fragmentation needed with it,
    # without DF the packet leaves in pieces.
    through(0x503, size=1200, df=True)
    fn = icmp_back(3, 4)
    wa.check('df: fragmentation needed, mtu 1000', fn is not None and struct.unpack('!H', fn[6:8])[0] == 1000)
    icm = through(0x504, size=1200)
    wb.sizes = []
    pk = wb.ip_packets(3)
    wb.check('fragmented on the way', len(pk) == 1 and pk[0][1] == icm and wb.sizes == [976, 232])
    # A next hop on the link it came from: forwarded, and a redirect.
    through(0x505, dst='10.0.2.77')
    got = []
    end = time.time() + 3
    while time.time() < end and len(got) < 2:
        f = wa.recv(end - time.time())
        if f is not None and f[12:14] == b'\x08\x00':
            got.append(f)
    redirect = [f for f in got if f[0:6] == PEER_MAC and f[14 + 9] == 1 and f[34] == 5]
    fwd = [f for f in got if f[0:6] == PEER_MAC and f[14 + 9] == 1 and f[34] == 8]
    wa.check('redirect to 10.0.2.77', len(redirect) == 1 and redirect[0][35] == 1 and
             socket.inet_ntoa(redirect[0][38:42]) == '10.0.2.77')
    wa.check('redirected packet forwarded', len(fwd) == 1 and fwd[0][14 + 8] == 63)
    # A strict source route through the guest: a listed hop on the far
    # link goes on, one behind a gateway there fails the route.
    for ident, hop in ((0x508, PEER_B_IP), (0x509, '10.0.9.5')):
        ssrr = b'\x89\x07\x04' + ip(hop) + b'\x01'
        icm = echo(ident, 1, data)
        wa.send(eth(GUEST_MAC, 0x800, iphdr(1, len(icm), ident, dst=GUEST_IP, opts=ssrr) + icm))
    pk = wb.ip_packets(3)
    wb.check('strict route to a neighbour forwarded', len(pk) == 1 and pk[0][0][8] == 63 and
             socket.inet_ntoa(pk[0][0][16:20]) == PEER_B_IP and pk[0][1][4:6] == b'\x05\x08')
    sr = icmp_back(3, 5)
    wa.check('strict route behind a gateway: source route failed',
             sr is not None and struct.unpack('!H', sr[8 + 4:8 + 6])[0] == 0x509)
    wb.check('strict route behind a gateway not forwarded', wb.ip_packets(1) == [])
    # The guest's policies stop these two on the way (not even an ARP
    # request for them leaves); the packets above went through with the
    # policies in place.
    for ident, dst in ((0x506, '10.0.3.9'), (0x507, '10.0.3.8')):
        through(ident, dst=dst)
        # Straight off the wire: recv would answer and hide ARP requests.
        seen, end = [], time.time() + 2
        while time.time() < end:
            wb.s.settimeout(max(0.01, end - time.time()))
            try:
                seen.append(wb.s.recv(65536))
            except socket.timeout:
                break
        wb.check('policy stops the way to ' + dst, not any(ip(dst) in f for f in seen))
    wa.send(eth(BCAST, 0x806, arp(1, MARK_IP, GUEST_IP)))


def udp_frame(dst, data, ident, src=PEER_IP, ttl=64, dmac=GUEST_MAC, smac=PEER_MAC, sport=7000, dport=7001):
    u = struct.pack('!HHHH', sport, dport, 8 + len(data), 0) + data
    return eth(dmac, 0x800, iphdr(17, len(u), ident, dst=dst, src=src, ttl=ttl) + u, smac)


def to_group_ttl(w, group, ident, ttl, src=PEER_IP):
    w.send(udp_frame(group, b'mroute-%05d' % ident, ident, src=src, ttl=ttl, dmac=group_mac(group), smac=w.mac))


def group_frames(w, group, timeout, count, guest_mac):
    """(ident, TTL, source) of the IPv4 packets the guest sends to group on
    w's link, with good header sums."""
    got, end = [], time.time() + timeout
    while time.time() < end and len(got) < count:
        w.s.settimeout(max(0.01, end - time.time()))
        try:
            f = w.s.recv(65536)
        except socket.timeout:
            break
        p = f[14:]
        if f[0:6] == group_mac(group) and f[6:12] == guest_mac and f[12:14] == b'\x08\x00' and p[16:20] == ip(group):
            got.append((struct.unpack('!H', p[4:6])[0], p[8], socket.inet_ntoa(p[12:16]), csum(p[:20]) == 0))
    return got


def word_from_guest(w, word, timeout):
    end = time.time() + timeout
    while time.time() < end:
        f = w.recv(end - time.time())
        if f is None:
            return False
        p = f[14:]
        if f[12:14] == b'\x08\x00' and p[9] == 17 and p[28:28 + len(word)] == word and \
                struct.unpack('!H', p[22:24])[0] == 7000:
            return True
    return False


def pim_register(inner, ident, flags=0, bad=False):
    h = struct.pack('!BBHI', 0x21, 0, 0, flags)
    c = csum(h) ^ (0x5555 if bad else 0)
    m = h[:2] + struct.pack('!H', c) + h[4:] + inner
    return eth(GUEST_MAC, 0x800, iphdr(103, len(m), ident) + m)


def pim_v1_register(inner, ident):
    m = struct.pack('!BBH4s', 0x14, 1, 0, b'\x10\0\0\0') + inner
    m = m[:2] + struct.pack('!H', csum(m)) + m[4:]
    return eth(GUEST_MAC, 0x800, iphdr(2, len(m), ident) + m)


def inner_packet(dst, ident):
    u = struct.pack('!HHHH', 4000, 5000, 12, 0) + b'pim!'
    return iphdr(17, len(u), ident, dst=dst, src='10.0.9.9', ttl=9) + u


def play_mroute(wa, wb):
    if not word_from_guest(wa, b'ready', 150):
        wa.check('daemon ready', False)
        return
    g1 = '239.1.1.1'

    def phase(name, timeout=30):
        time.sleep(0.3)
        wa.send(udp_frame(GUEST_IP, name.encode(), 0x6ff))
        wa.check('phase ' + name, word_from_guest(wa, name.encode(), timeout))

    # Five for a pair without an entry: four held and released with one
    # hop less, the fifth dropped.
    for i in range(5):
        to_group_ttl(wa, g1, 0x600 + i, 5)
    phase('p1')
    wb.check('held packets forwarded', group_frames(wb, g1, 3, 5, GUEST_B_MAC) ==
             [(0x600 + i, 4, PEER_IP, True) for i in range(4)])
    # vif 1's threshold is 2.
    to_group_ttl(wa, g1, 0x610, 2)
    to_group_ttl(wa, g1, 0x611, 3)
    phase('p2')
    wb.check('only ttl 3 beats threshold 2', group_frames(wb, g1, 2, 2, GUEST_B_MAC) == [(0x611, 2, PEER_IP, True)])
    # The pair from the wrong side: counted, asserted once, not forwarded.
    to_group_ttl(wb, g1, 0x620, 5)
    to_group_ttl(wb, g1, 0x621, 5)
    phase('p3')
    wa.check('wrong interface not forwarded', group_frames(wa, g1, 1, 1, GUEST_MAC) == [])
    for i in range(11):
        to_group_ttl(wa, '239.5.0.%d' % (i + 1), 0x630 + i, 5)
    phase('p4', 40)
    wa.send(pim_register(inner_packet('239.3.3.3', 0x640), 0x650))
    wa.send(pim_register(inner_packet('239.3.3.4', 0x641), 0x651, flags=0x40000000))
    wa.send(pim_register(inner_packet('10.0.3.1', 0x642), 0x652))
    wa.send(pim_register(inner_packet('239.3.3.6', 0x643), 0x653, bad=True))
    wa.send(pim_v1_register(inner_packet('239.3.3.5', 0x644), 0x654))
    phase('p5')
    wb.check('registered packet forwarded', group_frames(wb, '239.3.3.3', 3, 1, GUEST_B_MAC) ==
             [(0x640, 8, '10.0.9.9', True)])


def run_peer(args, wires, play):
    """Boots the guest with a socket-network card for each wire and plays
    their far ends, answering ARP on the first until the guest is done."""
    cards = []
    for n, w in enumerate(wires):
        cards += card('socket,id=n%d,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d' % (n, w.port, w.remote[1]), n)
    proc = subprocess.Popen([sys.executable, HERE + '/../../scripts/boottest.py'] + args + cards)
    try:
        play(*wires)
        while proc.poll() is None:
            wires[0].recv(0.5)
    finally:
        proc.wait()
    fails = sum(w.fails for w in wires)
    print('peer: %d failed' % fails)
    return proc.returncode or (1 if fails else 0)


def udp_ok(p, sport, dport, data):
    """An IPv4 UDP packet p (from 10.0.2.15 to us) with the ports, data and
    a checksum that verifies."""
    hl = (p[0] & 15) * 4
    if p[9] != 17 or p[12:16] != ip(GUEST_IP) or p[16:20] != ip(PEER_IP) or csum(p[:hl]) != 0:
        return False
    u = p[hl:struct.unpack('!H', p[2:4])[0]]
    s, d, ln = struct.unpack('!HHH', u[:6])
    pseudo = p[12:20] + struct.pack('!BBH', 0, 17, len(u))
    return (s, d, ln, u[8:]) == (sport, dport, len(u), data) and csum(pseudo + u) == 0


def play_netpoll(w):
    f = w.recv(60)
    w.check('netpoll datagram', f is not None and f[12:14] == b'\x08\x00' and f[6:12] == GUEST_MAC and
            udp_ok(f[14:], 6665, 6666, b'netpoll hello\n'))
    reply = None
    for _ in range(40):
        w.send(eth(BCAST, 0x806, arp(1, PEER_IP, GUEST_IP)))
        f = w.recv(0.5)
        if f is not None and f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x02':
            reply = f
            break
    w.check('netpoll arp reply', reply is not None and reply[22:28] == GUEST_MAC and reply[28:32] == ip(GUEST_IP))
    u = struct.pack('!HHHH', 6666, 6665, 12, 0) + b'ping'
    pseudo = ip(PEER_IP) + ip(GUEST_IP) + struct.pack('!BBH', 0, 17, len(u))
    u = u[:6] + struct.pack('!H', csum(pseudo + u)) + u[8:]
    for _ in range(6):
        w.send(eth(GUEST_MAC, 0x800, iphdr(17, len(u), 0x300) + u))
        time.sleep(0.5)


def play_xfrm(w):
    """The test transform types on the wire: the guest's AH-framed and
    ESP-in-UDP datagrams, then framed ones sent back, some of which its
    state must drop."""
    got = w.ip_packets(60, count=5)
    ah = [(h, b) for h, b in got if h[9] == 51]
    w.check('ah framing', [(b[0], b[1], struct.unpack('!II', b[4:12])) for h, b in ah] ==
            [(17, 1, (0x501, n)) for n in (1, 2, 3)])
    w.check('ah carries the datagram', [udp_payload(b[12:]) for h, b in ah] ==
            [(7001, b'out 7001 %d' % n) for n in (1, 2, 3)])
    esp = [(h, b) for h, b in got if h[9] == 17]
    w.check('esp in udp', len(esp) == 2 and all(
        (struct.unpack('!HHHH', b[:8]), struct.unpack('!II', b[8:16]), b[16]) == ((4500, 4500, len(b), 0), (0x503, n), 17)
        for n, (h, b) in zip((1, 2), esp)))
    w.check('esp carries the datagram', [udp_payload(b[20:]) for h, b in esp] ==
            [(7003, b'out 7003 %d' % n) for n in (1, 2)])

    def framed(spi, seq, data, cut=None):
        u = struct.pack('!HHHH', 7002, 7002, 8 + len(data), 0) + data
        f = struct.pack('!BBHII', 17, 1, 0, spi, seq) + u
        return f[:cut] if cut else f
    for ident, (proto, body) in enumerate([(51, framed(0x502, 1, b'in 1')), (51, framed(0x502, 1, b'replayed')),
                                           (51, framed(0x599, 2, b'unknown spi')), (51, framed(0x502, 3, b'', 8)),
                                           (51, framed(0x502, 0, b'sequence 0')),
                                           (17, struct.pack('!HHHH', 7002, 7002, 13, 0) + b'plain'),
                                           (51, framed(0x502, 2, b'in 2'))], 0x600):
        w.send(eth(GUEST_MAC, 0x800, iphdr(proto, len(body), ident) + body))
        time.sleep(0.2)


def udp_payload(u):
    """Destination port and data of a UDP datagram."""
    if len(u) < 8:
        return None
    return struct.unpack('!H', u[2:4])[0], u[8:struct.unpack('!H', u[4:6])[0]]


def tcp_seg(src, dst, sport, dport, seq, ack, flags, data=b'', opts=b''):
    hl = 20 + len(opts)
    h = struct.pack('!HHIIBBHHH', sport, dport, seq, ack, hl // 4 << 4, flags, 8192, 0, 0) + opts + data
    c = csum(ip(src) + ip(dst) + struct.pack('!BBH', 0, 6, len(h)) + h)
    return h[:16] + struct.pack('!H', c) + h[18:]


SYN, ACK, PSH = 0x02, 0x10, 0x08


def play_synflood(w, fwd):
    def send(sport, seq, ack, flags, data=b'', opts=b''):
        seg = tcp_seg(PEER_B_IP, GUEST_B_IP, sport, 80, seq, ack, flags, data, opts)
        w.send(eth(GUEST_B_MAC, 0x800, iphdr(6, len(seg), sport & 0xffff, dst=GUEST_B_IP, src=PEER_B_IP) + seg,
                   PEER_B_MAC))

    def segments(timeout, count=10000):
        """(source port, destination port, seq, ack, flags, data) from the guest's port 80."""
        out = []
        for h, body in w.ip_packets(timeout, count=count):
            if h[9] == 6 and len(body) >= 20:
                sp, dp, seq, ack, off, fl = struct.unpack('!HHIIBB', body[:14])
                if sp == 80:
                    out.append((dp, seq, ack, fl, body[(off >> 4) * 4:]))
        return out

    # The httpd listens once the forwarded port answers with a page.
    page = None
    for _ in range(120):
        try:
            page = urllib.request.urlopen('http://127.0.0.1:%d/index.html' % fwd, timeout=5).read()
            break
        except OSError:
            time.sleep(0.5)
    w.check('httpd answers before the flood', page == SYN_PAGE)
    if page != SYN_PAGE:
        return
    # The guest learns us from our request, so no answer waits for ARP.
    for _ in range(20):
        w.send(eth(BCAST, 0x806, arp(1, PEER_B_IP, GUEST_B_IP, sha=PEER_B_MAC), PEER_B_MAC))
        f = w.recv(0.5)
        if f is not None and f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x02':
            break
    mss = b'\x02\x04\x05\xb4'
    answers = {}
    ports = range(20000, 20200)
    # In batches of ten, each taken as soon as all ten are answered; a SYN
    # whose frame the card dropped on a busy host goes again after half a
    # second, as a real peer's would.
    for i in range(0, len(ports), 10):
        for _ in range(4):
            missing = [p for p in ports[i:i + 10] if p not in answers]
            if not missing:
                break
            for p in missing:
                send(p, p * 1000, 0, SYN, opts=mss)
            end = time.time() + 0.5
            while time.time() < end and any(p not in answers for p in missing):
                for dp, seq, ack, fl, _ in segments(end - time.time(), 1):
                    if fl & (SYN | ACK) == SYN | ACK and ack == dp * 1000 + 1:
                        answers[dp] = seq
    w.check('%d of %d SYNs answered' % (len(answers), len(ports)), len(answers) == len(ports))
    # The real client while the table is full of the flood's requests.
    try:
        page = urllib.request.urlopen('http://127.0.0.1:%d/index.html' % fwd, timeout=20).read()
    except OSError as e:
        page = str(e).encode()
    w.check('real client served during the flood', page == SYN_PAGE)
    # The last SYNs were answered with cookies (the table holds 16):
    # returning one opens a connection that serves a request.
    last = max(answers, default=0)
    if last < ports[0] + 32:
        w.check('cookie to return', False)
        return
    isn, cookie = last * 1000 + 1, answers[last]
    send(last, isn, cookie + 1, ACK)
    req = b'GET /index.html HTTP/1.0\r\n\r\n'
    send(last, isn, cookie + 1, ACK | PSH, req)
    reply = b''
    end = time.time() + 20
    while time.time() < end and SYN_PAGE not in reply:
        for dp, seq, ack, fl, data in segments(0.5):
            if dp == last and data and seq == cookie + 1 + len(reply):
                reply += data
                send(last, isn + len(req), seq + len(data), ACK)
    w.check('cookie connection served', reply.startswith(b'HTTP/1.') and SYN_PAGE in reply)
    # Done: an ARP request from 10.0.3.99 tells the guest to report.
    w.send(eth(BCAST, 0x806, arp(1, '10.0.3.99', GUEST_B_IP, sha=PEER_B_MAC), PEER_B_MAC))


SYN_PAGE = b'hello through the flood\n'


def run_synflood(args):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(('127.0.0.1', 0))
    fwd = t.getsockname()[1]
    t.close()
    w = Wire(free_udp_port(), free_udp_port(), mac=PEER_B_MAC, addrs=(PEER_B_IP,))
    cards = card('user,id=n0,hostfwd=tcp:127.0.0.1:%d-10.0.2.15:80' % fwd) + \
        card('socket,id=n1,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d' % (w.port, w.remote[1]), 1)
    proc = subprocess.Popen([sys.executable, HERE + '/../../scripts/boottest.py'] + args + cards)
    try:
        play_synflood(w, fwd)
        while proc.poll() is None:
            w.recv(0.5)
    finally:
        proc.wait()
    print('peer: %d failed' % w.fails)
    return proc.returncode or (1 if w.fails else 0)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == 'user':
        return run_user(args)
    if mode == 'udp':
        return run_udp(args)
    if mode == 'frames':
        return run_peer(args, [Wire(free_udp_port(), free_udp_port())], play)
    if mode == 'netpoll':
        return run_peer(args, [Wire(free_udp_port(), free_udp_port())], play_netpoll)
    if mode == 'mcast':
        return run_peer(args, [Wire(free_udp_port(), free_udp_port())], play_mcast)
    if mode == 'xfrm':
        return run_peer(args, [Wire(free_udp_port(), free_udp_port())], play_xfrm)
    if mode == 'synflood':
        return run_synflood(args)
    if mode == 'forward':
        return run_peer(args, [Wire(free_udp_port(), free_udp_port(), addrs=(PEER_IP, '10.0.2.77')),
                               Wire(free_udp_port(), free_udp_port(), mac=PEER_B_MAC, addrs=(PEER_B_IP,))],
                        play_forward)
    if mode == 'mroute':
        return run_peer(args, [Wire(free_udp_port(), free_udp_port()),
                               Wire(free_udp_port(), free_udp_port(), mac=PEER_B_MAC, addrs=(PEER_B_IP,))],
                        play_mroute)
    print('unknown mode', mode)
    return 2


if __name__ == '__main__':
    sys.exit(main())
