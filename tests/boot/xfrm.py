# Raw messages of the transform configuration unit (netlink unit 6), packed
# by struct, and the sends that policies stop: refused records, the
# template limits, the replay-age threshold read back, the flush and
# delete notifications, expiry events, per-socket policies and acquires.
import errno, os, select, socket, struct, time

NETLINK_XFRM = 6
HDR = "=IHHII"
REQ, ACK, ROOT_MATCH, REPLACE = 0x1, 0x4, 0x300, 0x100
NEWSA, DELSA, GETSA, NEWPOLICY, DELPOLICY, ALLOCSPI, ACQUIRE, EXPIRE = 16, 17, 18, 19, 20, 22, 23, 24
FLUSHSA, NEWAE, GETAE = 28, 30, 31
A_AUTH, A_CRYPT, A_TMPL, A_LTIME, A_REPLAY, A_RTHRESH, A_ETHRESH = 1, 2, 5, 9, 10, 11, 12
INF = 2**64 - 1
KEY = bytes(range(20))


def addr(ip):
    return socket.inet_aton(ip) + bytes(12)


def sel(d="0.0.0.0", s="0.0.0.0", dl=0, sl=0, proto=0, family=2, dport=0):
    return (struct.pack("=16s16s", addr(d), addr(s)) + struct.pack(">HH", dport, 0xffff if dport else 0) +
            struct.pack("=HHHBBBxxxiI", 0, 0, family, dl, sl, proto, 0, 0))


def xid(d, spi, proto):
    return addr(d) + struct.pack(">I", spi) + struct.pack("=Bxxx", proto)


def lft(soft_add=INF, hard_add=INF):
    return struct.pack("=8Q", INF, INF, INF, INF, soft_add, hard_add, INF, INF)


def sa_info(d, s, spi, proto=50, mode=0, family=2, reqid=0, replay=0, life=None):
    return (sel(d, s, 32, 32) + xid(d, spi, proto) + addr(s) + (life or lft()) + bytes(32) + bytes(12) +
            struct.pack("=IIHBBBxxx", 0, reqid, family, mode, replay, 0))


def sa_id(d, spi, proto=50):
    return addr(d) + struct.pack(">I", spi) + struct.pack("=HBx", 2, proto)


def pol_info(dir, action=0, d="0.0.0.0", dl=0, priority=0, selector=None):
    return (selector or sel(d, dl=dl)) + lft() + bytes(32) + struct.pack("=IIBBBB", priority, 0, dir, action, 0, 0)


def tmpl(d="10.8.0.1", proto=51, mode=0, reqid=0):
    return xid(d, 0, proto) + struct.pack("=Hxx", 2) + addr("0.0.0.0") + struct.pack("=IBBBxIII", reqid, mode, 0, 0,
                                                                                       ~0 & 0xffffffff, ~0 & 0xffffffff,
                                                                                       ~0 & 0xffffffff)


def attr(t, payload):
    return struct.pack("=HH", 4 + len(payload), t) + payload + bytes(-len(payload) % 4)


def alg(name, key, bits=None):
    return name.encode().ljust(64, b"\0") + struct.pack("=I", len(key) * 8 if bits is None else bits) + key


def messages(data):
    off = 0
    while off + 16 <= len(data):
        ln, typ, flags, seq, pid = struct.unpack_from(HDR, data, off)
        yield typ, data[off:off + ln]
        off += (ln + 3) & ~3


def attrs(body):
    off = 0
    while off + 4 <= len(body):
        ln, typ = struct.unpack_from("=HH", body, off)
        yield typ, body[off + 4:off + ln]
        off += (ln + 3) & ~3


def xfrm_socket(groups=0):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_XFRM)
    s.bind((0, groups))
    return s


ctl = xfrm_socket()
seq = 0


def request(typ, body, flags=REQ | ACK):
    """The request's error (0 for an acknowledgement) and the other replies."""
    global seq
    seq += 1
    ctl.send(struct.pack(HDR, 16 + len(body), typ, flags, seq, 0) + body)
    replies = []
    while True:
        for t, m in messages(ctl.recv(65536)):
            if t == 2:
                return -struct.unpack_from("=i", m, 16)[0], replies
            if t == 3:
                return 0, replies
            replies.append((t, m))


def err_name(e):
    return errno.errorcode.get(e, str(e)) if e else "ok"


def group_wait(s, want, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if not select.select([s], [], [], max(0, end - time.time()))[0]:
            break
        for t, m in messages(s.recv(65536)):
            if t == want:
                return m
    return None


# A GETSA shorter than its record is refused; the dump form needs none.
print("xp: getsa16", err_name(request(GETSA, bytes(16))[0]))
print("xp: getsa16 dump", err_name(request(GETSA, bytes(16), REQ | ROOT_MATCH)[0]))

# Records the configuration refuses.
sha1 = attr(A_AUTH, alg("sha1", KEY))
cases = [
    ("esp without algorithms", sa_info("10.1.0.1", "10.1.0.2", 0x10), b""),
    ("ah with encryption", sa_info("10.1.0.1", "10.1.0.2", 0x11, proto=51), sha1 + attr(A_CRYPT, alg("cipher_null", b""))),
    ("mode 3", sa_info("10.1.0.1", "10.1.0.2", 0x12, mode=3), sha1),
    ("family 7", sa_info("10.1.0.1", "10.1.0.2", 0x13, family=7), sha1),
    ("key shorter than its length", sa_info("10.1.0.1", "10.1.0.2", 0x14), attr(A_AUTH, alg("sha1", KEY[:4], bits=160))),
    ("keyless auth not digest_null", sa_info("10.1.0.1", "10.1.0.2", 0x15), attr(A_AUTH, alg("sha1", b""))),
    ("unknown algorithm", sa_info("10.1.0.1", "10.1.0.2", 0x16), attr(A_AUTH, alg("nosuch", KEY))),
]
for name, body, extra in cases:
    print("xp: newsa %s %s" % (name, err_name(request(NEWSA, body + extra)[0])))

# Up to five templates; a sixth is more than output or input can apply.
for n in (5, 6, 7):
    e, _ = request(NEWPOLICY, pol_info(0, d="10.7.%d.0" % n, dl=24) + attr(A_TMPL, tmpl() * n))
    print("xp: templates %d %s" % (n, err_name(e)))

spi_req = sa_info("10.1.0.1", "10.1.0.2", 0)
print("xp: allocspi min above max", err_name(request(ALLOCSPI, spi_req + struct.pack("=II", 0x300, 0x200))[0]))
comp_req = sa_info("10.1.0.1", "10.1.0.2", 0, proto=108)
print("xp: allocspi cpi 0x10000", err_name(request(ALLOCSPI, comp_req + struct.pack("=II", 0x100, 0x10000))[0]))

# The replay-age threshold goes in and comes back in tenths of a second.
print("xp: newsa", err_name(request(NEWSA, sa_info("10.1.0.1", "10.1.0.2", 0x20, proto=51, replay=32) + sha1)[0]))
ae = sa_id("10.1.0.1", 0x20, 51) + addr("10.1.0.2") + struct.pack("=II", 0, 0)
rp = attr(A_REPLAY, struct.pack("=III", 0, 5, 1))
print("xp: newae without replace", err_name(request(NEWAE, ae + rp + attr(A_ETHRESH, struct.pack("=I", 25)))[0]))
print("xp: newae", err_name(request(NEWAE, ae + rp + attr(A_ETHRESH, struct.pack("=I", 25)), REQ | ACK | REPLACE)[0]))
ae_get = sa_id("10.1.0.1", 0x20, 51) + addr("10.1.0.2") + struct.pack("=II", 1 | 8, 0)
e, replies = request(GETAE, ae_get)
for t, m in replies:
    got = dict(attrs(m[16 + 48:]))
    print("xp: getae seq %d etimer %d rthresh %d" % (struct.unpack_from("=III", got[A_REPLAY])[1],
                                                     struct.unpack("=I", got[A_ETHRESH])[0],
                                                     struct.unpack("=I", got[A_RTHRESH])[0]))

# The system's settings: a new state's event thresholds come from two of
# them (the age in tenths of a second).
SYSCTL = "/proc/sys/net/core/"


def sysctl(name, value=None):
    if value is not None:
        with open(SYSCTL + name, "w") as f:
            f.write("%d\n" % value)
    return int(open(SYSCTL + name).read())


print("xp: sysctls", [sysctl(n) for n in ("xfrm_aevent_etime", "xfrm_aevent_rseqth", "xfrm_larval_drop",
                                         "xfrm_acq_expires")])
sysctl("xfrm_aevent_etime", 40)
sysctl("xfrm_aevent_rseqth", 7)
request(NEWSA, sa_info("10.1.0.1", "10.1.0.2", 0x21, proto=51, replay=32) + sha1)
sysctl("xfrm_aevent_etime", 10)
sysctl("xfrm_aevent_rseqth", 2)
e, replies = request(GETAE, sa_id("10.1.0.1", 0x21, 51) + addr("10.1.0.2") + struct.pack("=II", 1 | 8, 0))
for t, m in replies:
    got = dict(attrs(m[16 + 48:]))
    print("xp: sysctl getae etimer %d rthresh %d" % (struct.unpack("=I", got[A_ETHRESH])[0],
                                                     struct.unpack("=I", got[A_RTHRESH])[0]))

# Deletion and flush notifications on the SA group.
sa_group = xfrm_socket(1 << 2)
print("xp: delsa", err_name(request(DELSA, sa_id("10.1.0.1", 0x20, 51))[0]))
m = group_wait(sa_group, DELSA, 2)
first = next(attrs(m[16 + 24:]))
print("xp: delsa event attribute %d of %d" % (first[0], len(first[1])))
print("xp: flushsa", err_name(request(FLUSHSA, b"\0")[0]))
m = group_wait(sa_group, FLUSHSA, 2)
print("xp: flush event length", m and len(m))

# Soft then hard expiry of a state, on the expire group.
exp_group = xfrm_socket(1 << 1)
request(NEWSA, sa_info("10.1.0.1", "10.1.0.2", 0x30, proto=51, life=lft(1, 3)) + sha1)
for want in ("soft", "hard"):
    m = group_wait(exp_group, EXPIRE, 6)
    print("xp: expire", want, m and m[16 + 220])

# A process without the administration capabilities reaches nothing.
pid = os.fork()
if pid == 0:
    os.setuid(1000)
    c = xfrm_socket()
    c.send(struct.pack(HDR, 16 + 24, GETSA, REQ | ACK | ROOT_MATCH, 1, 0) + sa_id("10.1.0.1", 1))
    for t, m in messages(c.recv(4096)):
        print("xp: unprivileged getsa", err_name(-struct.unpack_from("=i", m, 16)[0]) if t == 2 else t)
    os._exit(0)
os.waitpid(pid, 0)

# Per-socket policies.
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for name, opt, val in [("empty", 17, b""), ("over 4096", 17, bytes(4097)), ("option 16", 16, pol_info(1, 1)),
                       ("six templates", 17, pol_info(1) + tmpl() * 6), ("block", 17, pol_info(1, 1))]:
    try:
        udp.setsockopt(socket.SOL_IP, opt, val)
        print("xp: socket policy", name, "ok")
    except OSError as e:
        print("xp: socket policy", name, err_name(e.errno))


def send_to(s, dst, port, data=b"x", flags=0):
    try:
        s.sendto(data, flags, (dst, port))
        return "ok"
    except OSError as e:
        return err_name(e.errno)


def send(s, dst, flags=0):
    return send_to(s, dst, 9, flags=flags)


print("xp: socket block send", send(udp, "127.0.0.1"))
plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
print("xp: other socket send", send(plain, "127.0.0.1"))

# The system's policies: a block, and templates nobody has keys for.
print("xp: block policy", err_name(request(NEWPOLICY, pol_info(1, 1, "10.9.0.0", 16))[0]))
print("xp: blocked send", send(plain, "10.9.0.1"))


def connect(dst, port, kind=socket.SOCK_DGRAM, proto=0):
    s = socket.socket(socket.AF_INET, kind, proto)
    try:
        s.connect((dst, port))
        return "ok"
    except OSError as e:
        return err_name(e.errno)
    finally:
        s.close()


# Connecting routes the whole flow, ports included, through the policies.
print("xp: port block policy", err_name(request(NEWPOLICY, pol_info(1, 1, selector=sel("10.11.0.0", dl=16, proto=17,
                                                                                       dport=7)))[0]))
print("xp: connect", [connect(d, p) for d, p in [("10.9.0.1", 9), ("10.11.0.1", 7), ("10.11.0.1", 8)]],
      connect("10.9.0.1", 0, socket.SOCK_RAW, 1))
print("xp: tmpl policy", err_name(request(NEWPOLICY, pol_info(1, 0, "10.8.0.0", 16) + attr(A_TMPL, tmpl()))[0]))
print("xp: no key manager send", send(plain, "10.8.0.1"))
acq_group = xfrm_socket(1 << 0)
print("xp: acquiring send", send(plain, "10.8.0.1", socket.MSG_DONTWAIT))
m = group_wait(acq_group, ACQUIRE, 2)
print("xp: acquire", m and socket.inet_ntoa(m[16:20]), m and struct.unpack_from("=I", m, 16 + 272)[0] != 0)
print("xp: pending send", send(plain, "10.8.0.1", socket.MSG_DONTWAIT))
# With larval drop a sender that may wait does not; a larval state lives
# as long as the acquire setting says.
sysctl("xfrm_larval_drop", 1)
print("xp: larval drop send", send(plain, "10.8.0.1"))
sysctl("xfrm_larval_drop", 0)


def larval_for(dst):  # by the destination its selector was made for
    e, replies = request(GETSA, b"", REQ | ROOT_MATCH)
    return sum(1 for t, m in replies if t == NEWSA and m[16:20] == socket.inet_aton(dst))


sysctl("xfrm_acq_expires", 1)
print("xp: short acquire send", send(plain, "10.8.0.2", socket.MSG_DONTWAIT))
sysctl("xfrm_acq_expires", 30)
before = larval_for("10.8.0.2")
time.sleep(4)
print("xp: short larval states", before, larval_for("10.8.0.2"))

# Traffic through the test type on lo: a transport-mode SA and policies
# both ways for UDP to port 7000.
LO = "127.0.0.1"
print("xp: lo sa", err_name(request(NEWSA, sa_info(LO, LO, 0x500, proto=51, replay=32) + sha1)[0]))
port_sel = sel(LO, LO, 32, 32, proto=17, dport=7000)
for dir in (0, 1):
    e, _ = request(NEWPOLICY, pol_info(dir, selector=port_sel) + attr(A_TMPL, tmpl(LO)))
    print("xp: lo policy", dir, err_name(e))
tap = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
tap.bind(("lo", 0))
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind((LO, 7000))
rx.settimeout(1)
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(2):
    print("xp: lo send", send_to(tx, LO, 7000, b"hello"))


def drain(s):
    """What the socket has, until it stays quiet for its timeout."""
    got = []
    try:
        while True:
            got.append(s.recv(200))
    except socket.timeout:
        return got


def received():
    return drain(rx)


print("xp: lo received", received())
seqs = []
tap.setblocking(False)
try:
    while True:
        frame, where = tap.recvfrom(2048)
        ip = 14 if frame[12:14] == b"\x08\x00" else 0
        if frame[ip + 9] == 51:
            spi, sq = struct.unpack_from(">II", frame, ip + 20 + 4)
            seqs.append((hex(spi), sq, frame[ip + 20]))
except BlockingIOError:
    pass
print("xp: lo wire", seqs)


def sa_counts():
    e, replies = request(GETSA, sa_id(LO, 0x500, 51))
    info = replies[0][1][16:16 + 220]
    bytes_, packets = struct.unpack_from("=QQ", info, 160)
    window, replay, failed = struct.unpack_from("=III", info, 192)
    return packets, replay


print("xp: lo sa packets %d replays %d" % sa_counts())


# Crafted inbound packets: the IP header, the test type's header and UDP.
def csum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    return ~(s + (s >> 16)) & 0xffff


def crafted(spi, seq, payload, proto=51, cut=None):
    udp = struct.pack(">HHHH", 9999, 7000, 8 + len(payload), 0) + payload
    body = (struct.pack(">BBHII", 17, 1, 0, spi, seq) + udp) if proto == 51 else udp
    if cut is not None:
        body = body[:cut]
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0, 64, proto, 0, socket.inet_aton(LO),
                      socket.inet_aton(LO))
    hdr = hdr[:10] + struct.pack(">H", csum(hdr)) + hdr[12:]
    return hdr + body


raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for name, pkt in [("replayed", crafted(0x500, 1, b"replayed")), ("unknown spi", crafted(0x999, 60, b"unknown")),
                  ("short header", crafted(0x500, 61, b"", cut=6)), ("zero seq", crafted(0x500, 0, b"zero")),
                  ("plain", crafted(0, 0, b"plain", proto=17)), ("fresh", crafted(0x500, 50, b"fresh"))]:
    raw.sendto(pkt, (LO, 0))
    print("xp: inbound", name, received())
print("xp: lo sa packets %d replays %d" % sa_counts())


def lo_policy_exempt(on):
    with open("/proc/sys/net/ipv4/conf/lo/disable_policy", "w") as f:
        f.write("%d\n" % on)


# A device exempt from policy lets the same plain datagram through.
lo_policy_exempt(1)
raw.sendto(crafted(0, 0, b"exempt", proto=17), (LO, 0))
print("xp: inbound exempt", received())
lo_policy_exempt(0)
raw.sendto(crafted(0, 0, b"checked", proto=17), (LO, 0))
print("xp: inbound checked again", received())

# ESP in UDP: sockets of both encapsulation kinds on lo and the ESP-
# numbered test type; inner datagrams go to port 7200.
SOL_UDP, UDP_ENCAP = 17, 100


def esp(spi, seq, payload):
    return struct.pack(">IIB3x", spi, seq, 17) + struct.pack(">HHHH", 9999, 7200, 8 + len(payload), 0) + payload


def ip_packet(proto, body):
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0, 64, proto, 0, socket.inet_aton(LO),
                      socket.inet_aton(LO))
    return hdr[:10] + struct.pack(">H", csum(hdr)) + hdr[12:] + body


def encap(kind, port=4500):
    return attr(4, struct.pack("=H", kind) + struct.pack(">HH", port, port) + bytes(18))


for spi, extra in [(0x600, encap(2)), (0x601, b""), (0x602, encap(1))]:
    e, _ = request(NEWSA, sa_info(LO, LO, spi, proto=50) + sha1 + extra)
    print("xp: esp sa %#x %s" % (spi, err_name(e)))


def bound(port, kind=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LO, port))
    s.settimeout(0.3)
    if kind is not None:
        s.setsockopt(SOL_UDP, UDP_ENCAP, kind)
    return s


enc2, enc1, inner = bound(4500, 2), bound(4501, 1), bound(7200)
print("xp: encap option", enc2.getsockopt(SOL_UDP, UDP_ENCAP), enc1.getsockopt(SOL_UDP, UDP_ENCAP))
try:
    enc1.setsockopt(SOL_UDP, UDP_ENCAP, 4)
except OSError as e:
    print("xp: encap option 4", err_name(e.errno))
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for name, port, data in [("keep-alive", 4500, b"\xff"), ("ike", 4500, bytes(4) + b"ike"),
                         ("esp in udp", 4500, esp(0x600, 1, b"esp in udp")),
                         ("marker esp", 4501, bytes(8) + esp(0x602, 1, b"marker esp")),
                         ("marker ike", 4501, b"ike"), ("state without encap", 4500, esp(0x601, 1, b"no encap")),
                         ("unknown spi", 4500, esp(0x999, 1, b"unknown")),
                         ("plain esp to encap state", None, esp(0x600, 2, b"plain to encap")),
                         ("plain esp", None, esp(0x601, 2, b"plain esp"))]:
    if port:
        out.sendto(data, (LO, port))
    else:
        raw.sendto(ip_packet(50, data), (LO, 0))
    print("xp: encap %s: socket %s inner %s" % (name, drain(enc2 if port == 4500 else enc1), drain(inner)))



def tap_frames():
    frames = []
    try:
        while True:
            frame = tap.recv(2048)
            ip = 14 if frame[12:14] == b"\x08\x00" else 0
            frames.append(frame[ip:])
    except BlockingIOError:
        return frames


# And out: the states' encapsulation puts the framing in UDP to their
# ports (behind the zero marker for kind 1), with no UDP checksum; the
# sockets of both kinds take it back in.
tap_frames()
for spi, reqid, kind, port, dport in [(0x603, 9, 2, 4500, 7202), (0x604, 10, 1, 4501, 7203)]:
    e, _ = request(NEWSA, sa_info(LO, LO, spi, proto=50, reqid=reqid) + sha1 + encap(kind, port))
    e2, _ = request(NEWPOLICY, pol_info(1, selector=sel(LO, LO, 32, 32, proto=17, dport=dport)) +
                    attr(A_TMPL, tmpl(LO, 50, reqid=reqid)))
    print("xp: encap out sa %#x %s policy %s" % (spi, err_name(e), err_name(e2)))
dest = {d: bound(d) for d in (7202, 7203)}
for d in (7202, 7202, 7203):
    print("xp: encap out send", send_to(out, LO, d, b"out %d" % d))
print("xp: encap out received", drain(dest[7202]), drain(dest[7203]), drain(enc2), drain(enc1))
wire = []
for f in tap_frames():
    if f[9] == 17 and struct.unpack_from(">H", f, 22)[0] in (4500, 4501):
        sport, dport, ulen, check = struct.unpack_from(">HHHH", f, 20)
        esp_at = 28 + (8 if dport == 4501 else 0)
        spi, sq = struct.unpack_from(">II", f, esp_at)
        wire.append((sport, dport, ulen == len(f) - 20, check, f[28:esp_at] == bytes(esp_at - 28), hex(spi), sq))
print("xp: encap out wire", wire)


# Migration moves a transport state to new addresses under the policy
# that names it, and tells group 7; bad entry lists are refused.
MIGRATE, A_MIGRATE = 33, 17


def mig(od, os_, nd, ns, proto=50, mode=0, reqid=20):
    return (addr(od) + addr(os_) + addr(nd) + addr(ns) + struct.pack("=BBHIHH", proto, mode, 0, reqid, 2, 2))


A, B, C = "10.20.0.2", "10.20.0.1", "10.20.0.3"
mig_sel = sel(A, B, 32, 32)
mig_group = xfrm_socket(1 << 6)
print("xp: migrate setup", err_name(request(NEWSA, sa_info(A, B, 0x700, proto=50, reqid=20) + sha1)[0]),
      err_name(request(NEWPOLICY, pol_info(1, selector=mig_sel) + attr(A_TMPL, tmpl(A, 50, reqid=20)))[0]))
policy_id = mig_sel + struct.pack("=IBxxx", 0, 1)
for name, body in [("no entries", policy_id), ("seven entries", policy_id + attr(A_MIGRATE, mig(A, B, C, B) * 7)),
                   ("unchanged", policy_id + attr(A_MIGRATE, mig(A, B, A, B))),
                   ("repeated", policy_id + attr(A_MIGRATE, mig(A, B, C, B) + mig(A, B, "10.20.0.4", B))),
                   ("no policy", sel(C, B, 32, 32) + struct.pack("=IBxxx", 0, 1) + attr(A_MIGRATE, mig(A, B, C, B))),
                   ("no template", policy_id + attr(A_MIGRATE, mig(A, B, C, B, mode=1))),
                   ("moved", policy_id + attr(A_MIGRATE, mig(A, B, C, B)))]:
    print("xp: migrate %s %s" % (name, err_name(request(MIGRATE, body)[0])))
m = group_wait(mig_group, MIGRATE, 2)
print("xp: migrate event", m and [socket.inet_ntoa(b[32:36]) for t, b in attrs(m[16 + 64:]) if t == A_MIGRATE])
print("xp: migrated states", [err_name(request(GETSA, sa_id(d, 0x700))[0]) for d in (A, C)])


# Inbound policies stop unprotected TCP and ICMP where each is received:
# a listener, a closed port (no reset goes back) and an echo request (raw
# sockets see no copy). The counters show the packets arrived.
def snmp():
    rows = [l.split() for l in open("/proc/net/snmp")]
    return {(h[0], k): int(v) for h, vals in zip(rows[::2], rows[1::2]) for k, v in zip(h[1:], vals[1:])}


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((LO, 7100))
listener.listen(4)
listener.settimeout(0.5)


def tcp_probe(port):
    def probe():
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.settimeout(1)
        try:
            c.connect((LO, port))
            listener.accept()[0].close()
            return "connected"
        except socket.timeout:
            return "timeout"
        except OSError as e:
            return err_name(e.errno)
        finally:
            c.close()
    return probe


def icmp_probe():
    r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    r.settimeout(0.5)
    echo = struct.pack(">BBHHH", 8, 0, 0, 0x77, 1) + b"ping"
    r.sendto(echo[:2] + struct.pack(">H", csum(echo)) + echo[4:], (LO, 0))
    types = []
    try:
        while True:
            types.append(r.recv(200)[20])
    except socket.timeout:
        pass
    r.close()
    return "types %s" % sorted(types)


# What shows that a packet came in and how far it went.
counted = {6: lambda d: "segments %s resets %d" % (d[("Tcp:", "InSegs")] > 0, d[("Tcp:", "OutRsts")]),
           1: lambda d: "received %s icmp %d" % (d[("Ip:", "InReceives")] > 0, d[("Icmp:", "InMsgs")])}
probes = [("tcp listener", 6, tcp_probe(7100)), ("tcp closed port", 6, tcp_probe(7101)), ("icmp echo", 1, icmp_probe)]
for name, proto, probe in probes:
    in_sel = sel(LO, LO, 32, 32, proto=proto)
    for kind, action, extra in [("block", 1, b""), ("required", 0, attr(A_TMPL, tmpl(LO))), ("none", None, b"")]:
        if action is not None:
            e, _ = request(NEWPOLICY, pol_info(0, action, selector=in_sel) + extra)
            assert e == 0, e
        before = snmp()
        got = probe()
        after = snmp()
        seen = counted[proto]({k: after[k] - before.get(k, 0) for k in after})
        if action is not None:
            e, _ = request(DELPOLICY, in_sel + struct.pack("=IBxxx", 0, 0))
            assert e == 0, e
        print("xp: in %s %s %s %s" % (kind, name, got, seen))


# A bundle's MTU is what the test type leaves of lo's: datagrams that
# must not be fragmented fit it, or lo's MTU less the headers does not.
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.setsockopt(socket.SOL_IP, 10, 2)
for size in (16436 - 28, 16436 - 12 - 28):
    print("xp: bundle mtu send", size, send_to(c, LO, 7000, bytes(size)))
c.close()
print("xp: done")
