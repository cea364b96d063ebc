#!/usr/bin/env python3
"""The host side of the IPv4 boot tests: runs scripts/boottest.py with an
NE2000 card on a QEMU network and plays the peer while the guest runs.

  ipv4_host.py user BOOTTEST_ARGS...
      -netdev user with a forwarded UDP port; a datagram goes to it every
      half second, so QEMU looks the guest up by ARP and delivers it.
  ipv4_host.py frames BOOTTEST_ARGS...
      -netdev socket,udp: this script is the other end of the wire and
      plays a table of crafted frames at the guest (10.0.2.15), checking
      each answer or silence; "peer:" lines report them.

The exit status is boottest's, or 1 when the peer's own checks failed.
"""
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = __file__.rsplit('/', 1)[0]
MAC = '52:54:00:12:34:56'


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def card(netdev):
    return ['--qemu-arg=-netdev', '--qemu-arg=' + netdev, '--qemu-arg=-device',
            '--qemu-arg=ne2k_isa,iobase=0x300,irq=9,netdev=n0,mac=' + MAC]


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


def eth(dst, proto, payload):
    return dst + PEER_MAC + struct.pack('!H', proto) + payload


def arp(op, sip, tip, tha=b'\0' * 6):
    return struct.pack('!HHBBH', 1, 0x800, 6, 4, op) + PEER_MAC + ip(sip) + tha + ip(tip)


def iphdr(proto, payload_len, ident, frag=0, dst=GUEST_IP, opts=b'', ihl=None, version=4, tot=None, bad=False):
    hl = ihl if ihl is not None else 5 + len(opts) // 4
    tl = tot if tot is not None else 20 + len(opts) + payload_len
    h = struct.pack('!BBHHHBBH4s4s', version << 4 | hl, 0, tl, ident, frag, 64, proto, 0, ip(PEER_IP), ip(dst)) + opts
    c = csum(h) ^ (0x5555 if bad else 0)
    return h[:10] + struct.pack('!H', c) + h[12:]


def icmp(typ, code, rest, data, bad=False):
    h = struct.pack('!BBH', typ, code, 0) + rest + data
    c = csum(h) ^ (0x5555 if bad else 0)
    return h[:2] + struct.pack('!H', c) + h[4:]


def echo(ident, seq, data, bad=False):
    return icmp(8, 0, struct.pack('!HH', ident, seq), data, bad)


class Wire:
    def __init__(self, local, remote):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(('127.0.0.1', local))
        self.remote = ('127.0.0.1', remote)
        self.fails = 0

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
            if f[0:6] in (PEER_MAC, BCAST) and f[12:14] in (b'\x08\x00', b'\x08\x06'):
                if f[12:14] == b'\x08\x06' and f[20:22] == b'\x00\x01':
                    # The guest asking for us: answer and go on.
                    self.send(eth(f[6:12], 0x806, arp(2, PEER_IP, socket.inet_ntoa(f[28:32]), f[22:28])))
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
    # A protocol nobody takes: protocol unreachable, quoting the header.
    udp = struct.pack('!HHHH', 1234, 9, 12, 0) + b'abcd'
    sent = iphdr(17, len(udp), 0x220) + udp
    w.send(eth(GUEST_MAC, 0x800, sent))
    pk = w.ip_packets(3)
    w.check('protocol unreachable', len(pk) == 1 and pk[0][1][0:2] == b'\x03\x02' and pk[0][1][8:8 + 20] == sent[:20]
            and csum(pk[0][1]) == 0)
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
    # Last: an ARP request from another address, which the guest learns;
    # it ends the guest's wait.
    w.send(eth(BCAST, 0x806, arp(1, MARK_IP, GUEST_IP)))
    w.recv(1)


def run_frames(args):
    a, b = free_udp_port(), free_udp_port()
    w = Wire(a, b)
    proc = subprocess.Popen([sys.executable, HERE + '/../../scripts/boottest.py'] + args +
                            card('socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d' % (a, b)))
    try:
        play(w)
    finally:
        proc.wait()
    print('peer: %d failed' % w.fails)
    return proc.returncode or (1 if w.fails else 0)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == 'user':
        return run_user(args)
    if mode == 'frames':
        return run_frames(args)
    print('unknown mode', mode)
    return 2


if __name__ == '__main__':
    sys.exit(main())
