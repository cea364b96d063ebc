// IPv4 in two environments, reassembly, the ICMP rate bucket and the
// multipath choice. Environments: each has its own device records and
// switches (a device starts with its own environment's "default", which
// reaches only its devices that never had the item written, through its
// own net.ipv4.conf tree), its own routes in /proc/net/route, ARP entries
// in /proc/net/arp (arp_filter and arp_accept followed) and route cache
// entries (a flush asked by one leaves the other's; a deferred one waits
// its delay), its own fragment queue for the same datagram, its own TCP
// listener on a port both listen on (a SYN through its device reaches
// only that one, a port only the other listens on is closed here, and
// /proc/net/tcp lists its own), SYN cookies once a listener's table is
// full, ICMP errors reaching connecting, listening and established TCP
// sockets, time-wait recycling with peer records of each environment's
// own and a bound connect taking a time-wait 4-tuple over; raw sends
// and ICMP answers through corked output; raw ICMP is
// refused outside the host; a deleted primary takes its secondaries or
// promotes one; and stopping an environment resets and finishes its
// orphaned connections and frees what it had. Reassembly: overlaps keep
// the earlier head and drop what a newer piece covers, uneven middles are
// cut, 65535 bytes is the limit, and a flood or what never completes
// is let go. A route of two next hops takes the source of the hop
// chosen. The route cache's expiry and secret rebuild run on their own
// timers, which their settings bring forward. The connection hash's
// secret waits for the first socket that can connect, and route
// messages' attributes are checked for their lengths. A deleted address
// is freed only after a grace period, and so is a device's record a
// reader may still hold; a device with addresses unregisters without
// waiting out a poll for their references, and so does one whose traffic
// left route cache entries, a neighbour, a socket's route, a joined group
// or a link event behind; a renamed device's addresses take its new name
// in their labels.
#include <kavix/selftest.h>
#include <kavix/netfilter.h>
#include "ipv4_frag.h"
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <kavix/netlink_abi.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/sockios.h>
#include <kavix/udp.h>
#include <kavix/in.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/sysctl.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/inet.h>
#include <kavix/bottom_half.h>
#include <kavix/mm.h>
#include <kavix/ip.h>
#include <kavix/igmp.h>
#include <kavix/fs.h>
#include <asm/uaccess.h>
#include <asm/checksum.h>
#include <net/ip.h>
#include <net/tcp_conn.h>
#include <net/sock.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <net/inetpeer.h>
#include <net/inet_hashtables.h>
#include <kavix/rcupdate.h>
#include "net_env.h"
#include "tcp_wire.h"
#include "nl_socket.h"
#include "../../net/ipv4/internal.h"

namespace {

struct test_env env_a, env_b;
int tdev_sent;

// The last TCP segment the card sent, and the resets among them.
struct {
	u32 seq, ack, len;
	u8 flags;
	int resets;
} tdev_tcp;

// The IP frames the card sent while cork_log.on: each header with its
// options, where its payload sat, and the payload bytes by fragment
// offset (of a datagram up to sizeof(data)).
struct {
	bool on;
	int n;
	struct {
		u8 hdr[60];
		bool aligned; // the payload on 8 bytes
	} frames[8];
	u8 data[4096];
} cork_log;

void cork_log_frame(struct sk_buff *skb)
{
	if (!cork_log.on || cork_log.n == 8 || skb->len < ETH_HLEN + sizeof(struct iphdr) ||
	    ((const struct ethhdr *)skb->data)->h_proto != htons(ETH_P_IP) || skb_is_nonlinear(skb))
		return;
	auto *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
	unsigned hlen = iph->ihl * 4u, len = ntohs(iph->tot_len);
	auto &f = cork_log.frames[cork_log.n++];
	memcpy(f.hdr, iph, hlen);
	f.aligned = !(((unsigned long)iph + hlen) & 7);
	unsigned off = (ntohs(iph->frag_off) & IP_OFFSET) * 8u;
	if (len > hlen && off + len - hlen <= sizeof(cork_log.data))
		memcpy(cork_log.data + off, (const u8 *)iph + hlen, len - hlen);
}

// The IGMP messages the card sent: how many, the last one's source and
// its first bytes.
struct {
	int n;
	__be32 saddr;
	u8 msg[16];
} igmp_log;

void igmp_log_frame(struct sk_buff *skb)
{
	if (skb->len < ETH_HLEN + sizeof(struct iphdr) || skb_is_nonlinear(skb) ||
	    ((const struct ethhdr *)skb->data)->h_proto != htons(ETH_P_IP))
		return;
	auto *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
	unsigned hlen = iph->ihl * 4u;
	if (iph->protocol != IPPROTO_IGMP || skb->len < ETH_HLEN + hlen + 8)
		return;
	unsigned len = skb->len - ETH_HLEN - hlen;
	igmp_log.n++;
	igmp_log.saddr = iph->saddr;
	memset(igmp_log.msg, 0, sizeof(igmp_log.msg));
	memcpy(igmp_log.msg, (const u8 *)iph + hlen, len < sizeof(igmp_log.msg) ? len : sizeof(igmp_log.msg));
}

int tdev_xmit(struct sk_buff *skb, struct net_device *)
{
	tdev_sent++;
	cork_log_frame(skb);
	igmp_log_frame(skb);
	struct wire_out o;
	const char *bad;
	if (wire_tcp_out(skb, &o, &bad) && !bad) {
		tdev_tcp.seq = o.seq;
		tdev_tcp.ack = o.ack;
		tdev_tcp.flags = o.flags;
		tdev_tcp.len = o.len;
		tdev_tcp.resets += !!(o.flags & TCPH_RST);
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void tdev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = tdev_xmit;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 100;
	dev->features |= NETIF_F_VIRTUAL; // environments make only virtual devices
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x44, 1};
	memcpy(dev->address, addr, ETH_ALEN);
}

int del_addr(struct net_device *dev, const char *addr)
{
	RtnlGuard g;
	struct in_device *idev = __in_dev_get(dev);
	for (struct in_ifaddr **ifap = &idev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next)
		if ((*ifap)->ifa_local == in_aton(addr)) {
			inet_del_ifa(idev, ifap, 1);
			return 0;
		}
	return -EADDRNOTAVAIL;
}

struct in_ifaddr *find_addr(struct net_device *dev, const char *addr)
{
	for (struct in_ifaddr *ifa = __in_dev_get(dev)->ifa_list; ifa; ifa = ifa->ifa_next)
		if (ifa->ifa_local == in_aton(addr))
			return ifa;
	return nullptr;
}

int add_route(struct net_device *dev, const char *dst, int plen, u32 realms = 0, bool del = false, u32 priority = 0,
	      const char *prefsrc = nullptr)
{
	struct fib_config cfg = {};
	cfg.fc_flow = realms;
	cfg.fc_priority = priority;
	cfg.fc_prefsrc = prefsrc ? in_aton(prefsrc) : 0;
	cfg.fc_dst = in_aton(dst);
	cfg.fc_dst_len = (u8)plen;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_scope = RT_SCOPE_LINK;
	cfg.fc_protocol = RTPROT_BOOT;
	cfg.fc_oif = dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE;
	RtnlGuard g;
	struct fib_table *tb = fib_new_table(dev_net(dev), RT_TABLE_MAIN);
	return !tb ? -ENOBUFS : del ? fn_hash_delete(tb, &cfg) : fn_hash_insert(tb, &cfg);
}

// Every CPU's traffic of one realm.
struct ip_rt_acct realm_traffic(int realm)
{
	struct ip_rt_acct sum = {};
	int cpu;
	for_each_possible_cpu(cpu) {
		const struct ip_rt_acct &a = ip_rt_acct[256 * cpu + realm];
		sum.o_bytes += a.o_bytes;
		sum.o_packets += a.o_packets;
		sum.i_bytes += a.i_bytes;
		sum.i_packets += a.i_packets;
	}
	return sum;
}

// An ARP request (or another operation) from sip (hardware
// 02:00:00:00:00:99) for tip, received on dev, claiming the address
// lengths hln and pln.
void arp_request_in(struct net_device *dev, const char *sip, const char *tip, u16 op = ARPOP_REQUEST,
		    u8 hln = ETH_ALEN, u8 pln = 4)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return;
	auto *a = (struct arphdr *)skb_put(skb, sizeof(struct arphdr) + 20);
	*a = {htons(ARPHRD_ETHER), htons(ETH_P_IP), hln, pln, htons(op)};
	auto *p = (u8 *)(a + 1);
	static const u8 sha[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};
	memcpy(p, sha, ETH_ALEN);
	__be32 s = in_aton(sip), t = in_aton(tip);
	memcpy(p + 6, &s, 4);
	memset(p + 10, 0, ETH_ALEN);
	memcpy(p + 16, &t, 4);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	skb->packet_kind = PACKET_HOST;
	local_bh_disable();
	arp_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
}

// ARP hooks of an environment: each counts what it sees and gives the
// verdict set for it.
int arp_seen_in, arp_seen_out;
unsigned arp_in_verdict = NF_ACCEPT, arp_out_verdict = NF_ACCEPT;
unsigned arp_in_hook(unsigned, struct sk_buff *, const struct net_device *, const struct net_device *,
		     int (*)(struct sk_buff *))
{
	arp_seen_in++;
	return arp_in_verdict;
}
unsigned arp_out_hook(unsigned, struct sk_buff *, const struct net_device *, const struct net_device *,
		      int (*)(struct sk_buff *))
{
	arp_seen_out++;
	return arp_out_verdict;
}
struct nf_hook_ops arp_in_ops = {{}, arp_in_hook, nullptr, NF_ARP, NF_ARP_IN, 0};
struct nf_hook_ops arp_out_ops = {{}, arp_out_hook, nullptr, NF_ARP, NF_ARP_OUT, 0};

// The first fragment of datagram 77 from 10.0.0.9 to dst, received on dev.
void first_fragment_in(struct net_device *dev, const char *dst)
{
	struct sk_buff *whole = ipv4_fragment_in(dev, in_aton("10.0.0.9"), in_aton(dst), 77, 0, 64, true, 0);
	if (whole) // not with one piece of two
		kfree_skb(whole);
}

// A UDP datagram from 10.0.0.9:4000 to dst:5000, received on dev.
void udp_in(struct net_device *dev, const char *dst)
{
	struct sk_buff *skb;
	struct iphdr *iph = ip_packet(&skb, sizeof(struct udphdr) + 4, IPPROTO_UDP, "10.0.0.9", dst);
	if (!iph)
		return;
	auto *uh = (struct udphdr *)(iph + 1);
	uh->source = htons(4000);
	uh->dest = htons(5000);
	uh->len = htons(sizeof(*uh) + 4);
	memcpy(uh + 1, "data", 4);
	ip_in(dev, skb);
}

// A TCP segment from src:sport to dst:dport, received on dev.
// A non-zero mss is sent as the segment's MSS option, a non-zero tsval
// as its time stamp (echoing none).
void tcp_in(struct net_device *dev, const char *src, const char *dst, u16 dport, u16 sport = 4000, u32 seq = 12345,
	    u8 flags = TCPH_SYN, u32 ack = 0, u16 mss = 0, u32 tsval = 0)
{
	u8 opt[16] = {};
	unsigned n = 0;
	if (mss) {
		const u8 m[4] = {TCPOPT_MSS, TCPOLEN_MSS, (u8)(mss >> 8), (u8)mss};
		memcpy(opt, m, sizeof(m));
		n += 4;
	}
	if (tsval) {
		const u8 ts[12] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP,
				   (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval, 0, 0, 0, 0};
		memcpy(opt + n, ts, sizeof(ts));
		n += 12;
	}
	struct wire_seg s = {};
	s.sport = sport;
	s.dport = dport;
	s.seq = seq;
	s.ack = ack;
	s.flags = flags;
	s.opt = opt;
	s.optlen = n;
	tcp_segment_in(dev, src, dst, s);
}

// An ICMP error from src about a TCP segment 10.1.0.1:sport ->
// 10.1.0.2:dport with sequence number seq; info is the gateway word
// (the next-hop MTU of "fragmentation needed").
void icmp_in(struct net_device *dev, u8 type, u8 code, u16 sport, u16 dport, u32 seq, u16 mtu = 0)
{
	unsigned len = sizeof(struct icmphdr) + sizeof(struct iphdr) + 8;
	struct sk_buff *skb;
	struct iphdr *iph = ip_packet(&skb, len, IPPROTO_ICMP, "10.1.0.2", "10.1.0.1");
	if (!iph)
		return;
	auto *ic = (struct icmphdr *)(iph + 1);
	ic->type = type;
	ic->code = code;
	ic->un.frag.mtu = htons(mtu);
	auto *q = (struct iphdr *)(ic + 1);
	fill_iphdr(q, 1040, IPPROTO_TCP, "10.1.0.1", "10.1.0.2");
	auto *ports = (__be16 *)(q + 1);
	ports[0] = htons(sport);
	ports[1] = htons(dport);
	*(__be32 *)(ports + 2) = htonl(seq);
	ic->checksum = csum_fold(csum_partial(ic, len, 0));
	ip_in(dev, skb);
}

// A TCP socket of the environment connecting without waiting to
// 10.1.0.2:port; its SYN is the card's last segment.
struct socket *tcp_connecting(struct test_env *e, u16 port)
{
	struct socket *s = nullptr;
	in_env(e, [&] {
		if (sock_create(AF_INET, SOCK_STREAM, 0, &s))
			return;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		sin.sin_addr.s_addr = in_aton("10.1.0.2");
		if (s->ops->connect(s, (struct sockaddr *)&sin, sizeof(sin), O_NONBLOCK) != -EINPROGRESS) {
			sock_release(s);
			s = nullptr;
		}
	});
	return s;
}

// A frame of an experimental type arriving on the device.
void frame_in(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return;
	auto *eh = (struct ethhdr *)skb_put(skb, ETH_HLEN + 4);
	memcpy(eh->h_dest, dev->address, ETH_ALEN);
	memset(eh->h_source, 0x22, ETH_ALEN);
	eh->h_proto = htons(0x88b5);
	skb->protocol = eth_type_trans(skb, dev);
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
}

// A packet socket of the environment (the host's with none) for every
// frame.
struct socket *packet_tap(struct test_env *e)
{
	struct socket *s = nullptr;
	int err = 0;
	auto make = [&] { err = sock_create(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL), &s); };
	if (e)
		in_env(e, make);
	else
		make();
	return err ? nullptr : s;
}

// The first value of the snmp file's second line of the group, e.g. Udp.
long snmp_first(const char *snmp, const char *group)
{
	const char *names = strstr(snmp, group);
	const char *values = names ? strstr(names + 1, group) : nullptr;
	if (!values)
		return -1;
	return (long)simple_strtoul(values + strlen(group), nullptr, 10);
}

// A UDP socket of the environment (the host's with none) bound to
// 0.0.0.0:port.
struct socket *udp_bound(struct test_env *e, u16 port, int *err)
{
	struct socket *s = nullptr;
	auto make = [&] {
		*err = sock_create(AF_INET, SOCK_DGRAM, 0, &s);
		if (*err)
			return;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		*err = s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin));
	};
	if (e)
		in_env(e, make);
	else
		make();
	return s;
}

// The n-th value (from 0) of the snmp file's second line of the group.
long snmp_nth(const char *snmp, const char *group, int n)
{
	const char *names = strstr(snmp, group);
	const char *v = names ? strstr(names + 1, group) : nullptr;
	if (!v)
		return -1;
	v += strlen(group);
	for (int i = 0; i < n && v; i++) {
		v = strchr(v, ' ');
		if (v)
			v++;
	}
	return v ? simple_strtol(v, nullptr, 10) : -1;
}

// A TCP socket of the environment (the host's with none) listening on
// 0.0.0.0:port.
struct socket *tcp_listening(struct test_env *e, u16 port, int *err)
{
	struct socket *s = nullptr;
	auto make = [&] {
		*err = sock_create(AF_INET, SOCK_STREAM, 0, &s);
		if (*err)
			return;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		*err = s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin));
		if (!*err)
			*err = s->ops->listen(s, 4);
	};
	if (e)
		in_env(e, make);
	else
		make();
	return s;
}

int open_requests(struct socket *s)
{
	struct listen_sock *lopt = s ? inet_csk(s->sk)->accept_queue.syn_table : nullptr;
	return lopt ? lopt->pending : -1;
}

char buf[4096];

bool has(const char *hay, const char *needle) { return strstr(hay, needle) != nullptr; }

struct rtable *local_route(struct net *net)
{
	struct flowi fl = {};
	fl.daddr = htonl(INADDR_LOOPBACK);
	struct rtable *rt = nullptr;
	return ip_route_output_key(net, &rt, &fl) ? nullptr : rt;
}

void test_envs(struct selftest_ctx *__kt)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT(start_env(&env_a, 211, "/ipv4-a"));
	KT_EXPECT(start_env(&env_b, 212, "/ipv4-b"));
	if (!env_a.ns || !env_b.ns) {
		set_fs(old_fs);
		return;
	}
	struct net *net_a = env_a.ns->net_ns, *net_b = env_b.ns->net_ns;

	// A device takes the switches of its own environment's "default",
	// and follows later writes to it: what was written on "default" is
	// not written on the device.
	int dflt_redirects[5] = {CTL_NET, 5, 16, -3, 4}, redirects = 0, conf_err = -1;
	in_env(&env_a, [&] {
		conf_err = do_sysctl(dflt_redirects, 5, nullptr, nullptr, &redirects, sizeof(redirects));
	});
	KT_EXPECT_EQ(conf_err, 0);
	struct net_device *dev_a = env_dev(&env_a, tdev_setup), *dev_b = env_dev(&env_b, tdev_setup);
	KT_EXPECT(dev_a && dev_b);
	if (!dev_a || !dev_b)
		goto out;
	KT_EXPECT_EQ(__in_dev_get(dev_a)->cnf.accept_redirects, 0);
	KT_EXPECT_EQ(__in_dev_get(dev_b)->cnf.accept_redirects, 1);
	KT_EXPECT_EQ(ipv4_devconf_dflt(&init_net)->accept_redirects, 1);
	redirects = 2;
	in_env(&env_a, [&] {
		conf_err = do_sysctl(dflt_redirects, 5, nullptr, nullptr, &redirects, sizeof(redirects));
	});
	KT_EXPECT_EQ(__in_dev_get(dev_a)->cnf.accept_redirects, 2);
	KT_EXPECT_EQ(__in_dev_get(dev_b)->cnf.accept_redirects, 1);

	// Addresses and routes: each environment's /proc/net/route lists its
	// own main table only.
	KT_EXPECT_EQ(add_addr(dev_a, "10.1.0.1", 24), 0);
	KT_EXPECT_EQ(add_addr(dev_b, "10.2.0.1", 24), 0);
	KT_EXPECT_EQ(add_route(dev_a, "10.9.0.0", 16), 0);
	KT_EXPECT_EQ(add_route(dev_a, "10.9.0.0", 16), -EEXIST);
	KT_EXPECT_EQ(add_route(dev_a, "10.9.0.1", 16), -EINVAL); // host bits set
	KT_EXPECT_EQ(add_route(dev_a, "10.9.0.0", 33), -EINVAL);
	KT_EXPECT(read_env_net(&env_a, "route", buf, sizeof(buf)) > 0);
	KT_EXPECT(has(buf, "ipt0\t0000010A\t00000000\t0001") && has(buf, "ipt0\t0000090A\t00000000\t0001"));
	KT_EXPECT(!has(buf, "0000020A"));
	KT_EXPECT(read_env_net(&env_b, "route", buf, sizeof(buf)) > 0);
	KT_EXPECT(has(buf, "ipt0\t0000020A") && !has(buf, "0000010A") && !has(buf, "0000090A"));
	// A listing registered while environments run reaches each of them:
	// unregistered, its file leaves both; registered again, it is back in
	// both with the environment's own lines.
	{
		static const struct {
			const char *file;
			void (*exit)(void);
			int (*init)(void);
		} listings[] = {
			{"tcp", tcp4_proc_exit, tcp4_proc_init},  {"udplite", udp4_proc_exit, udp4_proc_init},
			{"raw", raw_proc_exit, raw_proc_init},    {"route", fib_proc_exit, fib_proc_init},
		};
		for (const auto &l : listings) {
			l.exit();
			const bool gone = read_env_net(&env_a, l.file, buf, sizeof(buf)) == -ENOENT &&
					  read_env_net(&env_b, l.file, buf, sizeof(buf)) == -ENOENT;
			const int err = l.init();
			const bool back = read_env_net(&env_a, l.file, buf, sizeof(buf)) > 0 &&
					  read_env_net(&env_b, l.file, buf, sizeof(buf)) > 0;
			if (!gone || err || !back)
				printk("ipv4: listing %s: gone %d, registered %d, back %d\n", l.file, gone, err, back);
			KT_EXPECT(gone && !err && back);
		}
		KT_EXPECT(read_env_net(&env_b, "route", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, "ipt0\t0000020A") && !has(buf, "0000010A"));
	}
	KT_EXPECT_EQ(inet_addr_type(net_a, in_aton("10.1.0.1")), (unsigned)RTN_LOCAL);
	KT_EXPECT_EQ(inet_addr_type(net_b, in_aton("10.1.0.1")), (unsigned)RTN_UNICAST);
	KT_EXPECT_EQ(inet_addr_type(net_a, in_aton("10.1.0.255")), (unsigned)RTN_BROADCAST);

	// ARP: a request for the local address is answered and its sender
	// learnt, in that environment only.
	{
		int sent = tdev_sent;
		arp_request_in(dev_a, "10.1.0.2", "10.1.0.1");
		KT_EXPECT_EQ(tdev_sent, sent + 1);
		arp_request_in(dev_a, "10.1.0.3", "10.1.0.77"); // not ours: no answer, nothing learnt
		// Lengths other than the device's and IPv4's: the same.
		arp_request_in(dev_a, "10.1.0.4", "10.1.0.1", ARPOP_REQUEST, ETH_ALEN - 1, 4);
		arp_request_in(dev_a, "10.1.0.5", "10.1.0.1", ARPOP_REQUEST, ETH_ALEN, 16);
		KT_EXPECT_EQ(tdev_sent, sent + 1);
		KT_EXPECT(read_env_net(&env_a, "arp", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, "10.1.0.2         0x1         0x2         02:00:00:00:00:99     *        ipt0\n"));
		KT_EXPECT(!has(buf, "10.1.0.3") && !has(buf, "10.1.0.4") && !has(buf, "10.1.0.5"));
		KT_EXPECT(read_env_net(&env_b, "arp", buf, sizeof(buf)) > 0);
		KT_EXPECT(!has(buf, "10.1.0.2"));
		// arp_filter: no answer to a sender the reply could not reach
		// through this device.
		__in_dev_get(dev_a)->cnf.arp_filter = 1;
		arp_request_in(dev_a, "192.0.2.9", "10.1.0.1");
		KT_EXPECT_EQ(tdev_sent, sent + 1);
		__in_dev_get(dev_a)->cnf.arp_filter = 0;
		arp_request_in(dev_a, "192.0.2.9", "10.1.0.1");
		KT_EXPECT_EQ(tdev_sent, sent + 2);
		// An unsolicited reply is learnt only with "all"'s arp_accept.
		arp_request_in(dev_a, "10.1.0.8", "10.1.0.1", ARPOP_REPLY);
		KT_EXPECT(read_env_net(&env_a, "arp", buf, sizeof(buf)) > 0);
		KT_EXPECT(!has(buf, "10.1.0.8 "));
		ipv4_devconf_all(net_a)->arp_accept = 1;
		arp_request_in(dev_a, "10.1.0.8", "10.1.0.1", ARPOP_REPLY);
		ipv4_devconf_all(net_a)->arp_accept = 0;
		KT_EXPECT(read_env_net(&env_a, "arp", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, "10.1.0.8 "));

		// Through the environment's hooks: the request in, the answer
		// out. Dropped coming in, nothing is answered or learnt; dropped
		// going out, the sender is learnt but nothing is sent.
		int nf_err = -1;
		in_env(&env_a, [&] {
			nf_err = init_netfilter();
			if (!nf_err)
				nf_err = nf_register_hook(&arp_in_ops);
			if (!nf_err)
				nf_err = nf_register_hook(&arp_out_ops);
		});
		KT_EXPECT_EQ(nf_err, 0);
		const struct {
			const char *sip;
			unsigned in, out;
			int seen_in, seen_out, sent;
			bool learnt;
		} rows[] = {
			{"10.1.0.20", NF_ACCEPT, NF_ACCEPT, 1, 1, 1, true},
			{"10.1.0.21", NF_DROP, NF_ACCEPT, 1, 0, 0, false},
			{"10.1.0.22", NF_ACCEPT, NF_DROP, 1, 1, 0, true},
		};
		for (const auto &r : rows) {
			arp_in_verdict = r.in;
			arp_out_verdict = r.out;
			arp_seen_in = arp_seen_out = 0;
			const int before = tdev_sent;
			// In the device's environment, as its receive path runs.
			in_env(&env_a, [&] { arp_request_in(dev_a, r.sip, "10.1.0.1"); });
			KT_EXPECT(read_env_net(&env_a, "arp", buf, sizeof(buf)) > 0);
			char key[20];
			snprintf(key, sizeof(key), "%s ", r.sip);
			const bool ok = arp_seen_in == r.seen_in && arp_seen_out == r.seen_out &&
					tdev_sent - before == r.sent && has(buf, key) == r.learnt;
			if (!ok)
				printk("ipv4: arp hooks %s: in %d out %d sent %d\n", r.sip, arp_seen_in, arp_seen_out,
				       tdev_sent - before);
			KT_EXPECT(ok);
		}
		arp_in_verdict = arp_out_verdict = NF_ACCEPT;
		in_env(&env_a, [&] {
			if (!nf_err) {
				nf_unregister_hook(&arp_out_ops);
				nf_unregister_hook(&arp_in_ops);
			}
			fini_netfilter();
		});
	}

	// The collector: while every entry is held the cache stops at
	// max_size and lookups fail; released entries are collected to make
	// room again (any environment's: the oldest go), once idle for a
	// tick; each pressed run allows less idle time, so a few lookups may
	// fail first.
	{
		auto route_sysctl = [__kt](int id, int value) {
			int name[4] = {CTL_NET, 5, 18, id}, old = 0;
			size_t len = sizeof(old);
			KT_EXPECT_EQ(do_sysctl(name, 4, &old, &len, &value, sizeof(value)), 0);
			return old;
		};
		int total = rt_cache_entries(&init_net) + rt_cache_entries(net_a) + rt_cache_entries(net_b);
		int old_thresh = route_sysctl(4, 1), old_max = route_sysctl(5, total + 32), old_min = route_sysctl(6, 0);
		struct rtable *held[64];
		int n = 0, err = 0;
		for (; n < 64; n++) {
			struct flowi fl = {};
			fl.daddr = htonl(0x0A090001 + n); // 10.9.0.1 on: through dev_a
			if ((err = ip_route_output_key(net_a, &held[n], &fl)) != 0)
				break;
		}
		KT_EXPECT_EQ(err, -ENOBUFS);
		KT_EXPECT(n < 40);
		for (int i = 0; i < n; i++)
			ip_rt_put(held[i]);
		struct flowi fl = {};
		fl.daddr = in_aton("10.9.1.1");
		struct rtable *rt = nullptr;
		msleep(10);
		int tries = 0;
		while ((err = ip_route_output_key(net_a, &rt, &fl)) == -ENOBUFS && ++tries < 40)
			;
		KT_EXPECT_EQ(err, 0); // the table is as full as before: only collection made room
		if (!err)
			ip_rt_put(rt);
		route_sysctl(4, old_thresh);
		route_sysctl(5, old_max);
		route_sysctl(6, old_min);
	}

	// Realms: a packet from a source whose route names realm 5 counts as
	// coming from realm 5 into the realm of the route it takes (none for
	// a local one); without the realm nothing counts.
	{
		KT_EXPECT_EQ(add_route(dev_a, "10.6.0.0", 24, 5), 0);
		for (int pass = 0; pass < 2; pass++) {
			rt_cache_flush(net_a, 0);
			struct ip_rt_acct before = realm_traffic(5), none_before = realm_traffic(0);
			struct sk_buff *skb;
			if (ip_packet(&skb, 8, IPPROTO_UDP, "10.6.0.9", "10.1.0.1"))
				ip_in(dev_a, skb);
			struct ip_rt_acct after = realm_traffic(5), none_after = realm_traffic(0);
			KT_EXPECT_EQ(after.i_packets - before.i_packets, pass ? 0u : 1u);
			KT_EXPECT_EQ(after.i_bytes - before.i_bytes, pass ? 0u : 28u);
			KT_EXPECT_EQ(after.o_packets, before.o_packets);
			KT_EXPECT_EQ(none_after.o_packets - none_before.o_packets, pass ? 0u : 1u);
			if (!pass)
				KT_EXPECT_EQ(add_route(dev_a, "10.6.0.0", 24, 5, true), 0);
		}
	}

	// Which local addresses a device answers for, by arp_ignore: one of
	// the device's own, one of lo's that any device may give, and one of
	// lo's of host scope.
	{
		struct net_device *lo = net_a->loopback_dev;
		KT_EXPECT_EQ(add_addr(lo, "10.7.0.1", 24), 0);
		KT_EXPECT_EQ(add_addr(lo, "10.8.0.1", 24, RT_SCOPE_HOST), 0);
		static const struct {
			int level;
			const char *sip, *tip;
			bool answered;
		} cases[] = {
			{0, "10.1.0.2", "10.7.0.1", true},   {0, "10.1.0.2", "10.8.0.1", true},
			{1, "10.1.0.2", "10.7.0.1", false},  {1, "192.0.2.9", "10.1.0.1", true},
			{2, "192.0.2.9", "10.1.0.1", false}, {2, "10.1.0.2", "10.1.0.1", true},
			{3, "10.1.0.2", "10.7.0.1", true},   {3, "10.1.0.2", "10.8.0.1", false},
			{3, "10.1.0.2", "10.1.0.1", true},   {8, "10.1.0.2", "10.1.0.1", false},
			{9, "10.1.0.2", "10.1.0.1", true},
		};
		for (const auto &c : cases) {
			// The larger of the device's and "all"'s level decides.
			__in_dev_get(dev_a)->cnf.arp_ignore = c.level & 1 ? c.level : 0;
			ipv4_devconf_all(net_a)->arp_ignore = c.level;
			int sent = tdev_sent;
			arp_request_in(dev_a, c.sip, c.tip);
			KT_EXPECT_EQ(tdev_sent - sent, c.answered ? 1 : 0);
		}
		__in_dev_get(dev_a)->cnf.arp_ignore = 0;
		ipv4_devconf_all(net_a)->arp_ignore = 0;
		// Confirming without a local address picks one on dst's subnet.
		KT_EXPECT_EQ(inet_confirm_addr(net_a, dev_a, in_aton("10.1.0.5"), 0, RT_SCOPE_UNIVERSE), in_aton("10.1.0.1"));
		KT_EXPECT_EQ(inet_confirm_addr(net_a, dev_a, in_aton("10.5.0.5"), 0, RT_SCOPE_UNIVERSE), 0u);
		KT_EXPECT_EQ(inet_confirm_addr(net_a, nullptr, 0, in_aton("10.8.0.1"), RT_SCOPE_HOST), in_aton("10.8.0.1"));
		KT_EXPECT_EQ(inet_confirm_addr(net_b, nullptr, 0, in_aton("10.8.0.1"), RT_SCOPE_HOST), 0u);
		KT_EXPECT_EQ(del_addr(lo, "10.7.0.1"), 0);
		KT_EXPECT_EQ(del_addr(lo, "10.8.0.1"), 0);
	}

	// One flow, two environments: two cache entries; a flush in one
	// leaves the other's, once the other has no flush of its own pending
	// (its routes asked for a deferred one, which any flush run serves).
	{
		rt_cache_flush(net_b, 0);
		struct rtable *ra = local_route(net_a), *rb = local_route(net_b);
		KT_EXPECT(ra && rb && ra != rb);
		KT_EXPECT(ra && ra->dst.dev == net_a->loopback_dev);
		ip_rt_put(ra);
		ip_rt_put(rb);
		KT_EXPECT(rt_cache_entries(net_a) >= 1 && rt_cache_entries(net_b) >= 1);
		rt_cache_flush(net_a, 0);
		KT_EXPECT_EQ(rt_cache_entries(net_a), 0);
		KT_EXPECT(rt_cache_entries(net_b) >= 1);
		// A deferred flush leaves the entries until its delay is over.
		ip_rt_put(local_route(net_a));
		rt_cache_flush(net_a, HZ / 10);
		KT_EXPECT_EQ(rt_cache_entries(net_a), 1);
		msleep(300);
		KT_EXPECT_EQ(rt_cache_entries(net_a), 0);
		KT_EXPECT(rt_cache_entries(net_b) >= 1);
	}

	// One datagram, two environments, two queues; a piece again in the
	// first finds its queue.
	{
		int queues = ip_frag_nqueues();
		first_fragment_in(dev_a, "10.1.0.1");
		KT_EXPECT_EQ(ip_frag_nqueues(), queues + 1);
		first_fragment_in(dev_b, "10.1.0.1");
		KT_EXPECT_EQ(ip_frag_nqueues(), queues + 2);
		first_fragment_in(dev_a, "10.1.0.1");
		KT_EXPECT_EQ(ip_frag_nqueues(), queues + 2);
	}

	// Raw ICMP is refused outside the host on the protocol asked.
	{
		struct socket *s = nullptr;
		int err = 0;
		in_env(&env_a, [&] { err = sock_create(AF_INET, SOCK_RAW, IPPROTO_ICMP, &s); });
		KT_EXPECT_EQ(err, -EAFNOSUPPORT);
		in_env(&env_a, [&] { err = sock_create(AF_INET, SOCK_RAW, IPPROTO_RAW, &s); });
		KT_EXPECT_EQ(err, 0);
		if (!err)
			sock_release(s);
		err = sock_create(AF_INET, SOCK_RAW, IPPROTO_ICMP, &s);
		KT_EXPECT(err != -EAFNOSUPPORT);
		if (!err)
			sock_release(s);
	}

	// Both environments and the host bind the same UDP port; a datagram
	// through one environment's device reaches only its socket, and
	// each /proc/net/udp lists its own.
	{
		int ea, eb, eh, e2;
		struct socket *ua = udp_bound(&env_a, 5000, &ea), *ub = udp_bound(&env_b, 5000, &eb);
		struct socket *uh = udp_bound(nullptr, 5000, &eh), *ua2 = udp_bound(&env_a, 5000, &e2);
		KT_EXPECT_EQ(ea, 0);
		KT_EXPECT_EQ(eb, 0);
		KT_EXPECT_EQ(eh, 0);
		KT_EXPECT_EQ(e2, -EADDRINUSE); // within one environment the port is taken
		udp_in(dev_a, "10.1.0.1");
		KT_EXPECT(ua && skb_queue_len(&ua->sk->sk_receive_queue) == 1);
		KT_EXPECT(ub && skb_queue_len(&ub->sk->sk_receive_queue) == 0);
		KT_EXPECT(uh && skb_queue_len(&uh->sk->sk_receive_queue) == 0);
		// Each environment's snmp counts its own datagrams; sockstat
		// shows an environment nothing.
		KT_EXPECT(read_env_net(&env_a, "snmp", buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(snmp_first(buf, "\nUdp: "), 1L);
		KT_EXPECT(read_env_net(&env_b, "snmp", buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(snmp_first(buf, "\nUdp: "), 0L);
		KT_EXPECT(has(buf, " -1 ")); // MaxConn
		KT_EXPECT_EQ(read_env_net(&env_b, "sockstat", buf, sizeof(buf)), 0L);
		udp_in(dev_b, "10.2.0.1");
		KT_EXPECT(ub && skb_queue_len(&ub->sk->sk_receive_queue) == 1);
		KT_EXPECT(ua && skb_queue_len(&ua->sk->sk_receive_queue) == 1);
		KT_EXPECT(read_env_net(&env_a, "udp", buf, sizeof(buf)) > 0);
		const char *line = strstr(buf, ": 00000000:1388 00000000:0000 07 ");
		const char *end = line ? strchr(line, '\n') : nullptr;
		KT_EXPECT(end && !strstr(end, ":1388 ")); // its one socket, not the others
		// The socket's address is not shown inside an environment: the
		// line's last field is zeros.
		while (end && end > line && end[-1] == ' ')
			end--;
		KT_EXPECT(end && end - line > 9 && !memcmp(end - 9, " 00000000", 9));
		struct socket *all[] = {ua, ub, uh, ua2};
		for (struct socket *s : all)
			if (s)
				sock_release(s);
	}

	// Both environments listen on TCP port 80 and only the second on 81:
	// a SYN through the first one's device makes an open request of its
	// listener alone, one for 81 there is answered as for a closed port,
	// and each /proc/net/tcp lists its own listeners.
	{
		int ea, eb, eb2;
		struct socket *ta = tcp_listening(&env_a, 80, &ea), *tb = tcp_listening(&env_b, 80, &eb);
		struct socket *tb81 = tcp_listening(&env_b, 81, &eb2);
		KT_EXPECT_EQ(ea, 0);
		KT_EXPECT_EQ(eb, 0);
		KT_EXPECT_EQ(eb2, 0);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 80);
		KT_EXPECT_EQ(open_requests(ta), 1);
		KT_EXPECT_EQ(open_requests(tb), 0);
		KT_EXPECT(read_env_net(&env_a, "snmp", buf, sizeof(buf)) > 0);
		long rsts = snmp_nth(buf, "\nTcp: ", 13);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 81);
		KT_EXPECT_EQ(open_requests(tb81), 0);
		KT_EXPECT(read_env_net(&env_a, "snmp", buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(snmp_nth(buf, "\nTcp: ", 13), rsts + 1); // OutRsts
		KT_EXPECT(read_env_net(&env_a, "tcp", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, ": 00000000:0050 00000000:0000 0A "));
		KT_EXPECT(has(buf, ": 0100010A:0050 0200010A:0FA0 03 ")); // the open request
		KT_EXPECT(!has(buf, ":0051 "));
		KT_EXPECT(read_env_net(&env_b, "tcp", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, ": 00000000:0051 00000000:0000 0A "));
		KT_EXPECT(!has(buf, ":0FA0 "));
		struct socket *all[] = {ta, tb, tb81};
		for (struct socket *s : all)
			if (s)
				sock_release(s);
	}

	// A listener with a tiny backlog and a full table of open requests
	// answers with a cookie; the ACK that returns it makes the child,
	// and a forged one is refused.
	{
		int err, saved = sysctl_tcp_syncookies;
		sysctl_tcp_syncookies = 1;
		struct socket *t = tcp_listening(&env_a, 83, &err);
		KT_EXPECT_EQ(err, 0);
		for (u16 p = 5000; p < 5016; p++)
			tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 83, p, 1000 + p);
		KT_EXPECT_EQ(open_requests(t), 16);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 83, 6000, 777);
		KT_EXPECT_EQ(open_requests(t), 16); // no request kept
		KT_EXPECT(read_env_net(&env_a, "netstat", buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(snmp_nth(buf, "TcpExt: ", 0), 1L); // SyncookiesSent
		// No MSS option: 536, the cookie's index 3. One minted four
		// minutes ago and a forged one are refused; the real one is taken.
		u32 minute = (u32)(jiffies / (60 * HZ));
		auto cookie = [&](u32 m) {
			return secure_tcp_syn_cookie(in_aton("10.1.0.2"), in_aton("10.1.0.1"), htons(6000), htons(83), 777, m,
						     3);
		};
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 83, 6000, 778, TCPH_ACK, cookie(minute - 4) + 1);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 83, 6000, 778, TCPH_ACK, (cookie(minute) ^ 0x00abcdef) + 1);
		KT_EXPECT(t && t->sk->sk_ack_backlog == 0);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 83, 6000, 778, TCPH_ACK, cookie(minute) + 1);
		KT_EXPECT(t && t->sk->sk_ack_backlog == 1);
		KT_EXPECT(read_env_net(&env_a, "netstat", buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(snmp_nth(buf, "TcpExt: ", 1), 1L); // SyncookiesRecv
		KT_EXPECT_EQ(snmp_nth(buf, "TcpExt: ", 2), 2L); // SyncookiesFailed
		sysctl_tcp_syncookies = saved;
		if (t)
			sock_release(t);
	}

	// The environment's last task has closed a connection whose FIN
	// is unacknowledged (FIN-WAIT-1), one the peer had closed first
	// (LAST-ACK) and one whose FIN the peer acknowledged (FIN-WAIT-2),
	// and its listener: the stop resets the first two, finishes the
	// last-ACK one and leaves the others in time-wait, so no orphan and
	// no full socket of the environment remains.
	{
		int err, saved_fin = sysctl_tcp_fin_timeout;
		sysctl_tcp_fin_timeout = 120 * HZ; // FIN-WAIT-2 stays a full socket
		int orphans = atomic_read(&tcp_orphan_count), socks = atomic_read(&tcp_sockets_allocated);
		struct socket *l = tcp_listening(&env_a, 85, &err);
		KT_EXPECT_EQ(err, 0);
		struct {
			u16 port;
			u8 peer_flags; // sent after the handshake
			const char *state;
		} conns[] = {{7001, 0, "04"}, {7002, TCPH_FIN | TCPH_ACK, "09"}, {7003, 0, "05"}};
		for (auto &c : conns) {
			u32 isn = 50000u * c.port;
			tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 85, c.port, isn);
			u32 server = tdev_tcp.seq;
			KT_EXPECT_EQ(tdev_tcp.flags, TCPH_SYN | TCPH_ACK);
			tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 85, c.port, isn + 1, TCPH_ACK, server + 1);
			if (c.peer_flags)
				tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 85, c.port, isn + 1, c.peer_flags, server + 1);
			struct socket *child = nullptr;
			KT_EXPECT(l && kernel_accept(l, &child, O_NONBLOCK) == 0);
			if (!child)
				continue;
			if (c.port == 7001) {
				struct kvec v = {(void *)"unacked", 7};
				struct msghdr m = {};
				KT_EXPECT_EQ(kernel_sendmsg(child, &m, &v, 1, 7), 7);
				// Acknowledged, so the time-out is measured, not the
				// 3 s of a connection without samples.
				tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 85, c.port, isn + 1, TCPH_ACK, server + 8);
			}
			sock_release(child);
			KT_EXPECT(tdev_tcp.flags & TCPH_FIN);
			if (c.port == 7003) // the peer acknowledges the FIN
				tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 85, c.port, isn + 1, TCPH_ACK, tdev_tcp.seq + 1);
		}
		sock_release(l);
		KT_EXPECT_EQ(atomic_read(&tcp_orphan_count), orphans + 3);
		KT_EXPECT(read_env_net(&env_a, "tcp", buf, sizeof(buf)) > 0);
		for (auto &c : conns) {
			char line[48];
			snprintf(line, sizeof(line), ": 0100010A:0055 0200010A:%04X %s ", c.port, c.state);
			KT_EXPECT(has(buf, line));
		}
		int resets = tdev_tcp.resets;
		tcp_v4_kill_ve_sockets(&env_a.ve);
		KT_EXPECT_EQ(tdev_tcp.resets, resets + 3);
		KT_EXPECT_EQ(atomic_read(&tcp_orphan_count), orphans);
		KT_EXPECT_EQ(atomic_read(&tcp_sockets_allocated), socks);
		// In time-wait (timer 03): FIN-WAIT-1's as CLOSE, FIN-WAIT-2's as
		// itself; the LAST-ACK one is gone.
		KT_EXPECT(read_env_net(&env_a, "tcp", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, ": 0100010A:0055 0200010A:1B59 07 00000000:00000000 03:"));
		KT_EXPECT(!has(buf, ":1B5A "));
		KT_EXPECT(has(buf, ": 0100010A:0055 0200010A:1B5B 05 00000000:00000000 03:"));
		KT_EXPECT(!has(buf, " 04 ") && !has(buf, " 09 ") && !has(buf, ": 00000000:0055 "));
		sysctl_tcp_fin_timeout = saved_fin;
	}

	// ICMP errors quoting a connecting socket's SYN close it with the
	// error of their type and code; one quoting a number it never sent,
	// or a source quench, leaves it connecting.
	{
		static const struct {
			u8 type, code;
			u32 seq_off;
			int err;
		} rows[] = {
			{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED}, {ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, EHOSTUNREACH},
			{ICMP_TIME_EXCEEDED, 0, 0, EHOSTUNREACH},		 {ICMP_PARAMETERPROB, 0, 0, EPROTO},
			{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 5, 0},		 {ICMP_SOURCE_QUENCH, 0, 0, 0},
		};
		u16 dport = 7100;
		for (auto &r : rows) {
			struct socket *s = tcp_connecting(&env_a, ++dport);
			KT_EXPECT(s != nullptr);
			if (!s)
				continue;
			KT_EXPECT_EQ(tdev_tcp.flags, TCPH_SYN);
			icmp_in(dev_a, r.type, r.code, ntohs(inet_sk(s->sk)->sport), dport, tdev_tcp.seq + r.seq_off);
			KT_EXPECT_EQ(s->sk->sk_err, r.err);
			KT_EXPECT_EQ((int)s->sk->sk_state, r.err ? TCP_CLOSE : TCP_SYN_SENT);
			sock_release(s);
		}
	}

	// An error for a listener's open request removes it only when it
	// quotes the SYN-ACK's own number.
	{
		int err;
		struct socket *l = tcp_listening(&env_a, 86, &err);
		KT_EXPECT_EQ(err, 0);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 86, 7200, 900);
		u32 own = tdev_tcp.seq;
		KT_EXPECT_EQ(open_requests(l), 1);
		KT_EXPECT(read_env_net(&env_a, "netstat", buf, sizeof(buf)) > 0);
		long stray = snmp_nth(buf, "TcpExt: ", 7); // OutOfWindowIcmps
		icmp_in(dev_a, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 86, 7200, own + 9);
		KT_EXPECT_EQ(open_requests(l), 1);
		KT_EXPECT(read_env_net(&env_a, "netstat", buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(snmp_nth(buf, "TcpExt: ", 7), stray + 1);
		icmp_in(dev_a, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 86, 7200, own);
		KT_EXPECT_EQ(open_requests(l), 0);
		if (l)
			sock_release(l);
	}

	// On an established connection a refusal is only the soft error;
	// "fragmentation needed" lowers the route's MTU and the MSS, and
	// the unacknowledged data goes again in smaller segments at once.
	{
		struct socket *s = tcp_connecting(&env_a, 7300);
		KT_EXPECT(s != nullptr);
		if (s) {
			u32 isn = tdev_tcp.seq;
			tcp_in(dev_a, "10.1.0.2", "10.1.0.1", ntohs(inet_sk(s->sk)->sport), 7300, 4000,
			       TCPH_SYN | TCPH_ACK, isn + 1, 1460);
			KT_EXPECT_EQ((int)s->sk->sk_state, TCP_ESTABLISHED);
			u16 sport = ntohs(inet_sk(s->sk)->sport);
			icmp_in(dev_a, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, sport, 7300, isn + 1);
			KT_EXPECT_EQ(s->sk->sk_err, 0);
			KT_EXPECT_EQ(s->sk->sk_err_soft, ECONNREFUSED);
			KT_EXPECT_EQ((int)s->sk->sk_state, TCP_ESTABLISHED);
			static char data[1400];
			struct kvec v = {data, sizeof(data)};
			struct msghdr m = {};
			KT_EXPECT_EQ(kernel_sendmsg(s, &m, &v, 1, sizeof(data)), (int)sizeof(data));
			KT_EXPECT_EQ(tdev_tcp.len, 1400u);
			int sent = tdev_sent;
			icmp_in(dev_a, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, sport, 7300, isn + 1, 1000);
			KT_EXPECT_EQ(dst_mtu(s->sk->sk_route_cache), 1000u);
			KT_EXPECT_EQ(tcp_sk(s->sk)->mss_cache, 960u);
			KT_EXPECT(tdev_sent > sent);
			KT_EXPECT(tdev_tcp.len > 0 && tdev_tcp.len <= 960);
			// The peer resets it, so no orphan outlives the test.
			tcp_in(dev_a, "10.1.0.2", "10.1.0.1", sport, 7300, 4001, TCPH_RST);
			KT_EXPECT_EQ((int)s->sk->sk_state, TCP_CLOSE);
			sock_release(s);
		}
	}

	// Recycling: a peer with time stamps leaves a short time-wait and
	// its stamp in the environment's peer record; a later SYN of it with
	// an older stamp is refused there, but not in the other environment,
	// whose record of the same address is its own. A socket bound to the
	// time-wait 4-tuple takes it over, starting past what it sent.
	{
		int err, saved = tcp_death_row.recycle;
		tcp_death_row.recycle = 1;
		KT_EXPECT_EQ(add_route(dev_b, "10.1.0.0", 24), 0);
		struct socket *la = tcp_listening(&env_a, 88, &err), *lb = tcp_listening(&env_b, 88, &err);
		KT_EXPECT(la && lb);
		int one = 1;
		if (la) // its connections' time-wait sockets then share the port
			KT_EXPECT_EQ(kernel_setsockopt(la, SOL_SOCKET, SO_REUSEADDR, (char *)&one, sizeof(one)), 0);
		u32 isn = 700000;
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 88, 7500, isn, TCPH_SYN, 0, 0, 1000);
		u32 server = tdev_tcp.seq;
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 88, 7500, isn + 1, TCPH_ACK, server + 1, 0, 1001);
		struct socket *child = nullptr;
		KT_EXPECT(la && kernel_accept(la, &child, O_NONBLOCK) == 0);
		if (child)
			sock_release(child);
		u32 fin = tdev_tcp.seq;
		KT_EXPECT(tdev_tcp.flags & TCPH_FIN);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 88, 7500, isn + 1, TCPH_ACK, fin + 1, 0, 1002);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 88, 7500, isn + 1, TCPH_FIN | TCPH_ACK, fin + 1, 0, 1003);
		struct inet_peer *pa = inet_getpeer_env(&env_a.ve, in_aton("10.1.0.2"), 0);
		KT_EXPECT(pa && pa->last_ts >= 1002 && pa->last_ts_time);
		if (pa)
			inet_putpeer(pa);
		KT_EXPECT(read_env_net(&env_a, "tcp", buf, sizeof(buf)) > 0);
		const char *tw = strstr(buf, ": 0100010A:0058 0200010A:1D4C 06 00000000:00000000 03:");
		KT_EXPECT(tw != nullptr);
		if (tw) // 3.5 time-outs, not a minute (clock ticks of 1/100 s)
			KT_EXPECT(simple_strtoul(tw + 54, nullptr, 16) < 1000);
		KT_EXPECT(read_env_net(&env_a, "netstat", buf, sizeof(buf)) > 0);
		long paws = snmp_nth(buf, "TcpExt: ", 13); // PAWSPassive
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 88, 7501, 800000, TCPH_SYN, 0, 0, 900);
		KT_EXPECT_EQ(open_requests(la), 0);
		KT_EXPECT(read_env_net(&env_a, "netstat", buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(snmp_nth(buf, "TcpExt: ", 13), paws + 1);
		tcp_in(dev_b, "10.1.0.2", "10.2.0.1", 88, 7501, 800000, TCPH_SYN, 0, 0, 900);
		KT_EXPECT_EQ(open_requests(lb), 1);
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 88, 7502, 800000, TCPH_SYN, 0, 0, 2000);
		KT_EXPECT_EQ(open_requests(la), 1);
		if (la)
			sock_release(la);
		if (lb)
			sock_release(lb);
		struct socket *c = nullptr;
		in_env(&env_a, [&] {
			if (sock_create(AF_INET, SOCK_STREAM, 0, &c))
				return;
			(void)kernel_setsockopt(c, SOL_SOCKET, SO_REUSEADDR, (char *)&one, sizeof(one));
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_port = htons(88);
			sin.sin_addr.s_addr = in_aton("10.1.0.1");
			err = c->ops->bind(c, (struct sockaddr *)&sin, sizeof(sin));
			sin.sin_port = htons(7500);
			sin.sin_addr.s_addr = in_aton("10.1.0.2");
			if (!err)
				err = c->ops->connect(c, (struct sockaddr *)&sin, sizeof(sin), O_NONBLOCK);
		});
		KT_EXPECT_EQ(err, -EINPROGRESS);
		KT_EXPECT_EQ(tdev_tcp.flags, TCPH_SYN);
		KT_EXPECT_EQ(tdev_tcp.seq, fin + 1 + 65537);
		if (c)
			sock_release(c);
		tcp_death_row.recycle = saved;
	}

	// An in-kernel reader without a user buffer: the actor takes what it
	// wants of each run, the read stops where it left some, goes on over
	// the next buffers and ends with the FIN; a listener has nothing.
	{
		int err;
		struct socket *l = tcp_listening(&env_a, 90, &err);
		KT_EXPECT(l != nullptr);
		u32 isn = 910000;
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 90, 7600, isn, TCPH_SYN);
		u32 server = tdev_tcp.seq + 1;
		tcp_in(dev_a, "10.1.0.2", "10.1.0.1", 90, 7600, isn + 1, TCPH_ACK, server);
		struct wire_seg seg = {};
		seg.sport = 7600;
		seg.dport = 90;
		seg.ack = server;
		seg.flags = TCPH_ACK | TCPH_PSH;
		seg.seq = isn + 1;
		seg.datalen = 10; // "abcdefghij"
		tcp_segment_in(dev_a, "10.1.0.2", "10.1.0.1", seg);
		seg.seq = isn + 11;
		seg.datalen = 6; // "abcdef"
		tcp_segment_in(dev_a, "10.1.0.2", "10.1.0.1", seg);
		seg.seq = isn + 17;
		seg.datalen = 0;
		seg.flags = TCPH_ACK | TCPH_FIN;
		tcp_segment_in(dev_a, "10.1.0.2", "10.1.0.1", seg);
		struct socket *child = nullptr;
		KT_EXPECT(l && kernel_accept(l, &child, O_NONBLOCK) == 0);
		struct reader {
			char got[32];
			unsigned n, calls;
		} r = {};
		// Takes at most desc->count bytes of each run.
		auto actor = [](read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len) -> int {
			auto *rd = static_cast<struct reader *>(desc->arg.data);
			size_t take = len < desc->count ? len : desc->count;
			rd->calls++;
			if (take > sizeof(rd->got) - rd->n ||
			    skb_copy_bits(skb, (int)offset, rd->got + rd->n, (int)take))
				return 0;
			rd->n += (unsigned)take;
			desc->count -= take;
			return (int)take;
		};
		if (child) {
			struct sock *sk = child->sk;
			struct tcp_sock *tp = tcp_sk(sk);
			read_descriptor_t desc = {};
			desc.arg.data = &r;
			lock_sock(sk);
			desc.count = 4;
			KT_EXPECT_EQ(tcp_read_sock(sk, &desc, actor), 4);
			KT_EXPECT_EQ(tp->read_upto, isn + 5);
			KT_EXPECT_EQ(r.calls, 1u);
			// The first buffer is still partly unread.
			KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 3u);
			desc.count = 100;
			KT_EXPECT_EQ(tcp_read_sock(sk, &desc, actor), 12);
			KT_EXPECT_EQ(tp->read_upto, isn + 18); // past the FIN
			KT_EXPECT_EQ(tp->read_upto, tp->rcv_nxt);
			KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
			KT_EXPECT_EQ(desc.count, 88u);
			KT_EXPECT(r.n == 16 && !memcmp(r.got, "abcdefghijabcdef", 16));
			KT_EXPECT_EQ(tcp_read_sock(sk, &desc, actor), 0);
			release_sock(sk);
			sock_release(child);
		}
		if (l) {
			lock_sock(l->sk);
			KT_EXPECT_EQ(tcp_read_sock(l->sk, nullptr, actor), -ENOTCONN);
			release_sock(l->sk);
			sock_release(l);
		}
	}

	// net.ipv4.ip_forward written inside an environment turns on its
	// devices only; the host's stay as they were.
	{
		int name[3] = {CTL_NET, 5, 8}, one = 1;
		int err = -1;
		in_env(&env_a, [&] { err = do_sysctl(name, 3, nullptr, nullptr, &one, sizeof(one)); });
		KT_EXPECT_EQ(err, 0);
		KT_EXPECT_EQ(ipv4_devconf_all(net_a)->forwarding, 1);
		KT_EXPECT_EQ(__in_dev_get(dev_a)->cnf.forwarding, 1);
		KT_EXPECT_EQ(ipv4_devconf_all(net_b)->forwarding, 0);
		KT_EXPECT_EQ(__in_dev_get(dev_b)->cnf.forwarding, 0);
		KT_EXPECT_EQ(ipv4_devconf_all(&init_net)->forwarding, 0);
		KT_EXPECT(read_env_net(&env_a, "snmp", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, "\nIp: 1 64 "));
		// The host's fragment memory is not the environment's to change.
		int high[3] = {CTL_NET, 5, 41}, big = 1 << 20;
		in_env(&env_a, [&] { err = do_sysctl(high, 3, nullptr, nullptr, &big, sizeof(big)); });
		KT_EXPECT_EQ(err, -EPERM);
	}

	// net.ipv4.conf: each environment has its own "default" and device
	// directories. Its "default" reaches its devices that never had the
	// item set (its loopback), not the others.
	{
		int one = 1, two = 2, err = -1;
		int dev_rp[5] = {CTL_NET, 5, 16, dev_a->ifindex, 8};
		in_env(&env_a, [&] { err = do_sysctl(dev_rp, 5, nullptr, nullptr, &two, sizeof(two)); });
		KT_EXPECT_EQ(err, 0);
		int dflt_rp[5] = {CTL_NET, 5, 16, -3, 8};
		in_env(&env_a, [&] { err = do_sysctl(dflt_rp, 5, nullptr, nullptr, &one, sizeof(one)); });
		KT_EXPECT_EQ(err, 0);
		KT_EXPECT_EQ(ipv4_devconf_dflt(net_a)->rp_filter, 1);
		KT_EXPECT_EQ(__in_dev_get(net_a->loopback_dev)->cnf.rp_filter, 1);
		KT_EXPECT_EQ(__in_dev_get(dev_a)->cnf.rp_filter, 2);
		KT_EXPECT_EQ(__in_dev_get(net_b->loopback_dev)->cnf.rp_filter, 0);
		KT_EXPECT_EQ(__in_dev_get(init_net.loopback_dev)->cnf.rp_filter, 0);
		// One path, each environment's own device.
		int dev_log[5] = {CTL_NET, 5, 16, dev_b->ifindex, 11};
		in_env(&env_b, [&] { err = do_sysctl(dev_log, 5, nullptr, nullptr, &one, sizeof(one)); });
		KT_EXPECT_EQ(err, 0);
		KT_EXPECT_EQ(__in_dev_get(dev_b)->cnf.log_martians, 1);
		KT_EXPECT_EQ(__in_dev_get(dev_a)->cnf.log_martians, 0);
		// Written on the device, the item no longer follows "default".
		int dflt_log[5] = {CTL_NET, 5, 16, -3, 11}, zero = 0;
		in_env(&env_b, [&] { err = do_sysctl(dflt_log, 5, nullptr, nullptr, &zero, sizeof(zero)); });
		KT_EXPECT_EQ(__in_dev_get(dev_b)->cnf.log_martians, 1);
		// mc_forwarding is multicast routing's alone; a size other than
		// an int is refused.
		int mcf[5] = {CTL_NET, 5, 16, -2, 2};
		in_env(&env_a, [&] { err = do_sysctl(mcf, 5, nullptr, nullptr, &one, sizeof(one)); });
		KT_EXPECT_EQ(err, -EPERM);
		in_env(&env_a, [&] { err = do_sysctl(dflt_rp, 5, nullptr, nullptr, &one, 2); });
		KT_EXPECT_EQ(err, -EINVAL);
	}

	// Input source checks. 10.7/16 is reached only through lo, 10.8/16
	// through lo first and through ipt0 behind it; ipt1 has no address.
	// A source whose way back leaves by another device is refused only
	// when both the device and "all" filter; unfiltered, a way back
	// through the arrival device names the address to answer from. One
	// of the host's own addresses as the source is refused, but through
	// a container link (there it is the way back, filtered or not). Then
	// the source address for no device, or one without addresses, comes
	// from the calling environment's other devices, never from one good
	// only on its own link.
	{
		struct net_device *lo = net_a->loopback_dev, *bare = env_dev(&env_a, tdev_setup, "ipt1");
		KT_EXPECT(bare != nullptr);
		if (!bare)
			goto out;
		struct ipv4_devconf *all = ipv4_devconf_all(net_a);
		int saved_dev_rp = __in_dev_get(dev_a)->cnf.rp_filter, saved_all_rp = all->rp_filter;
		KT_EXPECT_EQ(add_route(lo, "10.7.0.0", 16, 0, false, 0, "127.0.0.1"), 0);
		KT_EXPECT_EQ(add_route(lo, "10.8.0.0", 16, 0, false, 0, "127.0.0.1"), 0);
		KT_EXPECT_EQ(add_route(dev_a, "10.8.0.0", 16, 0, false, 5), 0);
		static const struct {
			const char *src;
			bool bare;
			int dev_rp, all_rp, ret;
			const char *spec_dst; // nullptr: not looked at
			bool venet = false;
		} checks[] = {
			{"10.1.0.2", false, 1, 1, 1, "10.1.0.1"},  // on the arrival link
			{"10.7.0.1", false, 1, 0, 0, "127.0.0.1"}, // one switch alone does not filter
			{"10.7.0.1", false, 0, 1, 0, "127.0.0.1"},
			{"10.7.0.1", false, 1, 1, -EINVAL, nullptr},
			{"10.8.0.1", false, 0, 0, 1, "10.1.0.1"}, // the way back through ipt0
			{"10.8.0.1", false, 1, 1, -EINVAL, nullptr},
			{"10.6.0.1", false, 1, 0, 0, "10.1.0.1"}, // no route at all
			{"10.6.0.1", false, 1, 1, -EINVAL, nullptr},
			{"10.8.0.1", true, 0, 0, 0, "10.1.0.1"}, // nothing of its own
			{"10.8.0.1", true, 1, 1, -EINVAL, nullptr},
			{"10.1.0.1", false, 0, 0, -EINVAL, nullptr},
			{"10.1.0.1", false, 1, 1, 1, "10.1.0.1", true},
			{"10.1.0.1", true, 0, 0, 0, "10.1.0.1", true}, // the way back by another device
			{"10.1.0.1", true, 1, 1, -EINVAL, nullptr, true},
		};
		for (const auto &c : checks) {
			struct net_device *in = c.bare ? bare : dev_a;
			in->features = c.venet ? in->features | NETIF_F_VENET : in->features & ~NETIF_F_VENET;
			__in_dev_get(in)->cnf.rp_filter = c.dev_rp;
			all->rp_filter = c.all_rp;
			__be32 spec_dst = 0;
			u32 itag = 7;
			int ret = fib_validate_source(in_aton(c.src), in_aton("10.1.0.1"), 0, 0, in, &spec_dst, &itag);
			KT_EXPECT_EQ(ret, c.ret);
			if (c.spec_dst)
				KT_EXPECT_EQ(spec_dst, in_aton(c.spec_dst));
			if (ret >= 0)
				KT_EXPECT_EQ(itag, 0u);
		}
		dev_a->features &= ~NETIF_F_VENET;
		bare->features &= ~NETIF_F_VENET;
		__in_dev_get(dev_a)->cnf.rp_filter = saved_dev_rp;
		all->rp_filter = saved_all_rp;
		KT_EXPECT_EQ(add_route(lo, "10.7.0.0", 16, 0, true), 0);
		KT_EXPECT_EQ(add_route(lo, "10.8.0.0", 16, 0, true), 0);
		KT_EXPECT_EQ(add_route(dev_a, "10.8.0.0", 16, 0, true, 5), 0);

		KT_EXPECT_EQ(add_addr(lo, "169.254.0.1", 16, RT_SCOPE_LINK), 0);
		static const struct {
			struct test_env *env;
			bool bare; // else no device
			int scope;
			const char *addr;
		} selects[] = {
			{&env_a, false, RT_SCOPE_UNIVERSE, "10.1.0.1"},
			{&env_b, false, RT_SCOPE_UNIVERSE, "10.2.0.1"},
			{&env_a, false, RT_SCOPE_HOST, "127.0.0.1"},
			{&env_a, true, RT_SCOPE_LINK, "10.1.0.1"}, // passes lo's link-scope one
			{&env_a, true, RT_SCOPE_HOST, "127.0.0.1"},
		};
		for (const auto &c : selects) {
			__be32 addr = 1;
			in_env(c.env, [&] { addr = inet_select_addr(c.bare ? bare : nullptr, 0, c.scope); });
			KT_EXPECT_EQ(addr, in_aton(c.addr));
		}
		// Addresses by prefix: the mask must be the address's own.
		static const struct {
			const char *prefix, *mask, *addr;
		} prefixes[] = {
			{"127.0.0.0", "255.0.0.0", "127.0.0.1"},
			{"127.9.0.0", "255.0.0.0", "127.0.0.1"},
			{"127.0.0.0", "255.255.0.0", nullptr},
			{"169.254.0.0", "255.255.0.0", "169.254.0.1"},
			{"169.254.0.0", "255.0.0.0", nullptr},
			{"10.1.0.0", "255.255.0.0", nullptr}, // another device's
		};
		for (const auto &c : prefixes) {
			RtnlGuard rtnl;
			struct in_ifaddr *ifa = inet_ifa_byprefix(__in_dev_get(lo), in_aton(c.prefix), in_aton(c.mask));
			KT_EXPECT_EQ(ifa ? ifa->ifa_local : 0, c.addr ? in_aton(c.addr) : 0);
		}
		KT_EXPECT_EQ(del_addr(lo, "169.254.0.1"), 0);
		in_env(&env_a, [&] { unregister_netdev(bare); });
	}

	// Packet sockets: an environment's sees only its own device's frames,
	// the host's every frame; each /proc/net/packet lists its own.
	{
		struct socket *pa = packet_tap(&env_a), *ph = packet_tap(nullptr);
		KT_EXPECT(pa && ph);
		if (pa && ph) {
			frame_in(dev_b);
			KT_EXPECT_EQ(skb_queue_len(&pa->sk->sk_receive_queue), 0u);
			KT_EXPECT_EQ(skb_queue_len(&ph->sk->sk_receive_queue), 1u);
			frame_in(dev_a);
			KT_EXPECT_EQ(skb_queue_len(&pa->sk->sk_receive_queue), 1u);
			KT_EXPECT_EQ(skb_queue_len(&ph->sk->sk_receive_queue), 2u);
			KT_EXPECT(read_env_net(&env_a, "packet", buf, sizeof(buf)) > 0);
			// The header and its one socket, with a zero address.
			const char *first = strchr(buf, '\n');
			KT_EXPECT(first && !strncmp(first + 1, "00000000 ", 9));
			KT_EXPECT(first && strchr(first + 1, '\n') && !strchr(first + 1, '\n')[1]);
			KT_EXPECT(read_env_net(&env_b, "packet", buf, sizeof(buf)) > 0);
			KT_EXPECT(has(buf, "Inode\n") && !strchr(strchr(buf, '\n') + 1, '\n'));
		}
		if (pa)
			in_env(&env_a, [&] { sock_release(pa); });
		if (ph)
			sock_release(ph);
	}

	// A deleted primary takes its secondaries along; with
	// promote_secondaries the first of them takes its place, routes and
	// all.
	KT_EXPECT_EQ(add_addr(dev_a, "10.1.0.5", 24), 0);
	KT_EXPECT(find_addr(dev_a, "10.1.0.5") && (find_addr(dev_a, "10.1.0.5")->ifa_flags & IFA_F_SECONDARY));
	KT_EXPECT_EQ(del_addr(dev_a, "10.1.0.1"), 0);
	KT_EXPECT(!find_addr(dev_a, "10.1.0.5"));
	KT_EXPECT_EQ(inet_addr_type(net_a, in_aton("10.1.0.5")), (unsigned)RTN_UNICAST);
	__in_dev_get(dev_a)->cnf.promote_secondaries = 1;
	KT_EXPECT_EQ(add_addr(dev_a, "10.1.0.1", 24), 0);
	KT_EXPECT_EQ(add_addr(dev_a, "10.1.0.5", 24), 0);
	KT_EXPECT_EQ(add_addr(dev_a, "10.1.0.6", 24), 0);
	KT_EXPECT_EQ(del_addr(dev_a, "10.1.0.1"), 0);
	{
		struct in_ifaddr *p = find_addr(dev_a, "10.1.0.5"), *q = find_addr(dev_a, "10.1.0.6");
		KT_EXPECT(p && !(p->ifa_flags & IFA_F_SECONDARY) && __in_dev_get(dev_a)->ifa_list == p);
		KT_EXPECT(q && (q->ifa_flags & IFA_F_SECONDARY));
	}
	KT_EXPECT_EQ(inet_addr_type(net_a, in_aton("10.1.0.5")), (unsigned)RTN_LOCAL);
	KT_EXPECT_EQ(inet_addr_type(net_a, in_aton("10.1.0.6")), (unsigned)RTN_LOCAL);
	KT_EXPECT_EQ(inet_addr_type(net_a, in_aton("10.1.0.1")), (unsigned)RTN_UNICAST);
	KT_EXPECT(read_env_net(&env_a, "route", buf, sizeof(buf)) > 0);
	KT_EXPECT(has(buf, "ipt0\t0000010A\t00000000\t0001")); // the subnet stayed
	// A deleted address keeps its device record until the readers that
	// may still walk the list have passed a grace period (the routes it
	// took along drop theirs in the same time, so only a fall is sure).
	{
		struct in_device *idev = __in_dev_get(dev_a);
		int refs = atomic_read(&idev->refcnt);
		KT_EXPECT_EQ(del_addr(dev_a, "10.1.0.6"), 0);
		KT_EXPECT_EQ(atomic_read(&idev->refcnt), refs);
		rcu_barrier();
		KT_EXPECT(atomic_read(&idev->refcnt) < refs);
	}

out:
	if (dev_a) {
		// The device's directory goes with it.
		int dev_log[5] = {CTL_NET, 5, 16, dev_a->ifindex, 11}, one = 1, err = 0;
		in_env(&env_a, [&] { unregister_netdev(dev_a); });
		in_env(&env_a, [&] { err = do_sysctl(dev_log, 5, nullptr, nullptr, &one, sizeof(one)); });
		KT_EXPECT_EQ(err, -ENOTDIR);
	}
	if (dev_b)
		in_env(&env_b, [&] { unregister_netdev(dev_b); });
	// Stopping frees the tables, entries and queues with the namespace.
	KT_EXPECT(stop_env(&env_a));
	KT_EXPECT(stop_env(&env_b));
	finish_env(&env_a);
	finish_env(&env_b);
	set_fs(old_fs);
}

// The connection hash's secret is drawn by the first socket that can
// connect: datagram and raw sockets leave it unset, and once drawn it
// stays.
void test_ehash_secret(struct selftest_ctx *__kt)
{
	u32 saved = inet_ehash_secret;
	inet_ehash_secret = 0;
	auto make = [&](int type, int protocol) {
		struct socket *s = nullptr;
		KT_EXPECT_EQ(sock_create_kern(PF_INET, type, protocol, &s), 0);
		if (s)
			sock_release(s);
	};
	make(SOCK_DGRAM, 0);
	make(SOCK_RAW, IPPROTO_ICMP);
	KT_EXPECT_EQ(inet_ehash_secret, 0u);
	make(SOCK_STREAM, 0);
	u32 drawn = inet_ehash_secret;
	KT_EXPECT(drawn != 0);
	make(SOCK_STREAM, 0);
	KT_EXPECT_EQ(inet_ehash_secret, drawn);
	inet_ehash_secret = saved;
}

// A group joined while the card has no address cannot report itself;
// the card's first address makes it report again at once, from that
// address, in the version the card speaks (2 forced, then 3).
void test_igmp_rejoin(struct selftest_ctx *__kt)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 217, "/ipv4-g"));
	struct net_device *dev = e.ns ? env_dev(&e, tdev_setup, "ipg0") : nullptr;
	KT_EXPECT(dev != nullptr);
	if (!dev) {
		KT_EXPECT(stop_env(&e));
		finish_env(&e);
		return;
	}
	struct in_device *idev = __in_dev_get(dev);
	const __be32 group = in_aton("239.1.2.3"), src = in_aton("10.41.0.1");
	static const struct {
		int force;
		u8 type;
		unsigned group_at; // where the group's address sits in the message
	} rows[] = {{2, IGMPV2_HOST_MEMBERSHIP_REPORT, 4}, {0, IGMPV3_HOST_MEMBERSHIP_REPORT, 12}};
	for (const auto &r : rows) {
		idev->cnf.force_igmp_version = r.force;
		{
			RtnlGuard g;
			ip_mc_inc_group(idev, group);
		}
		msleep(50); // the join's first report has found no source
		igmp_log.n = 0;
		// The route that report was refused on stays cached without a
		// source; the address only schedules the cache's flush, seconds
		// after the rejoin's report is due.
		KT_EXPECT_EQ(add_addr(dev, "10.41.0.1", 24), 0);
		msleep(100);
		KT_EXPECT(igmp_log.n >= 1);
		KT_EXPECT(igmp_log.saddr == src);
		KT_EXPECT_EQ(igmp_log.msg[0], r.type);
		KT_EXPECT(!memcmp(igmp_log.msg + r.group_at, &group, 4));
		{
			RtnlGuard g;
			ip_mc_dec_group(idev, group);
		}
		KT_EXPECT_EQ(del_addr(dev, "10.41.0.1"), 0);
	}
	in_env(&e, [&] { unregister_netdev(dev); });
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}

// /proc/net/route is read route by route: a table of several pages reads
// the same in 100-byte reads as in reads of three pages, whole 128-byte
// lines, every route once; after a route is deleted between two reads of
// one opening, the reads go on by position in the changed table.
void test_route_file(struct selftest_ctx *__kt)
{
	static struct test_env e;
	// Room for the table; from the heap, as the 16 MB boot has little to
	// spare for the image.
	constexpr size_t room = 3 * PAGE_SIZE;
	char *whole = (char *)kmalloc(room, GFP_KERNEL), *pieces = (char *)kmalloc(room, GFP_KERNEL),
	     *changed = (char *)kmalloc(room, GFP_KERNEL);
	KT_EXPECT(whole && pieces && changed);
	KT_EXPECT(start_env(&e, 219, "/ipv4-rf"));
	struct net_device *dev = e.ns && whole && pieces && changed ? env_dev(&e, tdev_setup, "ipr0") : nullptr;
	KT_EXPECT(dev != nullptr);
	if (!dev) {
		if (e.ns)
			KT_EXPECT(stop_env(&e));
		finish_env(&e);
		kfree(whole);
		kfree(pieces);
		kfree(changed);
		return;
	}
	constexpr int routes = 90; // the header and these fill three pages
	constexpr size_t line = 128;
	char dst[20];
	for (int i = 0; i < routes; i++) {
		snprintf(dst, sizeof(dst), "10.70.%d.0", i);
		KT_EXPECT_EQ(add_route(dev, dst, 24), 0);
	}
	auto nothing = [] {};
	long big = read_env_net_chunks(&e, "route", whole, room, room, (size_t)-1, nothing);
	long small = read_env_net_chunks(&e, "route", pieces, room, 100, (size_t)-1, nothing);
	KT_EXPECT_EQ(big, (long)((routes + 1) * line));
	KT_EXPECT(big > (long)(2 * PAGE_SIZE));
	KT_EXPECT_EQ(small, big);
	KT_EXPECT(small == big && big > 0 && !memcmp(whole, pieces, (size_t)big));
	bool lines_whole = big > 0 && big % (long)line == 0;
	for (long at = (long)line - 1; lines_whole && at < big; at += (long)line)
		lines_whole = whole[at] == '\n' && whole[at - 1] == ' ';
	KT_EXPECT(lines_whole);
	int once = 0;
	for (int i = 0; i < routes; i++) {
		char key[24];
		snprintf(key, sizeof(key), "ipr0\t%08X\t", htonl(0x0a460000u | (unsigned)i << 8));
		const char *first = strstr(whole, key);
		once += first && !strstr(first + 1, key);
	}
	KT_EXPECT_EQ(once, routes);

	// The route of the third line, which the reads stand on, goes after
	// the first three reads of one opening: the reads after it go on by
	// position in the changed table, as a new opening reads it.
	if (big == (long)((routes + 1) * line)) {
		const char *third = whole + 2 * line; // "ipr0\t00NN460A" for 10.70.0xNN.0
		const char hex[3] = {third[7], third[8], 0};
		KT_EXPECT(!strncmp(third, "ipr0\t00", 7) && !strncmp(third + 9, "460A", 4));
		snprintf(dst, sizeof(dst), "10.70.%lu.0", simple_strtoul(hex, nullptr, 16));
		int err = 1;
		long cut = read_env_net_chunks(&e, "route", pieces, room, 100, 300,
					       [&] { err = add_route(dev, dst, 24, 0, true); });
		KT_EXPECT_EQ(err, 0);
		long now = read_env_net_chunks(&e, "route", changed, room, room, (size_t)-1, nothing);
		KT_EXPECT_EQ(now, big - (long)line);
		char key[16];
		strlcpy(key, third, sizeof(key)); // the device and destination
		KT_EXPECT(has(whole, key) && !has(changed, key));
		KT_EXPECT_EQ(cut, now);
		KT_EXPECT(cut == now && now > (long)(3 * line) && !memcmp(pieces, whole, 3 * line) &&
			  !memcmp(pieces + 3 * line, changed + 3 * line, (size_t)now - 3 * line));
	}
	in_env(&e, [&] { unregister_netdev(dev); });
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
	kfree(whole);
	kfree(pieces);
	kfree(changed);
}

// A table of its own in an environment, changed and listed directly: the
// aliases of one prefix as letters in table order (u unreachable,
// p prohibit, b black hole, t throw, n unicast; upper case for a nonzero
// TOS), prefixes separated by spaces, from its dump operation.
struct table_dump {
	char text[512];
	int calls;
};

int dump_table(struct fib_table *tb, unsigned room, struct table_dump *out)
{
	static const char letters[] = "?nl###bupt"; // by route type
	struct nlmsghdr req = {};
	req.nlmsg_seq = 7;
	struct nl_dump_cb cb = {};
	cb.skb = alloc_skb(0, GFP_KERNEL);
	cb.nlh = &req;
	out->text[0] = 0;
	out->calls = 0;
	size_t at = 0;
	__be32 last_dst = 0;
	int last_len = -1, r = -1;
	while (cb.skb && r < 0 && out->calls < 200) {
		struct sk_buff *skb = alloc_skb(room, GFP_KERNEL);
		if (!skb)
			break;
		out->calls++;
		r = fn_hash_dump(tb, skb, &cb);
		for (unsigned off = 0; off + NLMSG_HDRLEN <= skb->len;) {
			auto *nlh = (struct nlmsghdr *)(skb->data + off);
			auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
			int alen = nlmsg_len(nlh) - (int)NLMSG_ALIGN(sizeof(*rtm));
			auto *attrs = (struct nlattr *)((char *)rtm + NLMSG_ALIGN(sizeof(*rtm)));
			struct nlattr *a = nla_find(attrs, alen, RTA_DST);
			__be32 dst = a ? nla_get_u32(a) : 0;
			if (at && (dst != last_dst || rtm->rtm_dst_len != last_len) && at + 1 < sizeof(out->text))
				out->text[at++] = ' ';
			last_dst = dst;
			last_len = rtm->rtm_dst_len;
			char c = rtm->rtm_type < sizeof(letters) - 1 ? letters[rtm->rtm_type] : '?';
			if (rtm->rtm_tos)
				c = (char)(c - 'a' + 'A');
			if (at + 1 < sizeof(out->text))
				out->text[at++] = c;
			off += NLMSG_ALIGN(nlh->nlmsg_len);
		}
		unsigned filled = skb->len;
		kfree_skb(skb);
		if (r < 0 && !filled)
			break; // no progress: the dump would repeat itself
	}
	out->text[at] = 0;
	kfree_skb(cb.skb);
	return r;
}

int change_route(struct fib_table *tb, bool del, const char *dst, int plen, u8 type, u32 nlflags, u8 tos = 0,
		 int oif = 0, struct rtnexthop *mp = nullptr, int mp_len = 0)
{
	struct fib_config cfg = {};
	cfg.fc_dst = in_aton(dst);
	cfg.fc_dst_len = (u8)plen;
	cfg.fc_tos = tos;
	cfg.fc_table = tb->tb_id;
	cfg.fc_type = type;
	cfg.fc_scope = del ? RT_SCOPE_NOWHERE : oif ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	cfg.fc_protocol = del ? 0 : RTPROT_BOOT;
	cfg.fc_oif = oif;
	cfg.fc_mp = mp;
	cfg.fc_mp_len = mp_len;
	cfg.fc_nlflags = nlflags;
	RtnlGuard g;
	return del ? fn_hash_delete(tb, &cfg) : fn_hash_insert(tb, &cfg);
}

// Inserts with each flag, deletes by what they name, in one sequence:
// every step's answer, the aliases of the table after it and the route
// message it sent; then a delete by next hops and dumps in pieces.
void test_table_changes(struct selftest_ctx *__kt)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 218, "/ipv4-t"));
	struct net_device *dev = e.ns ? env_dev(&e, tdev_setup, "ipr0") : nullptr;
	KT_EXPECT(dev != nullptr);
	struct fib_table *tb = nullptr;
	if (dev) {
		RtnlGuard g;
		tb = fib_hash_init(dev_net(dev), 100);
	}
	KT_EXPECT(tb != nullptr);
	if (!tb) {
		if (dev)
			in_env(&e, [&] { unregister_netdev(dev); });
		KT_EXPECT(stop_env(&e));
		finish_env(&e);
		return;
	}
	constexpr u32 C = NLM_F_CREATE, X = NLM_F_EXCL, R = NLM_F_REPLACE, A = NLM_F_APPEND;
	static const struct {
		const char *name;
		bool del;
		const char *dst;
		int plen;
		u8 type, tos;
		u32 flags;
		int err;
		const char *after;
		char note; // the route message heard: none, n new, r replaced, d deleted
	} steps[] = {
		{"host bits set", false, "10.0.0.1", 8, RTN_UNREACHABLE, 0, C, -EINVAL, "", 0},
		{"a new prefix", false, "10.0.0.0", 8, RTN_UNREACHABLE, 0, C, 0, "u", 'n'},
		{"exclusive on the same keys", false, "10.0.0.0", 8, RTN_PROHIBIT, 0, C | X, -EEXIST, "u", 0},
		{"replace by the same", false, "10.0.0.0", 8, RTN_UNREACHABLE, 0, C | R, 0, "u", 0},
		{"the same again", false, "10.0.0.0", 8, RTN_UNREACHABLE, 0, C, -EEXIST, "u", 0},
		{"another type goes first", false, "10.0.0.0", 8, RTN_PROHIBIT, 0, C, 0, "pu", 'n'},
		{"append goes last", false, "10.0.0.0", 8, RTN_BLACKHOLE, 0, C | A, 0, "pub", 'n'},
		{"replace by a later alias", false, "10.0.0.0", 8, RTN_UNREACHABLE, 0, C | R, -EEXIST, "pub", 0},
		{"replace the first", false, "10.0.0.0", 8, RTN_THROW, 0, C | R, 0, "tub", 'r'},
		{"a higher TOS goes before", false, "10.0.0.0", 8, RTN_PROHIBIT, 8, C | A, 0, "Ptub", 'n'},
		{"no create", false, "10.1.0.0", 16, RTN_PROHIBIT, 0, 0, -ENOENT, "Ptub", 0},
		{"prefix of 33", false, "10.0.0.0", 33, RTN_PROHIBIT, 0, C, -EINVAL, "Ptub", 0},
		{"a longer prefix lists first", false, "10.1.0.0", 16, RTN_PROHIBIT, 0, C, 0, "p Ptub", 'n'},
		{"delete with prefix of 33", true, "10.0.0.0", 33, 0, 0, 0, -EINVAL, "p Ptub", 0},
		{"delete host bits set", true, "10.0.0.1", 8, 0, 0, 0, -EINVAL, "p Ptub", 0},
		{"delete without a zone", true, "10.0.0.0", 12, 0, 0, 0, -ESRCH, "p Ptub", 0},
		{"delete a missing prefix", true, "11.0.0.0", 8, 0, 0, 0, -ESRCH, "p Ptub", 0},
		{"delete any type of TOS 0", true, "10.0.0.0", 8, 0, 0, 0, 0, "p Pub", 'd'},
		{"delete by type", true, "10.0.0.0", 8, RTN_BLACKHOLE, 0, 0, 0, "p Pu", 'd'},
		{"delete a type not there", true, "10.0.0.0", 8, RTN_PROHIBIT, 0, 0, -ESRCH, "p Pu", 0},
		{"delete of a TOS", true, "10.0.0.0", 8, 0, 8, 0, 0, "p u", 'd'},
		{"the last alias takes the node", true, "10.1.0.0", 16, 0, 0, 0, 0, "u", 'd'},
	};
	struct socket *heard = nullptr;
	in_env(&e, [&] { heard = nl_user_socket(NETLINK_ROUTE, SOCK_RAW, 1u << (RTNLGRP_IPV4_ROUTE - 1)); });
	KT_EXPECT(heard != nullptr);
	struct table_dump d;
	{
		// Route messages go to listeners of the environment that acts.
		ExecEnvGuard acting(&e.ve);
		for (const auto &s : steps) {
			int err = change_route(tb, s.del, s.dst, s.plen, s.type, s.flags, s.tos);
			(void)dump_table(tb, 4096, &d);
			char note = 0;
			static char msg[512];
			while (heard && nl_recv(heard, msg, sizeof(msg)) > 0) {
				auto *nlh = (const struct nlmsghdr *)msg;
				if (nlh->nlmsg_type == RTM_DELROUTE)
					note = 'd';
				else if (nlh->nlmsg_flags & NLM_F_REPLACE)
					note = 'r';
				else
					note = nlh->nlmsg_flags ? '?' : 'n';
			}
			selftest_check(__kt, err == s.err && !strcmp(d.text, s.after) && note == s.note, s.name, __FILE__,
				       __LINE__);
		}
	}
	if (heard)
		sock_release(heard);

	// A delete naming next hops matches only a record with those.
	int oif = dev->ifindex;
	KT_EXPECT_EQ(change_route(tb, false, "10.3.0.0", 16, RTN_UNICAST, C, 0, oif), 0);
	struct rtnexthop other = {sizeof(struct rtnexthop), 0, 0, oif + 1000};
	struct rtnexthop shortened = {4, 0, 0, oif};
	struct rtnexthop own = {sizeof(struct rtnexthop), 0, 0, oif};
	KT_EXPECT_EQ(change_route(tb, true, "10.3.0.0", 16, 0, 0, 0, 0, &other, sizeof(other)), -ESRCH);
	KT_EXPECT_EQ(change_route(tb, true, "10.3.0.0", 16, 0, 0, 0, 0, &shortened, sizeof(shortened)), -ESRCH);
	(void)dump_table(tb, 4096, &d);
	KT_EXPECT(!strcmp(d.text, "n u"));
	KT_EXPECT_EQ(change_route(tb, true, "10.3.0.0", 16, 0, 0, 0, 0, &own, sizeof(own)), 0);

	// Dumps into small buffers resume where the last one stopped: across
	// buckets, zones and the aliases of one bucket, each alias once.
	char dst[16];
	for (int i = 1; i <= 24; i++) {
		snprintf(dst, sizeof(dst), "%d.0.0.0", 20 + i);
		KT_EXPECT_EQ(change_route(tb, false, dst, 8, RTN_UNREACHABLE, C), 0);
		if (i % 3 == 0)
			KT_EXPECT_EQ(change_route(tb, false, dst, 8, RTN_PROHIBIT, C | A), 0);
		snprintf(dst, sizeof(dst), "10.%d.0.0", i);
		if (i % 4 == 0)
			KT_EXPECT_EQ(change_route(tb, false, dst, 16, RTN_BLACKHOLE, C), 0);
	}
	struct table_dump whole, pieces;
	KT_EXPECT(dump_table(tb, 8192, &whole) >= 0);
	KT_EXPECT_EQ(whole.calls, 1);
	KT_EXPECT(dump_table(tb, 100, &pieces) >= 0);
	KT_EXPECT(pieces.calls >= 10);
	KT_EXPECT(!strcmp(whole.text, pieces.text));
	// Six /16 and 25 /8 prefixes (10.0.0.0 from above), eight with two
	// aliases, a space between prefixes.
	KT_EXPECT_EQ(strlen(whole.text), (size_t)(6 + 25 + 8 + 30));
	{
		RtnlGuard g;
		fib_hash_destroy(tb);
	}
	in_env(&e, [&] { unregister_netdev(dev); });
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}

// Lookups asked over netlink of one of the host's tables: the request
// comes back with the answer, or error -2 without the table or a route,
// or the error of an error-type route; a short request has no answer.
void test_fib_lookup_netlink(struct selftest_ctx *__kt)
{
	struct socket *sock = nl_user_socket(NETLINK_FIB_LOOKUP, SOCK_RAW, 0);
	KT_EXPECT(sock != nullptr);
	if (!sock)
		return;
	struct net_device *lo = init_net.loopback_dev;
	{
		RtnlGuard g;
		(void)dev_change_flags(lo, lo->flags | IFF_UP);
		struct fib_table *tb = fib_new_table(&init_net, 101);
		KT_EXPECT(tb != nullptr);
	}
	{
		struct fib_table *tb = fib_get_table(&init_net, 101);
		KT_EXPECT(tb && !change_route(tb, false, "10.77.0.0", 16, RTN_UNREACHABLE, NLM_F_CREATE));
	}
	struct request {
		struct nlmsghdr nlh;
		struct fib_result_nl frn;
	};
	static const struct {
		const char *name;
		const char *addr;
		u8 table;
		int err;
		u8 type, prefixlen;
	} rows[] = {
		{"a local address", "127.0.0.1", RT_TABLE_LOCAL, 0, RTN_LOCAL, 32},
		{"a table that is not there", "10.77.1.1", 102, -ENOENT, 0, 0},
		{"an unreachable route", "10.77.1.1", 101, -EHOSTUNREACH, 0, 0},
		{"no route in the table", "10.78.0.1", 101, -ENOENT, 0, 0},
	};
	for (const auto &r : rows) {
		struct request req = {};
		req.nlh.nlmsg_len = sizeof(req);
		req.nlh.nlmsg_seq = 9;
		req.frn.fl_addr = in_aton(r.addr);
		req.frn.tb_id_in = r.table;
		struct request ans = {};
		bool ok = nl_send(sock, &req, sizeof(req)) == (long)sizeof(req) &&
			  nl_recv(sock, &ans, sizeof(ans)) == (long)sizeof(ans);
		ok = ok && ans.nlh.nlmsg_seq == 9 && ans.frn.fl_addr == req.frn.fl_addr && ans.frn.err == r.err;
		if (ok && r.err != -ENOENT)
			ok = ans.frn.tb_id == r.table;
		if (ok && !r.err)
			ok = ans.frn.type == r.type && ans.frn.prefixlen == r.prefixlen;
		selftest_check(__kt, ok, r.name, __FILE__, __LINE__);
	}
	struct request shortened = {};
	shortened.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct fib_result_nl) - 4);
	struct request ans;
	KT_EXPECT_EQ(nl_send(sock, &shortened, shortened.nlh.nlmsg_len), (long)shortened.nlh.nlmsg_len);
	KT_EXPECT_EQ(nl_recv(sock, &ans, sizeof(ans)), -EAGAIN);
	{
		struct fib_table *tb = fib_get_table(&init_net, 101);
		KT_EXPECT(tb && !change_route(tb, true, "10.77.0.0", 16, 0, 0));
	}
	sock_release(sock);
}

// Route messages' attributes: a 32-bit value must hold 32 bits, a
// multipath one at least one next hop; the others are not checked.
void test_route_policy(struct selftest_ctx *__kt)
{
	static const struct {
		const char *what;
		u16 type;
		u16 len;
		int result;
	} rows[] = {
		{"destination of 4 bytes", RTA_DST, 4, 0},
		{"destination of 2 bytes", RTA_DST, 2, -ERANGE},
		{"gateway of 3 bytes", RTA_GATEWAY, 3, -ERANGE},
		{"multipath of one next hop", RTA_MULTIPATH, 8, 0},
		{"multipath shorter than a next hop", RTA_MULTIPATH, 4, -ERANGE},
		{"protocol info of 2 bytes", RTA_PROTOINFO, 2, -ERANGE},
		{"flow of 4 bytes", RTA_FLOW, 4, 0},
		{"table id of 2 bytes", RTA_TABLE, 2, -ERANGE},
		{"cache info of 2 bytes", RTA_CACHEINFO, 2, 0},
	};
	for (const auto &r : rows) {
		alignas(4) u8 attr[NLA_HDRLEN + 8] = {};
		auto *a = (struct nlattr *)attr;
		a->nla_len = (u16)(NLA_HDRLEN + r.len);
		a->nla_type = r.type;
		struct nlattr *tb[RTA_MAX + 1];
		int err = nla_parse(tb, RTA_MAX, a, NLA_ALIGN(a->nla_len), rtm_ipv4_policy);
		selftest_check(__kt, err == r.result, r.what, __FILE__, __LINE__);
	}
}

// The ICMP token bucket: a burst of six, then one per interval.
void test_rate_bucket(struct selftest_ctx *__kt)
{
	struct dst_entry dst = {};
	dst.rate_last = jiffies - 100 * HZ; // long quiet: the bucket is full
	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += xrlim_allow(&dst, HZ);
	KT_EXPECT_EQ(allowed, 6);
	dst.rate_last -= HZ; // one interval later
	KT_EXPECT(xrlim_allow(&dst, HZ));
	KT_EXPECT(!xrlim_allow(&dst, HZ));
}

// Multipath next hops are chosen in proportion to their weights, each
// round of the total weight exactly, and a dead hop never.
void test_multipath(struct selftest_ctx *__kt)
{
	auto *fi = (struct fib_info *)kzalloc(sizeof(struct fib_info) + 3 * sizeof(struct fib_nh), GFP_KERNEL);
	KT_EXPECT(fi != nullptr);
	if (!fi)
		return;
	fi->fib_nhs = 3;
	fi->fib_nh[0].nh_weight = 1;
	fi->fib_nh[1].nh_weight = 3;
	fi->fib_nh[2].nh_weight = 2;
	fi->fib_nh[2].nh_flags = RTNH_F_DEAD;
	struct fib_result res = {};
	res.fi = fi;
	int picks[3] = {};
	struct flowi fl = {};
	for (int i = 0; i < 4 * 50; i++) {
		fib_select_multipath(&fl, &res);
		picks[res.nh_sel]++;
		if (i % 4 == 3)
			KT_EXPECT(picks[0] * 3 == picks[1]);
	}
	KT_EXPECT_EQ(picks[0], 50);
	KT_EXPECT_EQ(picks[1], 150);
	KT_EXPECT_EQ(picks[2], 0);
	kfree(fi);
}

// The route cache's own timers, brought forward through their settings.
// The host's /proc lists the host's entries; these tests use routes to
// 127.0.0.k, which nothing else looks up.
struct cache_timers {
	struct selftest_ctx *__kt;
	char *page;
	size_t size;

	static __be32 dst(int k)
	{
		char a[16];
		snprintf(a, sizeof(a), "127.0.0.%d", k);
		return in_aton(a);
	}

	// The cached 127.0.0.k of ks 2 to 13 in the order /proc lists them,
	// and how many there are.
	int listed(int order[12])
	{
		// One read gives at most a page of the listing: read to its end.
		long fd = sys_open("/ipv4-r/net/rt_cache", O_RDONLY, 0), len = 0, got;
		if (fd < 0)
			return -1;
		while (len < (long)size - 1 && (got = sys_read(fd, page + len, size - 1 - len)) > 0)
			len += got;
		sys_close(fd);
		page[len] = 0;
		if (len <= 0)
			return -1;
		int n = 0;
		for (char *line = strchr(page, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
			const char *d = strchr(line + 1, '\t');
			for (int k = 2; d && k <= 13; k++) {
				char hex[9];
				snprintf(hex, sizeof(hex), "%08lX", (unsigned long)dst(k));
				if (!strncmp(d + 1, hex, 8) && d[9] == '\t' && n < 12)
					order[n++] = k;
			}
		}
		return n;
	}
	int listed()
	{
		int order[12];
		return listed(order);
	}

	// Routes to 127.0.0.k for k in [from, to], released at once.
	void look_up(int from, int to)
	{
		for (int k = from; k <= to; k++) {
			struct flowi fl = {};
			fl.daddr = dst(k);
			struct rtable *rt = nullptr;
			KT_EXPECT_EQ(ip_route_output_key(&init_net, &rt, &fl), 0);
			if (rt)
				ip_rt_put(rt);
		}
	}

	// Whether /proc lists n of them within ten seconds.
	bool comes_to(int n)
	{
		for (int i = 0; i < 100; i++) {
			if (listed() == n)
				return true;
			msleep(100);
		}
		return false;
	}

	long set(const char *name, const char *value)
	{
		char path[64];
		snprintf(path, sizeof(path), "/ipv4-r/sys/net/ipv4/route/%s", name);
		return kt_write_file(path, value);
	}
	void get(const char *name, char *value, size_t len)
	{
		char path[64];
		snprintf(path, sizeof(path), "/ipv4-r/sys/net/ipv4/route/%s", name);
		KT_EXPECT(kt_read_file(path, value, len) > 0);
	}

	// The secret's interval through the numeric call: the old one.
	int set_secret_interval(int seconds)
	{
		int name[4] = {CTL_NET, 5, 18, 18}, old = 0;
		size_t len = sizeof(old);
		KT_EXPECT_EQ(do_sysctl(name, 4, &old, &len, &seconds, sizeof(seconds)), 0);
		return old;
	}
};

// With gc_timeout and gc_interval at one second, idle entries go on the
// periodic run but one held stays; once released it goes on a later run,
// which only the run re-arming itself brings. With expiry slow again the
// entries stay, until a one-second secret_interval brings the rebuild:
// it empties the cache, the same flows then hash in another order (a new
// secret) and it comes back a second later.
void test_cache_timers(struct selftest_ctx *__kt)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	kt_scratch page(256 * 1024);
	struct cache_timers t = {__kt, page.p, 256 * 1024};
	// The host's 127/8 routes come with its loopback up.
	struct net_device *lo = init_net.loopback_dev;
	bool lo_was_up = lo->flags & IFF_UP;
	{
		RtnlGuard g;
		KT_EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP), 0);
	}
	rt_cache_flush(&init_net, 0); // now, not the device's deferred one amid the test
	(void)sys_mkdir("/ipv4-r", 0555);
	KT_EXPECT(page.p && !sys_mount((char *)"proc", (char *)"/ipv4-r", (char *)"proc", 0, nullptr));
	char timeout[16], interval[16];
	t.get("gc_timeout", timeout, sizeof(timeout));
	t.get("gc_interval", interval, sizeof(interval));
	KT_EXPECT_EQ(t.set("gc_timeout", "1"), 1L);
	KT_EXPECT_EQ(t.set("gc_interval", "1\n"), 2L);
	t.look_up(2, 5);
	KT_EXPECT_EQ(t.listed(), 4);
	struct flowi fl = {};
	fl.daddr = t.dst(2);
	struct rtable *held = nullptr;
	KT_EXPECT_EQ(ip_route_output_key(&init_net, &held, &fl), 0);
	KT_EXPECT(t.comes_to(1));
	int order[12] = {};
	KT_EXPECT(t.listed(order) == 1 && order[0] == 2);
	if (held)
		ip_rt_put(held);
	KT_EXPECT(t.comes_to(0));

	KT_EXPECT_EQ(t.set("gc_timeout", timeout), (long)strlen(timeout));
	KT_EXPECT_EQ(t.set("gc_interval", interval), (long)strlen(interval));
	t.look_up(2, 13);
	int before[12] = {}, after[12] = {};
	KT_EXPECT_EQ(t.listed(before), 12);
	msleep(1500);
	KT_EXPECT_EQ(t.listed(), 12);
	int secret = t.set_secret_interval(1);
	KT_EXPECT(t.comes_to(0));
	t.look_up(2, 13);
	KT_EXPECT_EQ(t.listed(after), 12);
	KT_EXPECT(memcmp(before, after, sizeof(before)) != 0);
	KT_EXPECT(t.comes_to(0));
	t.set_secret_interval(secret);
	(void)sys_umount((char *)"/ipv4-r", 0);
	(void)sys_rmdir("/ipv4-r");
	if (!lo_was_up) {
		RtnlGuard g;
		(void)dev_change_flags(lo, lo->flags & ~IFF_UP);
	}
	set_fs(old_fs);
}

// A route of two next hops without a preferred source: each lookup's
// source is the address of the chosen hop's device on its gateway's
// subnet, not that device's first address nor the first hop's, and the
// hops take turns by weight (1 and 2).
void test_multipath_source(struct selftest_ctx *__kt)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 215, "/ipv4-m"));
	struct net_device *d0 = e.ns ? env_dev(&e, tdev_setup, "ipm0") : nullptr, *d1 = e.ns ? env_dev(&e, tdev_setup, "ipm1") : nullptr;
	KT_EXPECT(d0 && d1);
	if (d0 && d1) {
		struct net *net = e.ns->net_ns;
		KT_EXPECT_EQ(add_addr(d0, "10.30.0.1", 24), 0);
		KT_EXPECT_EQ(add_addr(d0, "10.20.0.1", 24), 0);
		KT_EXPECT_EQ(add_addr(d1, "10.21.0.1", 24), 0);
		struct hop {
			struct rtnexthop nh;
			struct nlattr gw_attr;
			__be32 gw;
		} hops[2] = {{{sizeof(struct hop), 0, 0, d0->ifindex}, {8, RTA_GATEWAY}, in_aton("10.20.0.2")},
			     {{sizeof(struct hop), 0, 1, d1->ifindex}, {8, RTA_GATEWAY}, in_aton("10.21.0.2")}};
		static_assert(sizeof(struct hop) == 16);
		struct fib_config cfg = {};
		cfg.fc_dst = in_aton("198.51.100.0");
		cfg.fc_dst_len = 24;
		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_type = RTN_UNICAST;
		cfg.fc_scope = RT_SCOPE_UNIVERSE;
		cfg.fc_protocol = RTPROT_BOOT;
		cfg.fc_mp = &hops[0].nh;
		cfg.fc_mp_len = sizeof(hops);
		cfg.fc_nlflags = NLM_F_CREATE;
		int err;
		{
			RtnlGuard g;
			struct fib_table *tb = fib_new_table(net, RT_TABLE_MAIN);
			err = tb ? fn_hash_insert(tb, &cfg) : -ENOBUFS;
		}
		KT_EXPECT_EQ(err, 0);
		int via[2] = {};
		in_env(&e, [&] {
			// Each destination misses the cache: the FIB chooses anew.
			char dst[16];
			for (int i = 1; i <= 6; i++) {
				snprintf(dst, sizeof(dst), "198.51.100.%d", i);
				struct flowi fl = {};
				fl.daddr = in_aton(dst);
				struct rtable *rt = nullptr;
				if (ip_route_output_key(net, &rt, &fl)) {
					KT_EXPECT(!"no route through the two hops");
					continue;
				}
				int k = rt->dst.dev == d1;
				via[k]++;
				KT_EXPECT(rt->rt_gateway == hops[k].gw);
				KT_EXPECT(rt->rt_src == in_aton(k ? "10.21.0.1" : "10.20.0.1"));
				ip_rt_put(rt);
			}
			unregister_netdev(d0);
			unregister_netdev(d1);
		});
		KT_EXPECT_EQ(via[0], 2);
		KT_EXPECT_EQ(via[1], 4);
	}
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}

// Two default routes of one priority through gateways .2 and .3: with
// neither gateway heard from the first is used; a failed first gateway
// is passed over for a reachable second; when both are only stale the
// choice turns from one to the other. Then ARP's answers to a link layer
// finishing a header.
int add_default(struct net_device *dev, const char *gw)
{
	struct fib_config cfg = {};
	cfg.fc_gw = in_aton(gw);
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cfg.fc_protocol = RTPROT_BOOT;
	cfg.fc_oif = dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	RtnlGuard g;
	struct fib_table *tb = fib_new_table(dev_net(dev), RT_TABLE_MAIN);
	return tb ? fn_hash_insert(tb, &cfg) : -ENOBUFS;
}

__be32 gateway_to(struct net *net, const char *dst)
{
	struct flowi fl = {};
	fl.daddr = in_aton(dst);
	struct rtable *rt = nullptr;
	if (ip_route_output_key(net, &rt, &fl))
		return 0;
	__be32 gw = rt->rt_gateway;
	ip_rt_put(rt);
	return gw;
}

// ARP for a link layer finishing a header: a packet routed to dst, its
// result and the hardware address written.
int arp_find_for(struct net *net, struct net_device *dev, const char *dst, u8 *haddr)
{
	struct flowi fl = {};
	fl.daddr = in_aton(dst);
	struct rtable *rt = nullptr;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb || ip_route_output_key(net, &rt, &fl)) {
		kfree_skb(skb);
		return -1;
	}
	// Room for the link header the neighbour's output adds once resolved.
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	memset(skb_put(skb, 20), 0x45, 20);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = dev;
	skb->dst = &rt->dst;
	memset(haddr, 0, ETH_ALEN);
	int r = arp_find(haddr, skb);
	if (!r)
		kfree_skb(skb);
	return r;
}

void test_default_gateways(struct selftest_ctx *__kt)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 213, "/ipv4-c"));
	struct net_device *dev = e.ns ? env_dev(&e, tdev_setup) : nullptr;
	KT_EXPECT(dev != nullptr);
	if (dev) {
		struct net *net = e.ns->net_ns;
		KT_EXPECT_EQ(add_addr(dev, "10.7.0.1", 24), 0);
		KT_EXPECT_EQ(add_default(dev, "10.7.0.2"), 0);
		KT_EXPECT_EQ(add_default(dev, "10.7.0.3"), 0);
		const __be32 two = in_aton("10.7.0.2"), three = in_aton("10.7.0.3");
		in_env(&e, [&] {
			KT_EXPECT(gateway_to(net, "198.51.100.1") == two);
			set_gateway_state(dev, "10.7.0.2", NUD_FAILED);
			set_gateway_state(dev, "10.7.0.3", NUD_REACHABLE);
			KT_EXPECT(gateway_to(net, "198.51.100.2") == three);
			set_gateway_state(dev, "10.7.0.2", NUD_STALE);
			set_gateway_state(dev, "10.7.0.3", NUD_STALE);
			__be32 a = gateway_to(net, "198.51.100.3"), b = gateway_to(net, "198.51.100.4"),
			       c = gateway_to(net, "198.51.100.5");
			KT_EXPECT((a == two && b == three && c == two) || (a == three && b == two && c == three));
			// An unknown neighbour: the packet waits on its new entry,
			// which starts resolving; once it answers, its address is
			// given.
			static const u8 peer[ETH_ALEN] = {0x02, 0, 0, 0, 0x44, 9};
			u8 haddr[ETH_ALEN];
			KT_EXPECT_EQ(arp_find_for(net, dev, "10.7.0.50", haddr), 1);
			__be32 fifty = in_aton("10.7.0.50");
			struct neighbour *n = neigh_lookup(net_ipv4(net)->arp, &fifty, dev);
			KT_EXPECT(n && n->state == NUD_INCOMPLETE && skb_queue_len(&n->pending) == 1);
			if (n)
				neigh_release(n);
			set_gateway_state(dev, "10.7.0.50", NUD_REACHABLE);
			KT_EXPECT_EQ(arp_find_for(net, dev, "10.7.0.50", haddr), 0);
			KT_EXPECT(!memcmp(haddr, peer, ETH_ALEN));
			// The own address needs no entry: the device's.
			KT_EXPECT_EQ(arp_find_for(net, dev, "10.7.0.1", haddr), 0);
			KT_EXPECT(!memcmp(haddr, dev->address, ETH_ALEN));
			unregister_netdev(dev);
		});
	}
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}

// A fragment of datagram id from 10.0.0.9 to 10.0.0.1 received on the
// host's loopback.
struct sk_buff *fragment_in(u16 id, int offset, int len, bool more, char fill)
{
	return ipv4_fragment_in(init_net.loopback_dev, in_aton("10.0.0.9"), in_aton("10.0.0.1"), id, offset, len, more,
				(u8)fill);
}

// Reassembly of overlapping and uneven pieces: the bytes of the datagram
// as letters, or "" while it is incomplete.
void test_reassembly(struct selftest_ctx *__kt)
{
	struct piece {
		int offset, len;
		bool more;
		char fill;
	};
	struct row {
		const char *what;
		piece pieces[4];
		const char *want; // one letter per 8 bytes
	} rows[] = {
		// The earlier fragment keeps the overlapped head, the newer one
		// wins over the part of a later one it covers.
		{"overlap both ways", {{0, 24, true, 'A'}, {32, 16, false, 'C'}, {16, 24, true, 'B'}}, "AAABBC"},
		{"a covered fragment goes", {{0, 16, true, 'A'}, {16, 8, true, 'C'}, {32, 8, false, 'D'}, {8, 24, true, 'B'}},
		 "AABBD"},
		// A middle piece's end is cut to a multiple of 8.
		{"uneven middle", {{0, 20, true, 'A'}, {16, 8, false, 'B'}}, "AAB"},
		{"reverse order", {{16, 8, false, 'C'}, {8, 8, true, 'B'}, {0, 8, true, 'A'}}, "ABC"},
	};
	u16 id = 900;
	for (const row &r : rows) {
		struct sk_buff *whole = nullptr;
		for (const piece &p : r.pieces) {
			if (!p.len)
				break;
			KT_EXPECT(!whole);
			whole = fragment_in(id, p.offset, p.len, p.more, p.fill);
		}
		id++;
		KT_EXPECT(whole);
		if (!whole)
			continue;
		char got[16] = {};
		int payload = (int)whole->len - (int)sizeof(struct iphdr);
		u8 bytes[128];
		KT_EXPECT(payload > 0 && payload <= (int)sizeof(bytes) && payload % 8 == 0);
		if (payload > 0 && payload <= (int)sizeof(bytes) &&
		    skb_copy_bits(whole, sizeof(struct iphdr), bytes, payload) == 0) {
			for (int i = 0; i < payload / 8; i++) {
				// Every byte of an 8-byte block came from one piece.
				bool same = true;
				for (int j = 1; j < 8; j++)
					same &= bytes[i * 8 + j] == bytes[i * 8];
				got[i] = same ? (char)bytes[i * 8] : '?';
			}
		}
		KT_EXPECT(!strcmp(got, r.want));
		if (strcmp(got, r.want))
			printk(KERN_INFO "reassembly %s: %s, not %s\n", r.what, got, r.want);
		KT_EXPECT_EQ(ntohs(ip_hdr(whole)->tot_len), whole->len);
		kfree_skb(whole);
	}
	// Past 65535 bytes: refused and counted.
	unsigned long fails = snmp_fold_field(&net_ipv4(&init_net)->mib_ip, IPSTATS_ReasmFails);
	for (int off = 0; off < 65536; off += 8192)
		KT_EXPECT(!fragment_in(id, off, 8192, true, 'X'));
	KT_EXPECT(!fragment_in(id, 65528, 16, false, 'X')); // ends at 65544
	KT_EXPECT_EQ(snmp_fold_field(&net_ipv4(&init_net)->mib_ip, IPSTATS_ReasmFails), fails + 1);
}

// A flood of first fragments never takes the queues past
// ipfrag_high_thresh: the oldest go (each a failed reassembly), so the
// first datagram cannot complete any more while the last still does.
// What never completes goes after ipfrag_time, a timeout, with its
// memory; every datagram but the completed one fails exactly once.
void test_fragment_limits(struct selftest_ctx *__kt)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 216, "/ipv4-f"));
	struct net_device *dev = e.ns ? env_dev(&e, tdev_setup, "ipf0") : nullptr;
	KT_EXPECT(dev != nullptr);
	if (!dev) {
		if (e.ns)
			KT_EXPECT(stop_env(&e));
		finish_env(&e);
		return;
	}
	struct net *net = e.ns->net_ns;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	int name[3] = {CTL_NET, 5, 43}, one = 1, old_time = 0;
	size_t len = sizeof(old_time);
	KT_EXPECT_EQ(do_sysctl(name, 3, &old_time, &len, &one, sizeof(one)), 0);
	auto count = [net](int field) { return snmp_fold_field(&net_ipv4(net)->mib_ip, field); };
	auto piece = [dev](u16 id, int offset, int size, bool more) {
		return ipv4_fragment_in(dev, in_aton("10.0.0.9"), in_aton("10.0.0.1"), id, offset, size, more, 'F');
	};
	unsigned long fails = count(IPSTATS_ReasmFails), timeouts = count(IPSTATS_ReasmTimeout);
	int peak = 0;
	const u16 first = 2000, last = 2599;
	bool held = true;
	for (u16 id = first; id <= last; id++) {
		held &= !piece(id, 0, 1024, true);
		if (ip_frag_mem() > peak)
			peak = ip_frag_mem();
	}
	KT_EXPECT(held);
	KT_EXPECT(peak > 192 * 1024 && peak <= 256 * 1024 + 4096);
	unsigned long evicted = count(IPSTATS_ReasmFails) - fails;
	KT_EXPECT(evicted > 0);
	struct sk_buff *whole = piece(last, 1024, 8, false);
	KT_EXPECT(whole && whole->len == sizeof(struct iphdr) + 1032);
	if (whole)
		kfree_skb(whole);
	KT_EXPECT(!piece(first, 1024, 8, false));
	bool gone = false;
	for (int i = 0; i < 50 && !gone; i++) {
		msleep(100);
		gone = ip_frag_mem() == 0;
	}
	KT_EXPECT(gone);
	unsigned long timed_out = count(IPSTATS_ReasmTimeout) - timeouts;
	KT_EXPECT(timed_out > 0 && timed_out <= 600 - evicted);
	KT_EXPECT_EQ(count(IPSTATS_ReasmFails) - fails, 600ul);
	KT_EXPECT_EQ(do_sysctl(name, 3, nullptr, nullptr, &old_time, sizeof(old_time)), 0);
	set_fs(old_fs);
	in_env(&e, [&] { unregister_netdev(dev); });
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}

// A UDP datagram corked over two sends of 1000 bytes leaves a 1500-byte
// card as two fragments of 1480 and 528 payload bytes, each payload on 8
// bytes, with the sum over the whole datagram.
void test_cork_udp(struct selftest_ctx *__kt, struct socket *s)
{
	static char data[2000];
	for (int i = 0; i < 2000; i++)
		data[i] = (char)(i * 7 + 3);
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(9200);
	to.sin_addr.s_addr = in_aton("10.9.0.2");
	memset(&cork_log, 0, sizeof(cork_log));
	cork_log.on = true;
	struct msghdr m = {};
	m.msg_name = &to;
	m.msg_namelen = sizeof(to);
	m.msg_flags = MSG_MORE;
	struct kvec v = {data, 1000};
	KT_EXPECT_EQ(kernel_sendmsg(s, &m, &v, 1, 1000), 1000);
	KT_EXPECT_EQ(cork_log.n, 0);
	struct msghdr m2 = {};
	v = {data + 1000, 1000};
	KT_EXPECT_EQ(kernel_sendmsg(s, &m2, &v, 1, 1000), 1000);
	cork_log.on = false;
	KT_EXPECT_EQ(cork_log.n, 2);
	if (cork_log.n != 2)
		return;
	const struct {
		unsigned tot_len, frag_off;
	} want[] = {{1500, IP_MF}, {548, 185}};
	for (int i = 0; i < 2; i++) {
		auto *iph = (const struct iphdr *)cork_log.frames[i].hdr;
		KT_EXPECT_EQ(ntohs(iph->tot_len), want[i].tot_len);
		KT_EXPECT_EQ(ntohs(iph->frag_off), want[i].frag_off);
		KT_EXPECT_EQ(iph->id, ((const struct iphdr *)cork_log.frames[0].hdr)->id);
		KT_EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
		KT_EXPECT(cork_log.frames[i].aligned);
	}
	auto *iph = (const struct iphdr *)cork_log.frames[0].hdr;
	auto *uh = (const struct udphdr *)cork_log.data;
	KT_EXPECT_EQ(ntohs(uh->len), 2008);
	KT_EXPECT(!memcmp(cork_log.data + sizeof(*uh), data, sizeof(data)));
	KT_EXPECT_EQ(csum_tcpudp_magic(iph->saddr, iph->daddr, 2008, IPPROTO_UDP, csum_partial(cork_log.data, 2008, 0)),
		     0);
}

// The appends themselves: MSG_PROBE touches nothing, a datagram past
// 65535 bytes takes nothing more and reports EMSGSIZE, pages go only
// after data and only to a scatter-gather device.
void test_cork_append(struct selftest_ctx *__kt, struct socket *s, struct net *net)
{
	struct sock *sk = s->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_EXPECT(page != nullptr);
	if (!page)
		return;
	memset(page_address(page), 0x5a, PAGE_SIZE);
	static char big[60000];
	struct ipcm_cookie ipc = {0, 0, nullptr};
	// Later pieces may take twice the send buffer, which a small
	// machine makes too small for 60000 bytes.
	int limit = sk->sk_send_limit;
	sk->sk_send_limit = 1 << 18;
	static const char *const dsts[] = {"10.9.0.2", "127.0.0.1"};
	for (const char *dst : dsts) {
		struct flowi fl = {};
		fl.daddr = in_aton(dst);
		fl.proto = IPPROTO_UDP;
		struct rtable *rt;
		KT_EXPECT_EQ(ip_route_output_key(net, &rt, &fl), 0);
		if (!rt)
			continue;
		bool sg = rt->dst.dev->features & NETIF_F_SG;
		lock_sock(sk);
		KT_EXPECT_EQ(ip_append_page(sk, page, 0, 100, 0), -EINVAL);
		KT_EXPECT_EQ(ip_append_data(sk, ip_reply_glue_bits, big, 100, 0, &ipc, rt, MSG_PROBE), 0);
		KT_EXPECT(skb_queue_empty(&sk->sk_write_queue));
		int len = sg ? 100 : 60000;
		KT_EXPECT_EQ(ip_append_data(sk, ip_reply_glue_bits, big, len, 0, &ipc, rt, MSG_MORE), 0);
		if (!sg) {
			// Pieces of 1480 bytes, the last of 800.
			KT_EXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 41u);
			KT_EXPECT_EQ(skb_peek_tail(&sk->sk_write_queue)->len, 820u);
			KT_EXPECT_EQ(inet->cork_length, 60000u);
			inet->recverr = 1;
			KT_EXPECT_EQ(ip_append_data(sk, ip_reply_glue_bits, big, 6000, 0, &ipc, rt, MSG_MORE), -EMSGSIZE);
			KT_EXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 41u);
			KT_EXPECT_EQ(skb_peek_tail(&sk->sk_write_queue)->len, 820u);
			KT_EXPECT_EQ(inet->cork_length, 60000u);
			KT_EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
			skb_queue_purge(&sk->sk_error_queue);
			inet->recverr = 0;
			KT_EXPECT_EQ(ip_append_page(sk, page, 0, 100, 0), -EOPNOTSUPP);
		} else {
			// The page joins the last piece as a fragment; later data
			// goes to a send page of the socket's.
			KT_EXPECT_EQ(ip_append_page(sk, page, 0, 3000, 0), 0);
			KT_EXPECT_EQ(ip_append_data(sk, ip_reply_glue_bits, big, 200, 0, &ipc, rt, MSG_MORE), 0);
			struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
			KT_EXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 1u);
			KT_EXPECT_EQ(inet->cork_length, 3300u);
			KT_EXPECT_EQ(skb->len, 3320u);
			KT_EXPECT_EQ(skb->paged_len, 3200u);
			KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
			KT_EXPECT(skb_shinfo(skb)->frags[0].page == page);
		}
		ip_flush_pending_frames(sk);
		KT_EXPECT(skb_queue_empty(&sk->sk_write_queue));
		KT_EXPECT(!inet->cork_rt);
		release_sock(sk);
		ip_rt_put(rt);
	}
	sk->sk_send_limit = limit;
	put_page(page);
}

// A reset answers a SYN to a closed port carrying a record route: the
// route comes back with this host's address recorded on the way in and
// again on the way out.
void test_cork_reply(struct selftest_ctx *__kt, struct net_device *dev)
{
	const unsigned olen = 12, len = sizeof(struct iphdr) + olen + sizeof(struct tcphdr);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KT_EXPECT(skb != nullptr);
	if (!skb)
		return;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, len);
	memset(iph, 0, len);
	u8 *o = (u8 *)(iph + 1);
	o[0] = IPOPT_RR;
	o[1] = 11;
	o[2] = 4;
	auto *th = (struct tcphdr *)(o + olen);
	th->source = htons(4000);
	th->dest = htons(9300);
	th->seq = htonl(777);
	th->doff_res = 5 << 4;
	th->flags = TCPH_SYN;
	th->window = htons(8192);
	fill_iphdr(iph, len, IPPROTO_TCP, "10.9.0.2", "10.9.0.1");
	iph->ihl = (u8)((sizeof(struct iphdr) + olen) / 4);
	ip_send_check(iph);
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, sizeof(*th), IPPROTO_TCP, csum_partial(th, sizeof(*th), 0));
	memset(&cork_log, 0, sizeof(cork_log));
	cork_log.on = true;
	ip_in(dev, skb);
	cork_log.on = false;
	KT_EXPECT_EQ(cork_log.n, 1);
	if (cork_log.n != 1)
		return;
	auto *rh = (const struct iphdr *)cork_log.frames[0].hdr;
	const u8 *ro = cork_log.frames[0].hdr + sizeof(struct iphdr);
	const __be32 me = in_aton("10.9.0.1");
	KT_EXPECT_EQ(rh->protocol, IPPROTO_TCP);
	KT_EXPECT_EQ(rh->ihl, 8);
	KT_EXPECT_EQ(ip_fast_csum(rh, rh->ihl), 0);
	KT_EXPECT(ro[0] == IPOPT_RR && ro[1] == 11 && ro[2] == 12);
	KT_EXPECT(!memcmp(ro + 3, &me, 4) && !memcmp(ro + 7, &me, 4));
	auto *rth = (const struct tcphdr *)cork_log.data;
	KT_EXPECT(rth->flags == (TCPH_RST | TCPH_ACK));
	KT_EXPECT_EQ(ntohl(rth->ack_seq), 778u);
	KT_EXPECT_EQ(csum_tcpudp_magic(rh->saddr, rh->daddr, sizeof(*rth), IPPROTO_TCP,
				       csum_partial(cork_log.data, sizeof(*rth), 0)),
		     0);
}

// A raw send goes through corked output: 2000 bytes leave the 1500-byte
// card as aligned fragments of 1480 and 520, MSG_MORE holds a send
// until the next, which joins its datagram though it names another
// destination, and a close drops what is still held.
void test_cork_raw(struct selftest_ctx *__kt)
{
	struct socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, IPPROTO_UDP, &s), 0);
	if (!s)
		return;
	static char data[2000];
	for (int i = 0; i < 2000; i++)
		data[i] = (char)(i * 11 + 5);
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = in_aton("10.9.0.2");
	memset(&cork_log, 0, sizeof(cork_log));
	cork_log.on = true;
	struct msghdr m = {};
	m.msg_name = &to;
	m.msg_namelen = sizeof(to);
	struct kvec v = {data, sizeof(data)};
	KT_EXPECT_EQ(kernel_sendmsg(s, &m, &v, 1, sizeof(data)), (int)sizeof(data));
	cork_log.on = false;
	KT_EXPECT_EQ(cork_log.n, 2);
	if (cork_log.n == 2) {
		const struct {
			unsigned tot_len, frag_off;
		} want[] = {{1500, IP_MF}, {540, 185}};
		for (int i = 0; i < 2; i++) {
			auto *iph = (const struct iphdr *)cork_log.frames[i].hdr;
			KT_EXPECT_EQ(ntohs(iph->tot_len), want[i].tot_len);
			KT_EXPECT_EQ(ntohs(iph->frag_off), want[i].frag_off);
			KT_EXPECT_EQ(iph->protocol, IPPROTO_UDP);
			KT_EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
			KT_EXPECT(cork_log.frames[i].aligned);
		}
		KT_EXPECT(!memcmp(cork_log.data, data, sizeof(data)));
	}

	memset(&cork_log, 0, sizeof(cork_log));
	cork_log.on = true;
	m.msg_flags = MSG_MORE;
	v = {data, 100};
	KT_EXPECT_EQ(kernel_sendmsg(s, &m, &v, 1, 100), 100);
	KT_EXPECT_EQ(cork_log.n, 0);
	struct sockaddr_in other = to;
	other.sin_addr.s_addr = in_aton("10.9.0.3");
	struct msghdr m2 = {};
	m2.msg_name = &other;
	m2.msg_namelen = sizeof(other);
	v = {data + 100, 60};
	KT_EXPECT_EQ(kernel_sendmsg(s, &m2, &v, 1, 60), 60);
	cork_log.on = false;
	KT_EXPECT_EQ(cork_log.n, 1);
	if (cork_log.n == 1) {
		auto *iph = (const struct iphdr *)cork_log.frames[0].hdr;
		KT_EXPECT_EQ(ntohs(iph->tot_len), 180);
		KT_EXPECT_EQ(iph->daddr, to.sin_addr.s_addr);
		KT_EXPECT(!memcmp(cork_log.data, data, 160));
	}
	// A datagram still corked goes with its socket (else the
	// environment's namespace outlives its stop).
	v = {data, 10};
	KT_EXPECT_EQ(kernel_sendmsg(s, &m, &v, 1, 10), 10);
	KT_EXPECT(!skb_queue_empty(&s->sk->sk_write_queue));
	sock_release(s);
}

// A packet from 10.9.0.2 to this host of payload bytes behind a header
// with tos and a record route of two slots, the payload a pattern;
// *payloadp is where it starts.
struct sk_buff *options_packet(unsigned payload, u8 proto, u8 tos, u8 **payloadp)
{
	const unsigned olen = 12, len = sizeof(struct iphdr) + olen + payload;
	struct sk_buff *skb = alloc_skb(len + 32, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, len);
	memset(iph, 0, len);
	u8 *o = (u8 *)(iph + 1);
	o[0] = IPOPT_RR;
	o[1] = 11;
	o[2] = 4;
	u8 *p = o + olen;
	for (unsigned i = 0; i < payload; i++)
		p[i] = (u8)(i * 13 + 1);
	fill_iphdr(iph, len, proto, "10.9.0.2", "10.9.0.1");
	iph->ihl = (u8)((sizeof(struct iphdr) + olen) / 4);
	iph->tos = tos;
	ip_send_check(iph);
	*payloadp = p;
	return skb;
}

// The route recorded on the way in and again on the way out, as an answer
// to options_packet echoes it.
bool echoes_record_route(const u8 *hdr)
{
	const u8 *ro = hdr + sizeof(struct iphdr);
	const __be32 me = in_aton("10.9.0.1");
	return ((const struct iphdr *)hdr)->ihl == 8 && ro[0] == IPOPT_RR && ro[1] == 11 && ro[2] == 12 &&
	       !memcmp(ro + 3, &me, 4) && !memcmp(ro + 7, &me, 4);
}

// ICMP answers from the control socket: an echo reply with the request's
// TOS, the environment's default TTL, the route recorded and the data
// under a good sum; a port unreachable about a 1500-byte datagram is 576
// bytes with internetwork-control precedence on the sender's TOS bits,
// the echoed route and the offending datagram from its header on; seven
// of those within a moment give six, counted in the environment.
void test_icmp_replies(struct selftest_ctx *__kt, struct net_device *dev, struct net *net)
{
	u8 *p;
	const unsigned echo_len = 8 + 300;
	struct sk_buff *skb = options_packet(echo_len, IPPROTO_ICMP, 0x28, &p);
	KT_EXPECT(skb != nullptr);
	if (!skb)
		return;
	auto *req = (struct icmphdr *)p;
	req->type = ICMP_ECHO;
	req->code = 0;
	req->checksum = 0;
	req->un.gateway = htonl(0x12340007);
	req->checksum = csum_fold(csum_partial(req, (int)echo_len, 0));
	u8 want[echo_len];
	memcpy(want, p, echo_len);
	int ttl = net_ipv4(net)->sysctl_ip_default_ttl;
	net_ipv4(net)->sysctl_ip_default_ttl = 71;
	memset(&cork_log, 0, sizeof(cork_log));
	cork_log.on = true;
	ip_in(dev, skb);
	cork_log.on = false;
	net_ipv4(net)->sysctl_ip_default_ttl = ttl;
	KT_EXPECT_EQ(cork_log.n, 1);
	if (cork_log.n == 1) {
		auto *rh = (const struct iphdr *)cork_log.frames[0].hdr;
		KT_EXPECT_EQ(rh->protocol, IPPROTO_ICMP);
		KT_EXPECT_EQ(rh->tos, 0x28);
		KT_EXPECT_EQ(rh->ttl, 71);
		KT_EXPECT_EQ(rh->daddr, in_aton("10.9.0.2"));
		KT_EXPECT_EQ(ntohs(rh->tot_len), 32 + echo_len);
		KT_EXPECT_EQ(ip_fast_csum(rh, rh->ihl), 0);
		KT_EXPECT(echoes_record_route(cork_log.frames[0].hdr));
		KT_EXPECT_EQ(cork_log.data[0], ICMP_ECHOREPLY);
		KT_EXPECT(!memcmp(cork_log.data + 4, want + 4, echo_len - 4));
		KT_EXPECT_EQ(csum_fold(csum_partial(cork_log.data, (int)echo_len, 0)), 0);
	}

	rt_cache_flush(net, 0); // a fresh token bucket for the errors below
	const long out0 = (long)snmp_fold_field(&net->ipv4->mib_icmp, ICMP_OutMsgs);
	const int limited0 = atomic_read(&net->ipv4->counters[ICMP_OutRateLimited]);
	const unsigned udp_len = 1500 - 32;
	static u8 sent[1500];
	memset(&cork_log, 0, sizeof(cork_log));
	cork_log.on = true;
	for (int i = 0; i < 7; i++) {
		skb = options_packet(udp_len, IPPROTO_UDP, 0x2B, &p);
		if (!skb)
			break;
		auto *uh = (struct udphdr *)p;
		uh->source = htons(4000);
		uh->dest = htons(9999);
		uh->len = htons((u16)udp_len);
		uh->check = 0;
		memcpy(sent, skb->data, 1500);
		ip_in(dev, skb);
	}
	cork_log.on = false;
	KT_EXPECT_EQ(cork_log.n, 6);
	KT_EXPECT_EQ((long)snmp_fold_field(&net->ipv4->mib_icmp, ICMP_OutMsgs) - out0, 6);
	KT_EXPECT_EQ(atomic_read(&net->ipv4->counters[ICMP_OutRateLimited]) - limited0, 1);
	if (cork_log.n < 1)
		return;
	auto *eh = (const struct iphdr *)cork_log.frames[cork_log.n - 1].hdr;
	KT_EXPECT_EQ(ntohs(eh->tot_len), 576);
	KT_EXPECT_EQ(eh->tos, 0xCA);
	KT_EXPECT_EQ(eh->protocol, IPPROTO_ICMP);
	KT_EXPECT(echoes_record_route(cork_log.frames[cork_log.n - 1].hdr));
	const u8 *icmp = cork_log.data;
	KT_EXPECT(icmp[0] == ICMP_DEST_UNREACH && icmp[1] == ICMP_PORT_UNREACH);
	KT_EXPECT_EQ(csum_fold(csum_partial(icmp, 576 - 32, 0)), 0);
	// The quote: the offending header, then its data as it came.
	auto *quoted = (const struct iphdr *)(icmp + 8);
	KT_EXPECT(quoted->saddr == in_aton("10.9.0.2") && quoted->daddr == in_aton("10.9.0.1"));
	KT_EXPECT_EQ(ntohs(quoted->tot_len), 1500);
	KT_EXPECT(!memcmp(icmp + 8 + 32, sent + 32, 576 - 32 - 8 - 32));
}

// Corked output and replies in an environment of their own, over a card
// without scatter-gather or checksumming and over its loopback.
// A connection's packet takes the route it already carries (else the
// socket's), the hop limit of that route unless the socket set one, and
// DF only where the route's MTU may still be discovered; a strict source
// route whose first hop is not on the link has no road.
void test_queue_xmit(struct selftest_ctx *__kt, struct net_device *dev, struct net *net)
{
	set_gateway_state(dev, "10.9.0.5", NUD_REACHABLE);
	struct socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_STREAM, 0, &s), 0);
	if (!s)
		return;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(9400);
	sin.sin_addr.s_addr = in_aton("10.9.0.2");
	memset(&cork_log, 0, sizeof(cork_log));
	cork_log.on = true;
	KT_EXPECT_EQ(s->ops->connect(s, (struct sockaddr *)&sin, sizeof(sin), O_NONBLOCK), -EINPROGRESS);
	cork_log.on = false;
	KT_EXPECT_EQ(cork_log.n, 1); // the SYN over the socket's route
	if (cork_log.n == 1) {
		auto *h = (const struct iphdr *)cork_log.frames[0].hdr;
		KT_EXPECT_EQ(h->daddr, in_aton("10.9.0.2"));
		KT_EXPECT_EQ(h->ttl, (u8)net_ipv4(net)->sysctl_ip_default_ttl);
		KT_EXPECT(h->frag_off & htons(IP_DF));
	}
	struct sock *sk = s->sk;
	struct flowi fl = {};
	fl.daddr = in_aton("10.9.0.5");
	struct rtable *own = nullptr;
	KT_EXPECT_EQ(ip_route_output_key(net, &own, &fl), 0);
	fl.daddr = in_aton("10.20.0.1");
	struct rtable *via_gw = nullptr;
	KT_EXPECT_EQ(add_default(dev, "10.9.0.2"), 0);
	KT_EXPECT_EQ(ip_route_output_key(net, &via_gw, &fl), 0);
	struct ipv4_options *strict = (struct ipv4_options *)kzalloc(sizeof(*strict) + 8, GFP_KERNEL);
	if (!own || !via_gw || !strict) {
		kfree(strict);
		sock_release(s);
		return;
	}
	strict->opt_len = 8;
	strict->srr_off = 20;
	strict->strict_route = 1;
	strict->final_dst = in_aton("10.9.0.2");
	u32 saved_lock = own->dst.metrics[RTAX_LOCK - 1], saved_hops = own->dst.metrics[RTAX_HOPLIMIT - 1];
	own->dst.metrics[RTAX_LOCK - 1] |= 1 << RTAX_MTU;
	own->dst.metrics[RTAX_HOPLIMIT - 1] = 7;
	struct Row {
		const char *what;
		struct rtable *rt;
		int uc_ttl, ipfragok;
		struct ipv4_options *opts;
		int want_err;
		__be32 daddr;
		u8 ttl;
		bool df;
	} rows[] = {
		{"the buffer's route, its hop limit, its MTU fixed", own, -1, 0, nullptr, 0, in_aton("10.9.0.5"), 7,
		 false},
		{"the socket's hop limit first", own, 9, 0, nullptr, 0, in_aton("10.9.0.5"), 9, false},
		{"the socket's route may be discovered", nullptr, -1, 0, nullptr, 0, in_aton("10.9.0.2"),
		 (u8)net_ipv4(net)->sysctl_ip_default_ttl, true},
		{"fragments allowed", nullptr, -1, 1, nullptr, 0, in_aton("10.9.0.2"),
		 (u8)net_ipv4(net)->sysctl_ip_default_ttl, false},
		{"a strict route off the link", via_gw, -1, 0, strict, -EHOSTUNREACH, 0, 0, false},
	};
	struct inet_sock *inet = inet_sk(sk);
	for (const Row &r : rows) {
		struct sk_buff *skb = alloc_skb(MAX_HEADER + 80, GFP_KERNEL);
		KT_EXPECT(skb != nullptr);
		if (!skb)
			break;
		skb_reserve(skb, MAX_HEADER + 60);
		memset(skb_put(skb, 20), 0, 20);
		skb_reset_transport_header(skb);
		skb_set_owner_w(skb, sk);
		if (r.rt)
			skb->dst = dst_clone(&r.rt->dst);
		inet->uc_ttl = r.uc_ttl;
		struct ipv4_options *kept = inet->ip_opts;
		inet->ip_opts = r.opts;
		memset(&cork_log, 0, sizeof(cork_log));
		cork_log.on = true;
		lock_sock(sk);
		int err = ip_queue_xmit(skb, r.ipfragok);
		release_sock(sk);
		cork_log.on = false;
		inet->ip_opts = kept;
		KT_EXPECT_EQ(err < 0 ? err : 0, r.want_err);
		KT_EXPECT_EQ(cork_log.n, r.want_err ? 0 : 1);
		if (r.want_err || cork_log.n != 1)
			continue;
		auto *h = (const struct iphdr *)cork_log.frames[0].hdr;
		KT_EXPECT_EQ(h->daddr, r.daddr);
		KT_EXPECT_EQ(h->ttl, r.ttl);
		KT_EXPECT_EQ(!!(h->frag_off & htons(IP_DF)), r.df);
		KT_EXPECT_EQ(h->protocol, IPPROTO_TCP);
		KT_EXPECT_EQ(ip_fast_csum(h, h->ihl), 0);
	}
	own->dst.metrics[RTAX_LOCK - 1] = saved_lock;
	own->dst.metrics[RTAX_HOPLIMIT - 1] = saved_hops;
	kfree(strict);
	ip_rt_put(own);
	ip_rt_put(via_gw);
	sock_release(s);
}

void test_cork(struct selftest_ctx *__kt)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 214, "/ipv4-k"));
	struct net_device *dev = e.ns ? env_dev(&e, tdev_setup, "ipk0") : nullptr;
	KT_EXPECT(dev != nullptr);
	if (dev) {
		struct net *net = e.ns->net_ns;
		KT_EXPECT_EQ(add_addr(dev, "10.9.0.1", 24), 0);
		in_env(&e, [&] {
			set_gateway_state(dev, "10.9.0.2", NUD_REACHABLE);
			int err = 0;
			struct socket *s = udp_bound(nullptr, 9100, &err);
			KT_EXPECT(s && !err);
			if (s && !err) {
				test_cork_udp(__kt, s);
				test_cork_append(__kt, s, net);
			}
			if (s)
				sock_release(s);
			test_cork_reply(__kt, dev);
			test_cork_raw(__kt);
			test_icmp_replies(__kt, dev, net);
			test_queue_xmit(__kt, dev, net);
			unregister_netdev(dev);
		});
	}
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}

// ---- the device records ----

// An address of dev with its own label, as the netlink or alias ioctl
// roads make one.
int add_labelled(struct net_device *dev, const char *addr, const char *label)
{
	RtnlGuard g;
	struct in_device *idev = __in_dev_get(dev);
	struct in_ifaddr *ifa = idev ? inet_alloc_ifa() : nullptr;
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = in_aton(addr);
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	atomic_inc(&idev->refcnt);
	ifa->ifa_dev = idev;
	strlcpy(ifa->ifa_label, label, IFNAMSIZ);
	return inet_insert_ifa(ifa);
}

// The labels of ifindex's addresses in an RTM_GETADDR dump, in order,
// joined by spaces; the dump's messages are read until its end.
void dumped_labels(struct selftest_ctx *__kt, struct socket *nl, int ifindex, char *out, size_t size)
{
	out[0] = 0;
	struct {
		struct nlmsghdr nlh;
		struct ifaddrmsg ifm;
	} req = {{sizeof(req), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {AF_INET, 0, 0, 0, 0}};
	KT_EXPECT_EQ(nl_send(nl, &req, sizeof(req)), (long)sizeof(req));
	static char msgs[4096];
	for (bool done = false; !done;) {
		long got = nl_recv(nl, msgs, sizeof(msgs));
		KT_EXPECT(got > 0);
		if (got <= 0)
			return;
		for (long at = 0; at + NLMSG_HDRLEN <= got;) {
			auto *nlh = (struct nlmsghdr *)(msgs + at);
			if (nlh->nlmsg_len < NLMSG_HDRLEN || at + nlh->nlmsg_len > (unsigned long)got)
				break;
			at += NLMSG_ALIGN(nlh->nlmsg_len);
			if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR) {
				done = true;
				break;
			}
			auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
			if ((int)ifm->ifa_index != ifindex)
				continue;
			int rest = nlmsg_len(nlh) - (int)NLMSG_ALIGN(sizeof(*ifm));
			for (auto *a = (struct nlattr *)((char *)ifm + NLMSG_ALIGN(sizeof(*ifm))); nla_ok(a, rest);
			     a = nla_next(a, &rest))
				if (nla_type(a) == IFA_LABEL) {
					if (out[0])
						strlcat(out, " ", size);
					strlcat(out, (const char *)nla_data(a), size);
				}
		}
	}
}

// The names SIOCGIFCONF gives the entries of addr1, addr2 and addr3 (in
// that order, whatever the list's), joined by spaces.
void ifconf_labels(struct selftest_ctx *__kt, struct net *net, const char *const addrs[3], char *out, size_t size)
{
	out[0] = 0;
	static struct ifreq reqs[16];
	struct ifconf ifc = {};
	ifc.ifc_len = sizeof(reqs);
	ifc.ifc_req = reqs;
	KT_EXPECT_EQ(dev_ioctl(net, SIOCGIFCONF, &ifc), 0);
	for (int i = 0; i < 3; i++) {
		const char *name = "(none)";
		for (int r = 0; r < ifc.ifc_len / (int)sizeof(struct ifreq); r++)
			if (((struct sockaddr_in *)&reqs[r].ifr_addr)->sin_addr.s_addr == in_aton(addrs[i]))
				name = reqs[r].ifr_name;
		if (i)
			strlcat(out, " ", size);
		strlcat(out, name, size);
	}
}

// A rename relabels every address: the first takes the plain name, the
// others keep their alias suffix or get ":N" by their place, cut into
// the name's end when the two do not fit together.
void test_rename_labels(struct selftest_ctx *__kt, struct net_device *dev)
{
	static const char *const addrs[3] = {"10.7.0.1", "10.7.0.2", "10.7.0.3"};
	KT_EXPECT_EQ(add_labelled(dev, addrs[0], "ipd0"), 0);
	KT_EXPECT_EQ(add_labelled(dev, addrs[1], "ipd0:1"), 0);
	KT_EXPECT_EQ(add_labelled(dev, addrs[2], "ipd0"), 0);
	struct socket *nl = nl_user_socket(NETLINK_ROUTE, SOCK_RAW, 0);
	KT_EXPECT(nl != nullptr);
	static const struct {
		const char *name;
		const char *labels;
	} renames[] = {
		{"lan0", "lan0 lan0:1 lan0:3"},
		{"abcdefghijklmn", "abcdefghijklmn abcdefghijklm:1 abcdefghijklm:3"},
		{"wan0", "wan0 wan0:1 wan0:3"},
		{"abcdefghijkl9", "abcdefghijkl9 abcdefghijkl9:1 abcdefghijkl9:3"},
	};
	char got[64];
	for (const auto &r : renames) {
		{
			RtnlGuard g;
			KT_EXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFF_UP), 0);
			KT_EXPECT_EQ(dev_change_name(dev, r.name), 0);
			KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
		}
		if (nl) {
			dumped_labels(__kt, nl, dev->ifindex, got, sizeof(got));
			KT_EXPECT(!strcmp(got, r.labels));
		}
		ifconf_labels(__kt, dev_net(dev), addrs, got, sizeof(got));
		KT_EXPECT(!strcmp(got, r.labels));
	}
	if (nl)
		sock_release(nl);
	for (const char *a : addrs)
		(void)del_addr(dev, a);
}

// The record a reader found in ip_ptr under RCU outlives the device's
// IPv4 (gone with an MTU too small for it) until a grace period has
// passed: until then it reads as it was left, neither freed nor reused,
// and only then does it drop its device reference and go.
void test_indev_grace(struct selftest_ctx *__kt, struct net_device *dev)
{
	rcu_barrier(); // the addresses deleted before drop their references
	int dev_refs = 0;
	{
		RtnlGuard g;
		rcu_read_lock();
		auto *seen = (struct in_device *)rcu_dereference(dev->ip_ptr);
		KT_EXPECT(seen && seen->dev == dev && !seen->dead);
		// The switches past the directory pointer, as a freed or
		// reused record would not keep them.
		static u8 conf[sizeof(struct ipv4_devconf)];
		const size_t from = offsetof(struct ipv4_devconf, forwarding);
		if (seen) {
			seen->cnf.medium_id = 0x5a17;
			memcpy(conf, (const u8 *)&seen->cnf + from, sizeof(conf) - from);
		}
		KT_EXPECT_EQ(dev_set_mtu(dev, 67), 0);
		KT_EXPECT(!dev->ip_ptr);
		// Nothing has slept since: the reader's section is still open.
		if (seen) {
			KT_EXPECT(seen->dev == dev && seen->dead && !seen->ifa_list && !seen->mc_list);
			KT_EXPECT_EQ(atomic_read(&seen->refcnt), 1);
			KT_EXPECT(!memcmp(conf, (const u8 *)&seen->cnf + from, sizeof(conf) - from));
		}
		dev_refs = atomic_read(&dev->refcnt);
		rcu_read_unlock();
	}
	rcu_barrier();
	KT_EXPECT_EQ(atomic_read(&dev->refcnt), dev_refs - 1);
	// A larger MTU does not bring IPv4 back.
	RtnlGuard g;
	KT_EXPECT_EQ(dev_set_mtu(dev, 1500), 0);
	KT_EXPECT(!dev->ip_ptr);
}

// Nor does an address asked for over routing netlink: a device whose
// IPv4 went with its MTU has no record to take it, as for the ioctls.
void test_newaddr_without_indev(struct selftest_ctx *__kt, struct net_device *dev)
{
	KT_EXPECT(!dev->ip_ptr);
	struct socket *nl = nl_user_socket(NETLINK_ROUTE, SOCK_RAW, 0);
	KT_EXPECT(nl != nullptr);
	if (!nl)
		return;
	struct {
		struct nlmsghdr nlh;
		struct ifaddrmsg ifm;
		struct nlattr local;
		__be32 addr;
	} req = {{sizeof(req), RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK, 7, 0},
		 {AF_INET, 24, 0, 0, (u32)dev->ifindex},
		 {8, IFA_LOCAL},
		 in_aton("10.7.9.1")};
	KT_EXPECT_EQ(nl_send(nl, &req, sizeof(req)), (long)sizeof(req));
	struct {
		struct nlmsghdr nlh;
		struct nlmsgerr err;
	} ack = {};
	KT_EXPECT_EQ(nl_recv(nl, &ack, sizeof(ack)), (long)sizeof(ack));
	KT_EXPECT_EQ(ack.nlh.nlmsg_type, NLMSG_ERROR);
	KT_EXPECT_EQ(ack.err.error, -ENOBUFS);
	KT_EXPECT(!dev->ip_ptr);
	sock_release(nl);
}

bool unregistered_freed;
void unregistered_destructor(struct net_device *dev)
{
	unregistered_freed = true;
	free_netdev(dev);
}

// A device with addresses goes at once: the references its addresses and
// IPv4 record hold until their grace periods are waited for, not polled
// for a quarter of a second, and then all of it is freed.
// A registered test device that is up and tells its freeing; null when
// it could not be made.
struct net_device *up_unregister_dev(struct selftest_ctx *__kt, const char *name)
{
	struct net_device *dev = alloc_netdev(0, name, tdev_setup);
	KT_EXPECT(dev != nullptr);
	if (!dev)
		return nullptr;
	dev->destructor = unregistered_destructor;
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_EXPECT(false);
		return nullptr;
	}
	RtnlGuard g;
	KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	return dev;
}

// Unregisters dev and returns the ticks the wait for its references took.
// Timed from the end of the first phase, whose own work takes 90 ms of
// guest time on a slow 1200 MB machine: the wait for the references, which
// the poll slept out, comes with the lock's release.
unsigned long unregister_ticks(struct net_device *dev)
{
	unregistered_freed = false;
	rtnl_lock();
	unregister_netdevice(dev);
	const unsigned long t0 = jiffies;
	rtnl_unlock();
	return jiffies - t0;
}

void test_unregister_with_addrs(struct selftest_ctx *__kt)
{
	struct net_device *dev = up_unregister_dev(__kt, "ipd1");
	if (!dev)
		return;
	KT_EXPECT_EQ(add_addr(dev, "10.77.0.1", 24), 0);
	KT_EXPECT_EQ(add_addr(dev, "10.78.0.1", 24), 0);
	const unsigned long took = unregister_ticks(dev);
	KT_EXPECT(unregistered_freed);
	KT_EXPECT(took < HZ / 20);
}

// What the device's traffic leaves behind, one kind per row: each holds
// the device (or its IPv4 record) until unregistering lets go of it.
enum class Holder { output_route, input_route, neighbour, resolving, socket_route, multicast, link_event };

struct socket *udp_connected(const char *dst)
{
	struct socket *s = nullptr;
	if (sock_create(AF_INET, SOCK_DGRAM, 0, &s))
		return nullptr;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(5000);
	sin.sin_addr.s_addr = in_aton(dst);
	if (s->ops->connect(s, (struct sockaddr *)&sin, sizeof(sin), 0)) {
		sock_release(s);
		return nullptr;
	}
	return s;
}

// Leaves a holder of the given kind on dev; a socket it needs for that
// is returned, to be closed after the device went.
bool leave_holder(struct selftest_ctx *__kt, struct net_device *dev, Holder h, struct socket **sock)
{
	switch (h) {
	case Holder::output_route: {
		struct flowi fl = {};
		fl.daddr = in_aton("10.79.0.2");
		struct rtable *rt = nullptr;
		KT_EXPECT_EQ(ip_route_output_key(dev_net(dev), &rt, &fl), 0);
		if (!rt)
			return false;
		KT_EXPECT(rt->dst.dev == dev && rt->dst.neighbour && rt->dst.neighbour->dev == dev);
		ip_rt_put(rt);
		return true;
	}
	case Holder::input_route: {
		const int before = rt_cache_entries(dev_net(dev));
		udp_in(dev, "10.79.0.1");
		return rt_cache_entries(dev_net(dev)) > before;
	}
	case Holder::neighbour: {
		arp_request_in(dev, "10.79.0.9", "10.79.0.1");
		const __be32 sender = in_aton("10.79.0.9");
		struct neighbour *n = neigh_lookup(net_ipv4(dev_net(dev))->arp, &sender, dev);
		if (n)
			neigh_release(n);
		return n != nullptr;
	}
	case Holder::resolving: {
		// Its timer runs and a packet waits for the answer.
		const __be32 next_hop = in_aton("10.79.0.5");
		struct neighbour *n = neigh_create(net_ipv4(dev_net(dev))->arp, &next_hop, dev);
		if (IS_ERR(n))
			return false;
		struct sk_buff *skb = nullptr;
		if (ip_packet(&skb, 8, IPPROTO_UDP, "10.79.0.1", "10.79.0.5")) {
			skb->dev = dev;
			skb->protocol = htons(ETH_P_IP);
		}
		local_bh_disable();
		const int queued = skb ? neigh_event_send(n, skb) : 0;
		local_bh_enable();
		const bool waiting = queued == 1 && (n->state & NUD_INCOMPLETE) && timer_pending(&n->timer);
		neigh_release(n);
		return waiting;
	}
	case Holder::socket_route:
		*sock = udp_connected("10.79.0.2");
		KT_EXPECT(*sock != nullptr);
		return *sock && (*sock)->sk->sk_route_cache && (*sock)->sk->sk_route_cache->dev == dev;
	case Holder::multicast: {
		RtnlGuard g;
		struct in_device *idev = __in_dev_get(dev);
		ip_mc_inc_group(idev, in_aton("239.1.2.3"));
		for (struct ip_mc_list *im = idev->mc_list; im; im = im->next)
			if (im->multiaddr == in_aton("239.1.2.3"))
				return true;
		return false;
	}
	case Holder::link_event:
		// A second loss of carrier within the second after the first
		// waits for the link watch's next run.
		netif_carrier_off(dev);
		msleep(20);
		netif_carrier_on(dev);
		msleep(20);
		netif_carrier_off(dev);
		return test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
	}
	return false;
}

// Unregistering a device that carried traffic: whatever the traffic left
// (route cache entries, a neighbour resolved or resolving, a socket's
// route, a group joined, a pending link event) lets go of the device
// within the first phase and the release of RTNL, not after polls of a
// quarter of a second each.
void test_unregister_after_traffic(struct selftest_ctx *__kt)
{
	static const struct {
		const char *what;
		Holder holder;
	} rows[] = {
		{"output route", Holder::output_route}, {"input route", Holder::input_route},
		{"neighbour", Holder::neighbour},	{"resolving neighbour", Holder::resolving},
		{"socket's route", Holder::socket_route},
		{"multicast group", Holder::multicast}, {"link event", Holder::link_event},
	};
	for (const auto &row : rows) {
		struct net_device *dev = up_unregister_dev(__kt, "ipt%d");
		if (!dev)
			return;
		KT_EXPECT_EQ(add_addr(dev, "10.79.0.1", 24), 0);
		struct socket *sock = nullptr;
		bool held = leave_holder(__kt, dev, row.holder, &sock);
		KT_EXPECT(held);
		if (!held)
			printk(KERN_ERR "unregister after traffic: no %s made\n", row.what);
		const unsigned long took = unregister_ticks(dev);
		if (!unregistered_freed || took >= HZ / 20)
			printk(KERN_ERR "unregister after traffic: %s held the device %lu ticks\n", row.what, took);
		KT_EXPECT(unregistered_freed);
		KT_EXPECT(took < HZ / 20);
		if (sock)
			sock_release(sock);
	}
}

// On a host device: an environment's devices have no sysfs directory
// here, which a rename needs.
void test_devinet(struct selftest_ctx *__kt)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	struct net_device *dev = alloc_netdev(0, "ipd0", tdev_setup);
	KT_EXPECT(dev != nullptr);
	if (dev)
		dev->change_mtu = nullptr; // a link that takes an MTU below IPv4's
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
		KT_EXPECT(false);
	}
	if (dev) {
		{
			RtnlGuard g;
			KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
		}
		test_rename_labels(__kt, dev);
		test_indev_grace(__kt, dev);
		test_newaddr_without_indev(__kt, dev);
		unregister_netdev(dev);
	}
	test_unregister_with_addrs(__kt);
	test_unregister_after_traffic(__kt);
	set_fs(old_fs);
}

} // namespace

KSELFTEST_THREADS(ipv4)
{
	test_ehash_secret(KT_CTX);
	test_route_policy(KT_CTX);
	test_table_changes(KT_CTX);
	test_igmp_rejoin(KT_CTX);
	test_route_file(KT_CTX);
	test_fib_lookup_netlink(KT_CTX);
	test_envs(KT_CTX);
	test_reassembly(KT_CTX);
	test_fragment_limits(KT_CTX);
	test_rate_bucket(KT_CTX);
	test_multipath(KT_CTX);
	test_multipath_source(KT_CTX);
	test_default_gateways(KT_CTX);
	test_cork(KT_CTX);
	test_cache_timers(KT_CTX);
	test_devinet(KT_CTX);
}
