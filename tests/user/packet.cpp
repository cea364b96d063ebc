// Packet sockets on the loopback device: the refusals as one table;
// frames of an experimental type sent whole through a raw socket and
// with a built header through a datagram socket, seen whole, as payload
// and by a tap in both directions, with their source addresses,
// truncation, the socket filter's cut and the auxiliary record; the
// statistics of a flooded socket; the receive ring's geometry, mapping,
// overflow and losing mark; device memberships counted per socket; the
// obsolete SOCK_PACKET type; a bound device going down and up; and
// /proc/net/packet.
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/if.h>
#include <kavix/if_arp.h>
#include <kavix/if_packet.h>
#include <kavix/if_ether.h>
#include <kavix/sockios.h>
#include <kavix/filter.h>
#include <kavix/capability.h>
#include <kavix/mman.h>
#include <kavix/poll.h>

#define PROC "/packet_proc"

namespace {

constexpr u16 PROTO = 0x88b5;
// Packet kinds of received frames.
constexpr int KIND_HOST = 0, KIND_OUTGOING = 4;

long sclose(long fd) { return sc(__NR_close, fd); }
long sioctl(long fd, unsigned long cmd, void *arg) { return sc(__NR_ioctl, fd, (long)cmd, (long)arg); }

// Every socket waits at most five seconds for a frame.
long psocket(long type, u16 proto)
{
	long fd = usock(SYS_SOCKET, AF_PACKET, type, htons(proto));
	if (fd >= 0) {
		const long tv[2] = {5, 0};
		usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
	}
	return fd;
}

long setopt(long fd, long level, long name, const void *v, long len)
{
	return usock(SYS_SETSOCKOPT, fd, level, name, (long)v, len);
}
long setint(long fd, long level, long name, int v) { return setopt(fd, level, name, &v, sizeof(v)); }

ifreq named(const char *name)
{
	ifreq r;
	umemset(&r, 0, sizeof(r));
	umemcpy(r.ifr_name, name, ustrlen(name) + 1);
	return r;
}

int lo_index;

link_sockaddr lladdr(int ifindex, u16 proto)
{
	link_sockaddr a;
	umemset(&a, 0, sizeof(a));
	a.family = AF_PACKET;
	a.protocol = htons(proto);
	a.ifindex = ifindex;
	a.hw_addr_len = 6;
	return a;
}

// The source a frame looped back to this host carries.
void check_from_lo(const link_sockaddr &from, int fromlen)
{
	CHECK_EQ(fromlen, 18);
	CHECK_EQ(from.family, AF_PACKET);
	CHECK_EQ(from.protocol, htons(PROTO));
	CHECK_EQ(from.ifindex, lo_index);
	CHECK_EQ(from.hw_type, ARPHRD_LOOPBACK);
	CHECK_EQ(from.packet_kind, KIND_HOST);
}

long pbind(long fd, int ifindex, u16 proto)
{
	link_sockaddr a = lladdr(ifindex, proto);
	return usock(SYS_BIND, fd, (long)&a, sizeof(a));
}

// A frame for lo's own (zero) address: header then n bytes of fill + i.
unsigned char frame[2048];
long send_frame(long fd, long n, int fill)
{
	umemset(frame, 0, 12);
	frame[12] = PROTO >> 8;
	frame[13] = PROTO & 0xff;
	for (long i = 0; i < n; i++)
		frame[14 + i] = (unsigned char)(fill + i);
	link_sockaddr to = lladdr(lo_index, PROTO);
	return usock(SYS_SENDTO, fd, (long)frame, 14 + n, 0, (long)&to, sizeof(to));
}

long precv(long fd, void *buf, long n, long flags, link_sockaddr *from, int *fromlen)
{
	*fromlen = (int)sizeof(*from);
	return usock(SYS_RECVFROM, fd, (long)buf, n, flags, (long)from, (long)fromlen);
}

// The middle of a /proc/net/packet line: a raw socket of PROTO on the
// device, hooked or not.
const char *proc_line(int ifindex, int hooked)
{
	static char line[32];
	char *p = line;
	for (const char *s = " 3    88b5   "; *s;)
		*p++ = *s++;
	char digits[12];
	int n = 0;
	do
		digits[n++] = (char)('0' + ifindex % 10);
	while ((ifindex /= 10));
	for (int i = n; i > 0; i--)
		*p++ = digits[i - 1];
	for (; n < 5; n++)
		*p++ = ' ';
	*p++ = ' ';
	*p++ = (char)('0' + hooked);
	*p++ = ' ';
	*p = 0;
	return line;
}

int no_raw_cap(void *)
{
	if (drop_capability(CAP_NET_RAW))
		return 2;
	return psocket(SOCK_RAW, PROTO) == -EPERM ? 0 : 1;
}

void test_refusals()
{
	group("refusals");
	CHECK_EQ(run_child(no_raw_cap, nullptr), 0);
	CHECK_EQ(psocket(SOCK_STREAM, PROTO), -ESOCKTNOSUPPORT);
	long fd = psocket(SOCK_RAW, 0);
	CHECK(fd >= 0);
	link_sockaddr a = lladdr(lo_index, PROTO);
	link_sockaddr wrong_family = a;
	wrong_family.family = AF_INET;
	link_sockaddr no_dev = lladdr(9999, PROTO);
	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{"short bind", usock(SYS_BIND, fd, (long)&a, 10), -EINVAL},
		{"bind family", usock(SYS_BIND, fd, (long)&wrong_family, sizeof(a)), -EINVAL},
		{"bind device", usock(SYS_BIND, fd, (long)&no_dev, sizeof(a)), -ENODEV},
		{"send device", usock(SYS_SENDTO, fd, (long)frame, 20, 0, (long)&no_dev, sizeof(a)), -ENXIO},
		{"send short name", usock(SYS_SENDTO, fd, (long)frame, 20, 0, (long)&a, 12), -EINVAL},
		{"out of band", usock(SYS_RECVFROM, fd, (long)frame, 20, MSG_OOB, 0, 0), -EINVAL},
		{"threshold size", setopt(fd, SOL_PACKET, PACKET_COPY_THRESH, "ab", 2), -EINVAL},
		{"unknown option", setint(fd, SOL_PACKET, 77, 1), -ENOPROTOOPT},
		{"short membership", setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, frame, 8), -EINVAL},
	};
	for (auto &c : cases)
		if (c.got != c.want)
			uprintf("  %s: %ld, want %ld\n", c.what, c.got, c.want);
	for (auto &c : cases)
		CHECK_EQ(c.got, c.want);

	// The link header does not count against the MTU of a raw socket.
	ifreq mtu = named("lo");
	CHECK_EQ(sioctl(fd, SIOCGIFMTU, &mtu), 0);
	static unsigned char big[20000];
	link_sockaddr to = lladdr(lo_index, PROTO);
	CHECK((unsigned)mtu.ifr_mtu + 15 <= sizeof(big));
	CHECK_EQ(usock(SYS_SENDTO, fd, (long)big, mtu.ifr_mtu + 15, 0, (long)&to, sizeof(to)), -EMSGSIZE);
	long dg = psocket(SOCK_DGRAM, PROTO);
	CHECK_EQ(usock(SYS_SENDTO, dg, (long)big, mtu.ifr_mtu + 1, 0, (long)&to, sizeof(to)), -EMSGSIZE);
	sclose(dg);
	sclose(fd);
}

void test_exchange()
{
	group("exchange");
	long tx = psocket(SOCK_RAW, 0), raw = psocket(SOCK_RAW, PROTO), dgram = psocket(SOCK_DGRAM, PROTO);
	long tap = psocket(SOCK_RAW, ETH_P_ALL);
	CHECK(tx >= 0 && raw >= 0 && dgram >= 0 && tap >= 0);
	CHECK_EQ(pbind(raw, lo_index, PROTO), 0);
	CHECK_EQ(pbind(tap, lo_index, ETH_P_ALL), 0);
	CHECK_EQ(setint(dgram, SOL_PACKET, PACKET_AUXDATA, 1), 0);
	// The filter keeps 50 bytes of each frame.
	sock_filter keep50 = {0x06, 0, 0, 50};
	sock_fprog prog = {1, &keep50};
	CHECK_EQ(setopt(dgram, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), 0);

	CHECK_EQ(send_frame(tx, 100, 7), 114);
	unsigned char buf[256];
	link_sockaddr from;
	int fromlen;
	int inq = -1;
	CHECK_EQ(sioctl(raw, SIOCINQ, &inq), 0);
	CHECK_EQ(inq, 114);
	CHECK_EQ(precv(raw, buf, sizeof(buf), 0, &from, &fromlen), 114);
	CHECK(!umemcmp(buf, frame, 114));
	check_from_lo(from, fromlen);
	CHECK_EQ(from.hw_addr_len, 6);

	// The tap sees the frame leave, then arrive.
	CHECK_EQ(precv(tap, buf, sizeof(buf), 0, &from, &fromlen), 114);
	CHECK_EQ(from.packet_kind, KIND_OUTGOING);
	CHECK_EQ(precv(tap, buf, sizeof(buf), 0, &from, &fromlen), 114);
	CHECK_EQ(from.packet_kind, KIND_HOST);

	// The datagram socket: payload only, cut by the filter, the original
	// length in the auxiliary record; a short buffer truncates.
	iovec iov = {buf, 10};
	alignas(4) unsigned char control[64];
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	CHECK_EQ(usock(SYS_RECVMSG, dgram, (long)&msg, MSG_TRUNC), 50);
	CHECK(msg.msg_flags & MSG_TRUNC);
	CHECK(!umemcmp(buf, frame + 14, 10));
	CHECK_EQ(from.ifindex, lo_index);
	auto *cm = (cmsghdr *)control;
	CHECK(msg.msg_controllen >= CMSG_LEN(sizeof(packet_aux_record)));
	CHECK_EQ(cm->cmsg_level, SOL_PACKET);
	CHECK_EQ(cm->cmsg_type, PACKET_AUXDATA);
	auto *aux = (packet_aux_record *)CMSG_DATA(cm);
	CHECK_EQ(aux->orig_len, 100u);
	CHECK_EQ(aux->stored_len, 50u);
	CHECK(aux->frame_status & TP_STATUS_USER);

	// A datagram socket's send gets its link header from the device.
	link_sockaddr to = lladdr(lo_index, PROTO);
	CHECK_EQ(usock(SYS_SENDTO, dgram, (long)"built", 5, 0, (long)&to, sizeof(to)), 5);
	CHECK_EQ(precv(raw, buf, sizeof(buf), 0, &from, &fromlen), 19);
	CHECK_EQ(buf[12] * 256 + buf[13], PROTO);
	CHECK(!umemcmp(buf + 14, "built", 5));

	link_sockaddr name;
	int namelen = sizeof(name);
	CHECK_EQ(usock(SYS_GETSOCKNAME, raw, (long)&name, (long)&namelen), 0);
	CHECK_EQ(namelen, 18);
	CHECK_EQ(name.ifindex, lo_index);
	CHECK_EQ(name.protocol, htons(PROTO));
	CHECK_EQ(name.hw_type, ARPHRD_LOOPBACK);
	CHECK(ufile_has(PROC "/net/packet", "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n"));
	CHECK(ufile_has(PROC "/net/packet", proc_line(lo_index, 1)));

	// Down, the bound socket is unhooked with ENETDOWN pending; up again it
	// receives.
	long inet = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	ifreq flags = named("lo");
	CHECK_EQ(sioctl(inet, SIOCGIFFLAGS, &flags), 0);
	flags.ifr_flags &= ~IFF_UP;
	CHECK_EQ(sioctl(inet, SIOCSIFFLAGS, &flags), 0);
	int err = 0, errlen = sizeof(err);
	CHECK_EQ(usock(SYS_GETSOCKOPT, raw, SOL_SOCKET, SO_ERROR, (long)&err, (long)&errlen), 0);
	CHECK_EQ(err, ENETDOWN);
	CHECK(ufile_has(PROC "/net/packet", proc_line(lo_index, 0)));
	CHECK_EQ(send_frame(tx, 4, 0), -ENETDOWN);
	flags.ifr_flags |= IFF_UP;
	CHECK_EQ(sioctl(inet, SIOCSIFFLAGS, &flags), 0);
	CHECK_EQ(send_frame(tx, 4, 1), 18);
	CHECK_EQ(precv(raw, buf, sizeof(buf), 0, &from, &fromlen), 18);
	sclose(inet);
	sclose(tx);
	sclose(raw);
	sclose(dgram);
	sclose(tap);
}

packet_stats_record read_stats(long fd)
{
	packet_stats_record st = {~0u, ~0u};
	int len = sizeof(st);
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_PACKET, PACKET_STATISTICS, (long)&st, (long)&len), 0);
	CHECK_EQ(len, (int)sizeof(st));
	return st;
}

void test_stats()
{
	group("statistics");
	long tx = psocket(SOCK_RAW, 0), rx = psocket(SOCK_DGRAM, PROTO);
	CHECK_EQ(pbind(rx, lo_index, PROTO), 0);
	CHECK_EQ(setint(rx, SOL_SOCKET, SO_RCVBUF, 4096), 0);
	for (int i = 0; i < 20; i++)
		CHECK_EQ(send_frame(tx, 1000, i), 1014);
	packet_stats_record st = read_stats(rx);
	CHECK_EQ(st.rx_packets, 20u);
	CHECK(st.rx_drops > 0 && st.rx_drops < 20);
	// What was not dropped is queued, in order.
	unsigned char buf[1100];
	unsigned queued = 0;
	while (usock(SYS_RECVFROM, rx, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) == 1000) {
		CHECK_EQ(buf[0], queued);
		queued++;
	}
	CHECK_EQ(queued, 20 - st.rx_drops);
	st = read_stats(rx);
	CHECK_EQ(st.rx_packets, 0u);
	CHECK_EQ(st.rx_drops, 0u);
	sclose(tx);
	sclose(rx);
}

void test_ring()
{
	group("ring");
	long tx = psocket(SOCK_RAW, 0), rx = psocket(SOCK_RAW, PROTO);
	CHECK_EQ(pbind(rx, lo_index, PROTO), 0);
	struct {
		ring_request req;
		long want;
	} geometry[] = {
		{{4096, 1, 48, 85}, -EINVAL},   // under the header
		{{4096, 1, 60, 68}, -EINVAL},   // not a multiple of 16
		{{4096, 2, 2048, 5}, -EINVAL},  // two frames a block make 4
		{{6000, 1, 2000, 3}, -EINVAL},  // not whole pages
		{{4096, 1, 8192, 0}, -EINVAL},  // no frame in a block
		// A block array whose size wraps the address space's width.
		{{4096, 0x40000001, 4096, 0x40000001}, -ENOMEM},
		{{4096, 1, 64, 64}, 0},
		{{4096, 2, 2048, 4}, -EBUSY},   // a ring is there
	};
	for (auto &g : geometry)
		CHECK_EQ(setopt(rx, SOL_PACKET, PACKET_RX_RING, &g.req, sizeof(g.req)), g.want);
	ring_request none = {0, 0, 0, 0};
	CHECK_EQ(setopt(rx, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none)), 0);
	ring_request req = {4096, 2, 2048, 4};
	CHECK_EQ(setopt(rx, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)), 0);
	CHECK_EQ(sc(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0), -EINVAL);
	long map = sc(__NR_mmap2, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
	CHECK(is_addr(map));
	if (!is_addr(map))
		return;
	auto *ring = (unsigned char *)map;
	auto hdr = [&](int i) { return (volatile ring_frame_header *)(ring + i * 2048); };
	for (int i = 0; i < 4; i++)
		CHECK_EQ(hdr(i)->frame_status, (unsigned)TP_STATUS_KERNEL);
	pollfd pfd = {(int)rx, POLLIN, 0};
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 0), 0);

	// Six frames into four: two lost.
	for (int i = 0; i < 6; i++)
		CHECK_EQ(send_frame(tx, 100, 16 * i), 114);
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 0), 1);
	for (int i = 0; i < 4; i++) {
		volatile ring_frame_header *h = hdr(i);
		CHECK_EQ(h->frame_status, (unsigned)TP_STATUS_USER);
		CHECK_EQ(h->orig_len, 114u);
		CHECK_EQ(h->stored_len, 114u);
		CHECK_EQ(h->net_offset, 80);
		CHECK_EQ(h->link_offset, 66);
		CHECK_EQ(ring[i * 2048 + h->link_offset + 14], 16 * i);
		auto *sll = (link_sockaddr *)(ring + i * 2048 + RING_ADDR_OFFSET);
		CHECK_EQ(sll->ifindex, lo_index);
		CHECK_EQ(sll->protocol, htons(PROTO));
	}
	// The frame after a loss carries the losing mark.
	hdr(0)->frame_status = TP_STATUS_KERNEL;
	CHECK_EQ(send_frame(tx, 100, 99), 114);
	CHECK_EQ(hdr(0)->frame_status, (unsigned)(TP_STATUS_USER | TP_STATUS_LOSING));
	CHECK_EQ(ring[66 + 14], 99);
	packet_stats_record st = read_stats(rx);
	CHECK_EQ(st.rx_packets, 7u);
	CHECK_EQ(st.rx_drops, 2u);

	// Mapped, the ring cannot change.
	CHECK_EQ(setopt(rx, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none)), -EBUSY);
	CHECK_EQ(sc(__NR_munmap, map, 8192), 0);
	CHECK_EQ(setopt(rx, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none)), 0);
	// Without the ring frames queue again.
	CHECK_EQ(send_frame(tx, 10, 0), 24);
	unsigned char buf[64];
	link_sockaddr from;
	int fromlen;
	CHECK_EQ(precv(rx, buf, sizeof(buf), 0, &from, &fromlen), 24);
	// A ring still mapped at close is freed with the socket.
	CHECK_EQ(setopt(rx, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)), 0);
	map = sc(__NR_mmap2, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
	CHECK(is_addr(map));
	sclose(rx);
	CHECK_EQ(send_frame(tx, 10, 0), 24);
	CHECK_EQ(sc(__NR_munmap, map, 8192), 0);

	// With a copy threshold, a frame too long for its ring frame is
	// stored cut and also queued whole, link header and source included.
	rx = psocket(SOCK_RAW, PROTO);
	CHECK_EQ(pbind(rx, lo_index, PROTO), 0);
	CHECK_EQ(setint(rx, SOL_PACKET, PACKET_COPY_THRESH, 1), 0);
	ring_request small = {4096, 1, 256, 16};
	CHECK_EQ(setopt(rx, SOL_PACKET, PACKET_RX_RING, &small, sizeof(small)), 0);
	map = sc(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
	CHECK(is_addr(map));
	if (!is_addr(map))
		return;
	CHECK_EQ(send_frame(tx, 200, 3), 214);
	auto *h = (volatile ring_frame_header *)map;
	CHECK_EQ(h->frame_status, (unsigned)(TP_STATUS_USER | TP_STATUS_COPY));
	CHECK_EQ(h->orig_len, 214u);
	CHECK_EQ(h->stored_len, 256u - 66u);
	static unsigned char whole[300];
	umemset(&from, 0x5a, sizeof(from));
	CHECK_EQ(precv(rx, whole, sizeof(whole), MSG_DONTWAIT, &from, &fromlen), 214);
	CHECK(!umemcmp(whole, frame, 214));
	check_from_lo(from, fromlen);
	CHECK_EQ(sc(__NR_munmap, map, 4096), 0);
	sclose(rx);
	sclose(tx);
}

void test_memberships()
{
	group("memberships");
	long fd = psocket(SOCK_RAW, PROTO);
	membership_request mr;
	umemset(&mr, 0, sizeof(mr));
	mr.ifindex = lo_index;
	mr.type = PACKET_MR_MULTICAST;
	mr.addr_len = 6;
	const unsigned char group_addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
	umemcpy(mr.address, group_addr, 6);
	const char *listed = "lo              1     0     01005e0000fb\n";
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK(ufile_has(PROC "/net/dev_mcast", listed));
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK(ufile_has(PROC "/net/dev_mcast", listed));
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK(!ufile_has(PROC "/net/dev_mcast", "01005e0000fb"));
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), -EADDRNOTAVAIL);
	membership_request longer = mr;
	longer.addr_len = 7;
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &longer, sizeof(longer)), -EINVAL);
	// The copied length must cover the address.
	longer.addr_len = 10;
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &longer, 16), -EINVAL);
	membership_request nodev = mr;
	nodev.ifindex = 9999;
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &nodev, sizeof(nodev)), -ENODEV);
	// Close undoes what is left.
	CHECK_EQ(setopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	CHECK(ufile_has(PROC "/net/dev_mcast", listed));
	sclose(fd);
	CHECK(!ufile_has(PROC "/net/dev_mcast", "01005e0000fb"));
}

void test_spkt()
{
	group("SOCK_PACKET");
	long fd = psocket(SOCK_PACKET, PROTO);
	CHECK(fd >= 0);
	sockaddr bylen = {};
	bylen.sa_family = AF_PACKET;
	umemcpy(bylen.sa_data, "lo", 3);
	CHECK_EQ(usock(SYS_BIND, fd, (long)&bylen, 18), -EINVAL);
	CHECK_EQ(usock(SYS_BIND, fd, (long)&bylen, sizeof(bylen)), 0);
	sockaddr name;
	int namelen = sizeof(name);
	CHECK_EQ(usock(SYS_GETSOCKNAME, fd, (long)&name, (long)&namelen), 0);
	CHECK_EQ(namelen, 16);
	CHECK(!umemcmp(name.sa_data, "lo\0", 3));
	devname_sockaddr to;
	umemset(&to, 0, sizeof(to));
	to.family = AF_PACKET;
	umemcpy(to.name, "lo", 3);
	to.protocol = htons(PROTO);
	CHECK_EQ(usock(SYS_SENDTO, fd, (long)frame, 20, 0, 0, 0), -ENOTCONN);
	umemcpy(to.name, "nosuch", 7);
	CHECK_EQ(usock(SYS_SENDTO, fd, (long)frame, 20, 0, (long)&to, sizeof(to)), -ENODEV);
	umemcpy(to.name, "lo\0\0\0\0", 7);
	umemset(frame, 0, 12);
	frame[12] = PROTO >> 8;
	frame[13] = PROTO & 0xff;
	umemcpy(frame + 14, "whole", 5);
	CHECK_EQ(usock(SYS_SENDTO, fd, (long)frame, 19, 0, (long)&to, sizeof(to)), 19);
	unsigned char buf[64];
	devname_sockaddr from;
	int fromlen = sizeof(from);
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), 0, (long)&from, (long)&fromlen), 19);
	CHECK(!umemcmp(buf, frame, 19));
	CHECK_EQ(fromlen, 18);
	CHECK_EQ(from.family, ARPHRD_LOOPBACK);
	CHECK(!umemcmp(from.name, "lo\0", 3));
	CHECK_EQ(from.protocol, htons(PROTO));

	// A device name of 13 characters is sent to and seen whole.
	long inet = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	const char *longname = "lo-thirteen-c";
	auto rename = [&](const char *old_name, const char *new_name) {
		ifreq f = named(old_name);
		CHECK_EQ(sioctl(inet, SIOCGIFFLAGS, &f), 0);
		f.ifr_flags &= ~IFF_UP;
		CHECK_EQ(sioctl(inet, SIOCSIFFLAGS, &f), 0);
		ifreq n = named(old_name);
		umemcpy(n.ifr_newname, new_name, ustrlen(new_name) + 1);
		CHECK_EQ(sioctl(inet, SIOCSIFNAME, &n), 0);
		f = named(new_name);
		CHECK_EQ(sioctl(inet, SIOCGIFFLAGS, &f), 0);
		f.ifr_flags |= IFF_UP;
		CHECK_EQ(sioctl(inet, SIOCSIFFLAGS, &f), 0);
	};
	rename("lo", longname);
	int err = 0, errlen = sizeof(err);
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_ERROR, (long)&err, (long)&errlen), 0);
	CHECK_EQ(err, ENETDOWN); // from the rename's down
	umemcpy(to.name, longname, 14);
	CHECK_EQ(usock(SYS_SENDTO, fd, (long)frame, 19, 0, (long)&to, sizeof(to)), 19);
	umemset(&from, 0x5a, sizeof(from));
	fromlen = sizeof(from);
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), 0, (long)&from, (long)&fromlen), 19);
	CHECK(!umemcmp(from.name, longname, 14));
	rename(longname, "lo");
	sclose(inet);
	sclose(fd);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)PROC, 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	long inet = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	ifreq lo = named("lo");
	CHECK_EQ(sioctl(inet, SIOCGIFINDEX, &lo), 0);
	lo_index = lo.ifr_ifindex;
	CHECK_EQ(sioctl(inet, SIOCGIFFLAGS, &lo), 0);
	lo.ifr_flags |= IFF_UP;
	CHECK_EQ(sioctl(inet, SIOCSIFFLAGS, &lo), 0);
	sclose(inet);
	test_refusals();
	test_exchange();
	test_stats();
	test_ring();
	test_memberships();
	test_spkt();
	CHECK_EQ(sc(__NR_umount2, (long)PROC, 0), 0);
	return 0;
}
