# The guest side of the multicast routing boot test: a routing daemon's
# stand-in on a raw IGMP socket with eth0 (vif 0), eth1 (vif 1) and the
# PIM register interface (vif 2). The host script is the far end of both
# links; it sends group traffic and names each phase ("pN" to port 7001),
# and this side answers "pN" to 10.0.2.1:7000 once the phase's work is
# done. "mr: ... FAILED" lines are failed checks.
#
#   python3 ipv4_mroute.py          the daemon
#   python3 ipv4_mroute.py inside   inside a container: refused
import errno
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import time
from checks import Checks, err_of

MRT_INIT, MRT_DONE, MRT_ADD_VIF, MRT_DEL_VIF, MRT_ADD_MFC, MRT_DEL_MFC, MRT_VERSION, MRT_ASSERT, MRT_PIM = \
    range(200, 209)
SIOCGETVIFCNT, SIOCGETSGCNT = 0x89e0, 0x89e1
IP = socket.IPPROTO_IP
NOCACHE, WRONGVIF, WHOLEPKT = 1, 2, 3
aton, ntoa = socket.inet_aton, socket.inet_ntoa
checks = Checks('mr')
say, check = checks.say, checks.check


def vifctl(vifi, flags, local, threshold=1):
    return struct.pack('=HBBI4s4s', vifi, flags, threshold, 0, aton(local), aton('0.0.0.0'))


def mfcctl(origin, group, parent, ttls):
    t = bytes(ttls.get(i, 0) for i in range(32))
    return struct.pack('=4s4sH32s2xIIIi', aton(origin), aton(group), parent, t, 0, 0, 0, 0)


def int_opt(v):
    return struct.pack('=i', v)


def raw_igmp():
    return socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_IGMP)


def vif_counts(s, vifi):
    r = fcntl.ioctl(s.fileno(), SIOCGETVIFCNT, struct.pack('=H2xLLLL', vifi, 0, 0, 0, 0))
    return struct.unpack('=H2xLLLL', r)[1:]


def sg_counts(s, src, grp):
    r = fcntl.ioctl(s.fileno(), SIOCGETSGCNT, struct.pack('=4s4sLLL', aton(src), aton(grp), 0, 0, 0))
    return struct.unpack('=4s4sLLL', r)[2:]


def route_get(group):
    out = subprocess.run(['/bin/ip', 'route', 'get', group, 'from', '10.0.2.1', 'iif', 'eth0'],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20).stdout
    return out.decode().splitlines()


def proc_lines(name):
    with open('/proc/net/' + name) as f:
        return [line.rstrip('\n') for line in f][1:]


def inside():
    """A container's raw IGMP and ICMP sockets are refused; the options and
    ioctls reach the host's table through no other socket either."""
    say('inside raw igmp', err_of(raw_igmp))
    say('inside raw icmp', err_of(lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)))
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for name, opt, val in (('MRT_INIT', MRT_INIT, int_opt(1)), ('MRT_PIM', MRT_PIM, int_opt(1)),
                           ('MRT_ADD_MFC', MRT_ADD_MFC, mfcctl('10.0.2.1', '239.8.8.8', 0, {}))):
        say('inside', name, err_of(lambda: u.setsockopt(IP, opt, val)))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    say('inside SIOCGETVIFCNT', err_of(lambda: vif_counts(raw, 0)))


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r = raw_igmp()
    r2 = raw_igmp()
    errors = [
        ('init on udp', lambda: udp.setsockopt(IP, MRT_INIT, int_opt(1)), errno.EOPNOTSUPP),
        ('init length 2', lambda: r.setsockopt(IP, MRT_INIT, b'\1\0'), errno.ENOPROTOOPT),
        ('init', lambda: r.setsockopt(IP, MRT_INIT, int_opt(1)), 0),
        ('second init', lambda: r2.setsockopt(IP, MRT_INIT, int_opt(1)), errno.EADDRINUSE),
        ('vif 0 eth0', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(0, 0, '10.0.2.15')), 0),
        ('vif 1 eth1', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(1, 0, '10.0.3.15')), 0),
        ('vif 2 register', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(2, 4, '0.0.0.0')), 0),
        ('vif 1 again', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(1, 0, '10.0.3.15')), errno.EADDRINUSE),
        ('second register', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(3, 4, '0.0.0.0')), errno.EADDRINUSE),
        ('vif 32', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(32, 0, '10.0.2.15')), errno.ENFILE),
        ('vif flags 2', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(5, 2, '10.0.2.15')), errno.EINVAL),
        # Tunnels are made by "tunl0", which this system has not.
        ('vif tunnel', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(5, 1, '10.0.2.15')), errno.ENOBUFS),
        ('vif short', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(5, 0, '10.0.2.15')[:15]), errno.EINVAL),
        ('vif no address', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(5, 0, '10.9.9.9')), errno.EADDRNOTAVAIL),
        ('vif 6', lambda: r.setsockopt(IP, MRT_ADD_VIF, vifctl(6, 0, '10.0.2.15')), 0),
        ('count vif 4 below top', lambda: vif_counts(r, 4), errno.EADDRNOTAVAIL),
        ('del vif 6', lambda: r.setsockopt(IP, MRT_DEL_VIF, vifctl(6, 0, '0.0.0.0')), 0),
        # The top came down past the free slots 3-5.
        ('count vif 4 past top', lambda: vif_counts(r, 4), errno.EINVAL),
        ('del vif 5', lambda: r.setsockopt(IP, MRT_DEL_VIF, vifctl(5, 0, '0.0.0.0')), errno.EADDRNOTAVAIL),
        ('unicast group', lambda: r.setsockopt(IP, MRT_ADD_MFC, mfcctl('10.0.2.1', '192.0.2.1', 0, {})),
         errno.EINVAL),
        ('mfc short', lambda: r.setsockopt(IP, MRT_ADD_MFC, mfcctl('10.0.2.1', '239.1.1.1', 0, {})[:59]),
         errno.EINVAL),
        ('del absent mfc', lambda: r.setsockopt(IP, MRT_DEL_MFC, mfcctl('10.0.2.1', '239.9.9.9', 0, {})),
         errno.ENOENT),
        ('sg absent', lambda: sg_counts(r, '10.0.2.1', '239.9.9.9'), errno.EADDRNOTAVAIL),
        ('assert on', lambda: r.setsockopt(IP, MRT_ASSERT, int_opt(1)), 0),
        ('pim on', lambda: r.setsockopt(IP, MRT_PIM, int_opt(1)), 0),
    ]
    for name, fn, want in errors:
        got = err_of(fn)
        check('err %s %d' % (name, got), got == want)
    check('version', struct.unpack('=i', r.getsockopt(IP, MRT_VERSION, 4))[0] == 0x305)
    check('pim reads back', struct.unpack('=i', r.getsockopt(IP, MRT_PIM, 4))[0] == 1)
    for line in proc_lines('ip_mr_vif'):
        say('vifs', line)

    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.bind(('10.0.2.15', 7001))
    upcalls = []

    def collect(until):
        """Upcalls (type, vif, source, group, message) read until the host
        names phase `until` (or, with None, for half a second)."""
        end = time.time() + (90 if until else 0.5)
        named = False
        while time.time() < end:
            # Once named, only what is already queued.
            rd, _, _ = select.select([r, ctl], [], [], 0 if named else max(0.01, end - time.time()))
            if r in rd:
                m = r.recv(65536)
                if m[9] == 0:  # the protocol byte tells an upcall
                    upcalls.append((m[8], m[10], ntoa(m[12:16]), ntoa(m[16:20]), m))
                continue
            if named:
                return
            if ctl in rd and ctl.recv(100).decode() == until:
                named = True
        if until:
            check('phase %s named' % until, False)

    def take():
        got = upcalls[:]
        del upcalls[:]
        for t, v, s, g, m in got:
            say('upcall type %d vif %d %s %s' % (t, v, s, g))
        return got

    def done(phase):
        udp.sendto(phase.encode(), ('10.0.2.1', 7000))

    done('ready')
    # A pending pair: one upcall; the entry releases its four held
    # packets out of eth1, and each leaves whole to the daemon by vif 2.
    collect('p1')
    got = take()
    check('p1 one nocache upcall', [(t, v, s, g) for t, v, s, g, m in got] ==
          [(NOCACHE, 0, '10.0.2.1', '239.1.1.1')])
    check('p1 upcall is a header and an igmp header',
          len(got) == 1 and len(got[0][4]) == 28 and got[0][4][20] == NOCACHE)
    r.setsockopt(IP, MRT_ADD_MFC, mfcctl('10.0.2.1', '239.1.1.1', 0, {1: 2, 2: 1}))
    collect(None)
    got = take()
    whole = [m for t, v, s, g, m in got if t == WHOLEPKT and v == 2]
    check('p1 four whole packets', len(got) == 4 and len(whole) == 4 and
          all(struct.unpack('!H', m[2:4])[0] == len(m) and m[20:21] == b'\x45' and m[20 + 8] == 5 and
              m[20 + 16:20 + 20] == aton('239.1.1.1') for m in whole))
    done('p1')
    # Thresholds: TTL 2 does not beat vif 1's 2, TTL 3 does; both beat
    # the register vif's 1.
    collect('p2')
    check('p2 two whole packets', [(t, v) for t, v, s, g, m in take()] == [(WHOLEPKT, 2)] * 2)
    done('p2')
    # Arrivals on eth1: one wrong-interface upcall in 3 s; the counters.
    collect('p3')
    check('p3 one wrongvif upcall', [(t, v, s, g) for t, v, s, g, m in take()] ==
          [(WRONGVIF, 1, '10.0.2.1', '239.1.1.1')])
    say('sg %d %d %d' % sg_counts(r, '10.0.2.1', '239.1.1.1'))
    for v in range(3):
        say('vif %d %d %d %d %d' % ((v,) + vif_counts(r, v)))
    for line in proc_lines('ip_mr_vif'):
        say('vifs', line)
    for line in proc_lines('ip_mr_cache'):
        say('cache', line)
    for line in route_get('239.1.1.1'):
        say('get', line)
    done('p3')
    # Eleven new pairs: ten wait, the eleventh is dropped; pending entries
    # show zeros; ten seconds on they are gone.
    collect('p4')
    got = take()
    check('p4 ten nocache upcalls', len(got) == 10 and all(t == NOCACHE and v == 0 for t, v, s, g, m in got))
    pending = [line for line in proc_lines('ip_mr_cache') if line[4:8] == '05EF']
    say('p4 pending %d' % len(pending))
    check('p4 pending counters zero', len(pending) == 10 and all(line.split()[3:] == ['0', '0', '0']
                                                                    for line in pending))
    time.sleep(11)
    pending = [line for line in proc_lines('ip_mr_cache') if line[4:8] == '05EF']
    say('p4 pending after 11 s %d' % len(pending))
    # A route report for a pair without an entry waits for one, and is
    # told it timed out when none comes.
    asked = subprocess.Popen(['/bin/ip', 'route', 'get', '239.6.0.1', 'from', '10.0.2.1', 'iif', 'eth0'],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    time.sleep(1)
    collect(None)
    check('p4 route request upcall', [(t, v, s, g) for t, v, s, g, m in take()] ==
          [(NOCACHE, 0, '10.0.2.1', '239.6.0.1')])
    check('p4 route request waits', asked.poll() is None)
    for line in asked.communicate(timeout=20)[0].decode().splitlines():
        say('waited', line)
    done('p4')
    # PIM registers: version 2 and version 1 unwrapped onto vif 2; the
    # null, unicast-inner and bad-sum ones dropped. The entry for the
    # first sends its inner packet out of eth1.
    collect('p5')
    check('p5 registers on vif 2', sorted((t, v, s, g) for t, v, s, g, m in take()) ==
          [(NOCACHE, 2, '10.0.9.9', '239.3.3.3'), (NOCACHE, 2, '10.0.9.9', '239.3.3.5')])
    r.setsockopt(IP, MRT_ADD_MFC, mfcctl('10.0.9.9', '239.3.3.3', 2, {1: 1}))
    done('p5')
    # Another privileged socket's vif and entry are static: the routing
    # socket's close leaves only them, and the table is free again.
    check('static vif', err_of(lambda: r2.setsockopt(IP, MRT_ADD_VIF, vifctl(4, 0, '10.0.3.15'))) == 0)
    check('static mfc', err_of(lambda: r2.setsockopt(IP, MRT_ADD_MFC,
                                                     mfcctl('10.0.2.1', '239.7.7.7', 0, {4: 1}))) == 0)
    r.close()
    left_vifs, left_cache = proc_lines('ip_mr_vif'), proc_lines('ip_mr_cache')
    for line in left_vifs:
        say('left vif', line)
    for line in left_cache:
        say('left cache', line)
    check('only the static ones left', len(left_vifs) == 1 and len(left_cache) == 1)
    with open('/proc/net/dev') as f:
        say('pimreg gone', 'pimreg' not in f.read())
    check('init after close', err_of(lambda: r2.setsockopt(IP, MRT_INIT, int_opt(1))) == 0)
    r2.close()
    route_cache_files()
    say('failed %d' % checks.fails)


def route_cache_files():
    """The route cache's counters after the traffic above, and the realm
    counters read in words only."""
    with open('/proc/net/stat/rt_cache') as f:
        head, *rows = f.read().splitlines()
    names = head.split()
    total = [sum(int(row.split()[i], 16) for row in rows) for i in range(len(names))]
    st = dict(zip(names, total))
    check('rt_cache stat columns', len(names) == 17 and all(len(row.split()) == 17 for row in rows))
    check('rt_cache stat counts', st['in_hit'] > 0 and st['in_slow_mc'] > 0 and st['in_slow_tot'] > 0 and
          st['out_slow_tot'] > 0 and st['in_hlist_search'] >= 0)
    fd = os.open('/proc/net/rt_acct', os.O_RDONLY)
    check('rt_acct whole', len(os.pread(fd, 8192, 0)) == 4096)
    check('rt_acct end cut', len(os.pread(fd, 8, 4092)) == 4 and os.pread(fd, 4, 4096) == b'')
    check('rt_acct unaligned', err_of(lambda: os.pread(fd, 4, 2)) == errno.EIO and
          err_of(lambda: os.pread(fd, 3, 0)) == errno.EIO)
    os.close(fd)


if len(sys.argv) > 1 and sys.argv[1] == 'inside':
    inside()
else:
    main()
