# The guest's half of the card test: datagrams out through both framings,
# then what comes back in through the test AH state.
import socket, struct


def addr(a):
    return socket.inet_aton(a) + bytes(12)


def attr(t, payload):
    return struct.pack("=HH", 4 + len(payload), t) + payload + bytes(-len(payload) % 4)


# The ESP state in UDP to port 4500, as a raw unit-6 NEWSA: selector,
# identity, source, lifetimes, counters, then reqid 3, family 2,
# transport mode; SHA-1 authentication and the encapsulation template.
G, P, INF = "10.0.2.15", "10.0.2.1", 2**64 - 1
info = (addr(P) + addr(G) + bytes(8) + struct.pack("=HBBBxxxiI", 2, 0, 0, 0, 0, 0) +
        addr(P) + struct.pack(">I", 0x503) + struct.pack("=Bxxx", 50) + addr(G) +
        struct.pack("=8Q", *[INF] * 8) + bytes(32) + bytes(12) + struct.pack("=IIHBBBxxx", 0, 3, 2, 0, 0, 0))
auth = attr(1, b"sha1".ljust(64, b"\0") + struct.pack("=I", 160) + bytes(range(20)))
encap = attr(4, struct.pack("=H", 2) + struct.pack(">HH", 4500, 4500) + bytes(18))
ctl = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 6)
body = info + auth + encap
ctl.send(struct.pack("=IHHII", 16 + len(body), 16, 0x5, 1, 0) + body)
reply = ctl.recv(4096)
print("xc: esp state", -struct.unpack_from("=i", reply, 16)[0] if struct.unpack_from("=H", reply, 4)[0] == 2 else "?",
      flush=True)

rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("10.0.2.15", 7002))
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for port, n in [(7001, 1), (7001, 2), (7001, 3), (7003, 1), (7003, 2)]:
    tx.sendto(b"out %d %d" % (port, n), ("10.0.2.1", port))
print("xc: sent", flush=True)
got = []
rx.settimeout(20)
try:
    while len(got) < 3:
        got.append(rx.recv(100))
        rx.settimeout(4)  # the rest come together; one more would be a fault
except socket.timeout:
    pass
print("xc: received", got, flush=True)
