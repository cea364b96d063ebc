# A pipe's write end passed over a socket pair and used by the receiver, a
# listening socket of its own accepted from, and a datagram pair that
# carries the sender's credentials.
import os, socket

a, b = socket.socketpair()
r, w = os.pipe()
socket.send_fds(a, [b"pipe"], [w])
msg, fds, flags, addr = socket.recv_fds(b, 16, 4)
os.close(w)
os.write(fds[0], b"written through the passed end")
os.close(fds[0])
print("passfd:", msg.decode(), os.read(r, 100).decode())

srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind("\0passfd-listener")
srv.listen(1)
c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
c.connect("\0passfd-listener")
s, _ = srv.accept()
c.sendall(b"ping")
print("accept:", s.recv(4).decode(), s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12) != b"")

d1, d2 = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
d2.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
d1.send(b"creds")
data, anc, flags, addr = d2.recvmsg(16, socket.CMSG_SPACE(12))
pid = int.from_bytes(anc[0][2][:4], "little")
print("credentials:", data.decode(), pid == os.getpid())
