# Raw netlink messages packed by struct: a link dump of routing netlink,
# the generic netlink controller asked for its own family by name, and
# process events seen for a child's fork and exit.
import os, socket, struct

HDR = "=IHHII"


def messages(data):
    off = 0
    while off + 16 <= len(data):
        ln, typ, flags, seq, pid = struct.unpack_from(HDR, data, off)
        yield typ, data[off + 16:off + ln]
        off += (ln + 3) & ~3


def attrs(body):
    off = 0
    while off + 4 <= len(body):
        ln, typ = struct.unpack_from("=HH", body, off)
        yield typ, body[off + 4:off + ln]
        off += (ln + 3) & ~3


rt = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
rt.bind((0, 0))
ifinfo = struct.pack("=BxHiII", 0, 0, 0, 0, 0)
rt.send(struct.pack(HDR, 16 + len(ifinfo), 18, 0x301, 1, 0) + ifinfo)  # RTM_GETLINK, request | dump
names, done = [], False
while not done:
    for typ, body in messages(rt.recv(65536)):
        if typ == 3:
            done = True
        elif typ == 16:
            names += [v.rstrip(b"\0").decode() for t, v in attrs(body[16:]) if t == 3]
print("nl: links", " ".join(names))

genl = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 16)
name = b"nlctrl\0"
attr = struct.pack("=HH", 4 + len(name), 2) + name + b"\0" * (-len(name) % 4)
body = struct.pack("=BBH", 3, 1, 0) + attr  # CTRL_CMD_GETFAMILY, version 1
genl.send(struct.pack(HDR, 16 + len(body), 16, 1, 2, 0) + body)
for typ, body in messages(genl.recv(65536)):
    found = dict(attrs(body[4:]))
    print("nl: family", found[2].rstrip(b"\0").decode(), "id", struct.unpack("=H", found[1][:2])[0])

cn = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 11)
cn.bind((0, 1))
listen = struct.pack("=IIIIHHI", 1, 1, 1, 0, 4, 0, 1)  # id {1, 1}, seq, ack, len 4, op listen
cn.send(struct.pack(HDR, 16 + len(listen), 3, 0, 1, 0) + listen)
# The connector takes the request on its own worker, so the first fork may
# come before anyone listens: fork again until one child's fork and exit
# are both heard (events for earlier children are passed over).
cn.settimeout(0.5)
seen = []
for attempt in range(20):
    child = os.fork()
    if child == 0:
        os._exit(7)
    os.waitpid(child, 0)
    seen = []
    try:
        while len(seen) < 2:
            for typ, body in messages(cn.recv(256)):
                what = struct.unpack_from("=I", body, 20)[0]
                data = struct.unpack_from("=IIII", body, 36)
                if what == 1 and data[2] == child:
                    seen.append("fork from %s" % ("parent" if data[0] == os.getpid() else data[0]))
                elif what == 0x80000000 and data[0] == child:
                    seen.append("exit code %d signal %d" % (data[2], data[3]))
    except TimeoutError:
        continue
    break
print("nl: events", ", ".join(seen))
