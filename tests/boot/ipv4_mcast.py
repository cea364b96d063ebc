# The guest side of the multicast boot test: one socket on port 5000
# joins 239.1.2.3 on eth0, takes the host's datagrams to the group,
# blocks one source, shows /proc/net/igmp and mcfilter, and leaves when
# the host says so.
import socket
import struct

GROUP = '239.1.2.3'
IP_BLOCK_SOURCE = 38


def show(path, prefix):
    with open(path) as f:
        for line in f:
            print('mc: %s %s' % (prefix, line.rstrip('\n').replace('\t', ' ')), flush=True)


def next_datagram(s):
    data, peer = s.recvfrom(100)
    print('mc: got %s from %s' % (data.decode(), peer[0]), flush=True)
    return data


s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('', 5000))
s.settimeout(90)
mreq = struct.pack('4s4si', socket.inet_aton(GROUP), socket.inet_aton('10.0.2.15'), 0)
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
print('mc: joined', flush=True)
next_datagram(s)
src = struct.pack('4s4s4s', socket.inet_aton(GROUP), socket.inet_aton('10.0.2.15'), socket.inet_aton('10.0.2.1'))
s.setsockopt(socket.IPPROTO_IP, IP_BLOCK_SOURCE, src)
print('mc: blocked', flush=True)
show('/proc/net/mcfilter', 'filter')
next_datagram(s)
while next_datagram(s) != b'leave':
    pass
show('/proc/net/igmp', 'igmp')
s.setsockopt(socket.IPPROTO_IP, socket.IP_DROP_MEMBERSHIP, mreq)
print('mc: left', flush=True)
