# python3 against the datagram sockets' options on lo: the error queue of
# IP_RECVERR (an ICMP port unreachable and a local too-big error), the
# packet information and TTL a receiver asks for, and a packet socket's
# receive ring; the source, interface and IP options a sender passes in
# control messages or sets on the socket; TCP connections signed with
# TCP_MD5SIG, and a wrong key's SYN dropped and counted. "py: ... FAILED"
# lines are failed checks.
import errno
import mmap
import os
import select
import socket
import struct
import time
from checks import Checks, err_of

IP = socket.IPPROTO_IP
IP_RECVERR, IP_PKTINFO, IP_RECVTTL, IP_MTU_DISCOVER = 11, 8, 12, 10
IP_OPTIONS, IP_RECVOPTS, IP_RETOPTS, IP_HDRINCL = 4, 6, 7, 3
MSG_ERRQUEUE = 0x2000
SOL_PACKET, PACKET_RX_RING = 263, 5
ORIGIN_LOCAL, ORIGIN_ICMP = 1, 2
checks = Checks('py')
check = checks.check


def closed_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def error_record(anc):
    """(errno, origin, type, code, info, offender address) of the one
    IP_RECVERR control message, or None."""
    recs = [d for level, typ, d in anc if level == IP and typ == IP_RECVERR]
    if len(recs) != 1 or len(recs[0]) != 32:
        return None
    e, origin, typ, code, _, info, _ = struct.unpack('=IBBBBII', recs[0][:16])
    fam, _, addr = struct.unpack('=HH4s', recs[0][16:24])
    return e, origin, typ, code, info, socket.inet_ntoa(addr) if fam == socket.AF_INET else None


def error_queue():
    port = closed_port()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(IP, IP_RECVERR, 1)
    s.sendto(b'to nobody', ('127.0.0.1', port))
    time.sleep(0.2)
    data, anc, flags, addr = s.recvmsg(100, 256, MSG_ERRQUEUE)
    check('errqueue quotes the datagram', data.endswith(b'to nobody'))
    check('errqueue flag and address', flags & MSG_ERRQUEUE and addr == ('127.0.0.1', port))
    check('errqueue port unreachable record',
          error_record(anc) == (errno.ECONNREFUSED, ORIGIN_ICMP, 3, 3, 0, '127.0.0.1'))
    check('errqueue then empty', err_of(lambda: s.recvmsg(100, 256, MSG_ERRQUEUE | socket.MSG_DONTWAIT)) ==
          errno.EAGAIN)
    # Too big for lo with DF asked for: refused, and recorded with the MTU.
    s.setsockopt(IP, IP_MTU_DISCOVER, 2)
    check('too big refused', err_of(lambda: s.sendto(b'x' * 20000, ('127.0.0.1', port))) == errno.EMSGSIZE)
    data, anc, flags, addr = s.recvmsg(100, 256, MSG_ERRQUEUE)
    rec = error_record(anc)
    check('local error record', rec is not None and rec[:3] == (errno.EMSGSIZE, ORIGIN_LOCAL, 0) and
          rec[4] == 16436)
    # Without IP_RECVERR nothing is queued.
    q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    q.sendto(b'x', ('127.0.0.1', port))
    time.sleep(0.2)
    check('no record without IP_RECVERR',
          err_of(lambda: q.recvmsg(100, 256, MSG_ERRQUEUE | socket.MSG_DONTWAIT)) == errno.EAGAIN)


def packet_info():
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.bind(('0.0.0.0', 0))
    r.setsockopt(IP, IP_PKTINFO, 1)
    r.setsockopt(IP, IP_RECVTTL, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b'hello', ('127.0.0.2', r.getsockname()[1]))
    data, anc, flags, addr = r.recvmsg(100, 256)
    got = {typ: d for level, typ, d in anc if level == IP}
    info = struct.unpack('=i4s4s', got.get(IP_PKTINFO, bytes(12)))
    check('pktinfo', data == b'hello' and info == (1, socket.inet_aton('127.0.0.2'), socket.inet_aton('127.0.0.2')))
    check('ttl', struct.unpack('=i', got.get(IP_RECVTTL, got.get(2, bytes(4))))[0] == 64)
    r.setsockopt(IP, IP_PKTINFO, 0)
    s.sendto(b'again', ('127.0.0.1', r.getsockname()[1]))
    data, anc, flags, addr = r.recvmsg(100, 256)
    check('pktinfo off', [t for level, t, d in anc if level == IP and t == IP_PKTINFO] == [])


def packet_ring():
    p = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    p.bind(('lo', 0x0800))
    bad = [('frames under 64 bytes', (4096, 2, 48, 170)), ('counts that disagree', (4096, 2, 2048, 3)),
           ('block not in pages', (3000, 2, 1024, 4))]
    for name, req in bad:
        check('ring %s refused' % name,
              err_of(lambda: p.setsockopt(SOL_PACKET, PACKET_RX_RING, struct.pack('=IIII', *req))) == errno.EINVAL)
    p.setsockopt(SOL_PACKET, PACKET_RX_RING, struct.pack('=IIII', 4096, 2, 2048, 4))
    ring = mmap.mmap(p.fileno(), 8192)
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(('127.0.0.1', 0))
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def ready():
        """(slot, frame bytes from the link header) of the frames the
        kernel has handed over."""
        out = []
        for i in range(4):
            status, length, snap, mac, net = struct.unpack('=IIIHH', ring[i * 2048:i * 2048 + 16])
            if status & 1:
                out.append((i, ring[i * 2048 + mac:i * 2048 + mac + snap], net - mac, length == snap))
        return out

    u.sendto(b'into the ring', sink.getsockname())
    select.select([p], [], [], 5)
    time.sleep(0.2)
    first = ready()
    check('ring frames ready', first and all(f.endswith(b'into the ring') and whole for i, f, n, whole in first))
    check('ring frames are ipv4 udp', all(f[n] >> 4 == 4 and f[n + 9] == 17 for i, f, n, whole in first))
    fam, proto, ifindex = struct.unpack('=HHi', ring[32:40])
    check('ring address', fam == socket.AF_PACKET and ifindex == socket.if_nametoindex('lo'))
    # Handed back, the frames take the next datagram behind them.
    for i, f, n, whole in first:
        ring[i * 2048:i * 2048 + 4] = struct.pack('=I', 0)
    u.sendto(b'second', sink.getsockname())
    select.select([p], [], [], 5)
    time.sleep(0.2)
    second = ready()
    check('ring next slots', [i for i, f, n, whole in second] == [(len(first) + k) % 4 for k in range(len(second))]
          and second and all(f.endswith(b'second') for i, f, n, whole in second))
    ring.close()


# A record-route option with one slot, as sent and as the sender fills it.
RR = b'\x07\x07\x04' + bytes(4) + b'\x00'
RR_FILLED = b'\x07\x07\x08' + socket.inet_aton('127.0.0.1') + b'\x00'
NOPS = b'\x01\x01\x01\x01'


def pktinfo(src, ifindex=0):
    return (IP, IP_PKTINFO, struct.pack('=i4s4s', ifindex, socket.inet_aton(src), bytes(4)))


def sender_options():
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.bind(('0.0.0.0', 0))
    r.setsockopt(IP, IP_RECVOPTS, 1)
    r.setsockopt(IP, IP_RETOPTS, 1)
    r.settimeout(2)
    to = ('127.0.0.1', r.getsockname()[1])

    def got():
        """(data, source, received options, options to send back) of the
        next datagram; None when nothing came. Padding has nothing to
        send back."""
        try:
            data, anc, flags, addr = r.recvmsg(100, 256)
        except socket.timeout:
            return None
        opts = {t: d for level, t, d in anc if level == IP}
        return data, addr[0], opts.get(IP_RECVOPTS), opts.get(IP_RETOPTS)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for name, anc, want in [('pktinfo source', [pktinfo('127.0.0.3')], ('127.0.0.3', None, b'')),
                            ('options', [(IP, IP_RETOPTS, RR)], ('127.0.0.1', RR_FILLED, RR_FILLED)),
                            ('both', [(IP, IP_RETOPTS, NOPS), pktinfo('127.0.0.4')], ('127.0.0.4', NOPS, b''))]:
        s.sendmsg([name.encode()], anc, 0, to)
        check('control %s' % name, got() == (name.encode(),) + want)
    for name, anc, want in [('options over 40 bytes', [(IP, IP_RETOPTS, NOPS * 11)], errno.EINVAL),
                            ('option of length 1', [(IP, IP_RETOPTS, b'\x07\x01\x00\x00')], errno.EINVAL),
                            ('short pktinfo', [(IP, IP_PKTINFO, bytes(8))], errno.EINVAL),
                            ('unknown type', [(IP, 99, bytes(4))], errno.EINVAL),
                            ('unknown interface', [pktinfo('0.0.0.0', 999)], errno.ENODEV)]:
        check('control %s refused' % name, err_of(lambda: s.sendmsg([b'bad'], anc, 0, to)) == want)
    r.settimeout(0.3)
    check('refused sends send nothing', got() is None)
    r.settimeout(2)

    # The socket's own options: kept as given, sent with every datagram,
    # replaced by a control message's for one send.
    s.setsockopt(IP, IP_OPTIONS, RR)
    check('socket options read back', s.getsockopt(IP, IP_OPTIONS, 40) == RR)
    check('socket options over 40 bytes refused',
          err_of(lambda: s.setsockopt(IP, IP_OPTIONS, NOPS * 11)) == errno.EINVAL and
          s.getsockopt(IP, IP_OPTIONS, 40) == RR)
    s.sendto(b'with socket options', to)
    check('socket options sent', got() == (b'with socket options', '127.0.0.1', RR_FILLED, RR_FILLED))
    s.sendto(b'again', to)
    check('socket options sent again', got() == (b'again', '127.0.0.1', RR_FILLED, RR_FILLED))
    s.sendmsg([b'override'], [(IP, IP_RETOPTS, NOPS)], 0, to)
    check('control options win', got() == (b'override', '127.0.0.1', NOPS, b''))
    s.setsockopt(IP, IP_OPTIONS, b'')
    s.sendto(b'plain', to)
    check('socket options cleared', s.getsockopt(IP, IP_OPTIONS, 40) == b'' and
          got() == (b'plain', '127.0.0.1', None, b''))

    # Raw sends build the header with the options; a header the user
    # writes cannot take them.
    listen = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    listen.settimeout(2)
    ping = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ping.setsockopt(IP, IP_OPTIONS, RR)
    echo = struct.pack('!BBHHH', 8, 0, 0, 0x4242, 1) + b'opt'
    echo = echo[:2] + struct.pack('!H', csum(echo)) + echo[4:]
    ping.sendto(echo, ('127.0.0.1', 0))
    pkt = listen.recv(200)
    check('raw options sent', pkt[0] == 0x47 and pkt[20:28] == RR_FILLED and pkt[28] == 8)
    hdr = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    check('raw header and options refused',
          err_of(lambda: hdr.sendmsg([bytes(28)], [(IP, IP_RETOPTS, NOPS)], 0, ('127.0.0.1', 0))) == errno.EINVAL)


def csum(b):
    b += bytes(len(b) & 1)
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    return ~(s + (s >> 16)) & 0xffff


TCP_MD5SIG = 14


def md5sig(key, peer='127.0.0.1'):
    """The 216-byte record of TCP_MD5SIG for an IPv4 peer."""
    return struct.pack('=HH4s120xHHI80s', socket.AF_INET, 0, socket.inet_aton(peer), 0, len(key), 0, key)


def netstat(name):
    with open('/proc/net/netstat') as f:
        lines = [line.split() for line in f if line.startswith('TcpExt:')]
    return int(lines[1][lines[0].index(name)])


def tcp_signatures():
    listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listen.bind(('127.0.0.1', 0))
    listen.listen(4)
    listen.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG, md5sig(b'python key'))
    listen.settimeout(5)
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG, md5sig(b'python key'))
    c.settimeout(5)
    c.connect(listen.getsockname())
    a, _ = listen.accept()
    a.settimeout(5)
    c.sendall(b'signed' * 1000)
    got = b''
    while len(got) < 6000:
        got += a.recv(6000 - len(got))
    check('md5 pair carries data', got == b'signed' * 1000)
    a.sendall(b'back')
    check('md5 pair answers', c.recv(10) == b'back')
    check('md5 key too long', err_of(lambda: c.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG,
                                                          md5sig(b'k' * 80)[:130] + b'\x51\x00' + bytes(84))) ==
          errno.EINVAL)
    a.close()
    c.close()
    failures = netstat('TCPMD5Failure')
    wrong = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    wrong.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG, md5sig(b'wrong key'))
    wrong.settimeout(1)
    check('md5 wrong key cannot connect', err_of(lambda: wrong.connect(listen.getsockname())) != 0)
    check('md5 wrong key counted', netstat('TCPMD5Failure') > failures)
    wrong.close()
    listen.close()


error_queue()
packet_info()
sender_options()
packet_ring()
tcp_signatures()
checks.say('failed %d' % checks.fails)
