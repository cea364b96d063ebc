// IPv4 in two environments, the ICMP rate bucket and the multipath
// choice. Environments: each has its own device records and
// switches (a device starts with its own environment's "default"), its
// own routes in /proc/net/route, ARP entries in /proc/net/arp and route
// cache entries (a flush asked by one leaves the other's), its own
// fragment queue for the same datagram; raw ICMP is refused outside the
// host; a deleted primary takes its secondaries or promotes one; and
// stopping an environment frees what it had.
#include <kavix/selftest.h>
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <kavix/netlink_abi.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/udp.h>
#include <kavix/in.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/sysctl.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/inet.h>
#include <kavix/bottom_half.h>
#include <asm/uaccess.h>
#include <asm/checksum.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include "net_env.h"

namespace {

struct test_env env_a, env_b;
int tdev_sent;

int tdev_xmit(struct sk_buff *skb, struct net_device *)
{
	tdev_sent++;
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

// A test card "ipt0" of the environment, up, registered by a task of it.
struct net_device *env_dev(struct test_env *e)
{
	struct net *net = e->ns->net_ns;
	struct net_device *dev = alloc_netdev(0, "ipt0", tdev_setup);
	if (!dev)
		return nullptr;
	dev->nd_net = net;
	int err = 0;
	in_env(e, [&] { err = register_netdev(dev); });
	if (err) {
		free_netdev(dev);
		return nullptr;
	}
	RtnlGuard g;
	(void)dev_change_flags(dev, dev->flags | IFF_UP);
	if (net->loopback_dev)
		(void)dev_change_flags(net->loopback_dev, net->loopback_dev->flags | IFF_UP);
	return dev;
}

int add_addr(struct net_device *dev, const char *addr, int plen)
{
	RtnlGuard g;
	struct in_device *idev = __in_dev_get(dev);
	struct in_ifaddr *ifa = idev ? inet_alloc_ifa() : nullptr;
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = in_aton(addr);
	ifa->ifa_prefixlen = (u8)plen;
	ifa->ifa_mask = inet_make_mask(plen);
	ifa->ifa_broadcast = ifa->ifa_local | ~ifa->ifa_mask;
	atomic_inc(&idev->refcnt);
	ifa->ifa_dev = idev;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	return inet_insert_ifa(ifa);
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

int add_route(struct net_device *dev, const char *dst, int plen)
{
	struct fib_config cfg = {};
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
	return tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
}

// An ARP request from sip (hardware 02:00:00:00:00:99) for tip, received
// on dev.
void arp_request_in(struct net_device *dev, const char *sip, const char *tip)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return;
	auto *a = (struct arphdr *)skb_put(skb, sizeof(struct arphdr) + 20);
	*a = {htons(ARPHRD_ETHER), htons(ETH_P_IP), ETH_ALEN, 4, htons(ARPOP_REQUEST)};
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

// The first fragment of datagram 77 from 10.0.0.9 to dst, received on dev.
void first_fragment_in(struct net_device *dev, const char *dst)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + 64);
	memset(iph, 0, sizeof(*iph) + 64);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(sizeof(*iph) + 64);
	iph->id = htons(77);
	iph->frag_off = htons(IP_MF);
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = in_aton("10.0.0.9");
	iph->daddr = in_aton(dst);
	ip_send_check(iph);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	local_bh_disable();
	struct sk_buff *whole = ip_defrag(skb);
	if (whole) // not with one piece of two
		kfree_skb(whole);
	local_bh_enable();
}

// A UDP datagram from 10.0.0.9:4000 to dst:5000, received on dev.
void udp_in(struct net_device *dev, const char *dst)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + sizeof(struct udphdr) + 4);
	memset(iph, 0, skb->len);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)skb->len);
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = in_aton("10.0.0.9");
	iph->daddr = in_aton(dst);
	ip_send_check(iph);
	auto *uh = (struct udphdr *)(iph + 1);
	uh->source = htons(4000);
	uh->dest = htons(5000);
	uh->len = htons(sizeof(*uh) + 4);
	memcpy(uh + 1, "data", 4);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->packet_kind = PACKET_HOST;
	local_bh_disable();
	ip_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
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

	// A device takes the switches of its own environment's "default".
	ipv4_devconf_dflt(net_a)->accept_redirects = 0;
	struct net_device *dev_a = env_dev(&env_a), *dev_b = env_dev(&env_b);
	KT_EXPECT(dev_a && dev_b);
	if (!dev_a || !dev_b)
		goto out;
	KT_EXPECT_EQ(__in_dev_get(dev_a)->cnf.accept_redirects, 0);
	KT_EXPECT_EQ(__in_dev_get(dev_b)->cnf.accept_redirects, 1);
	KT_EXPECT_EQ(ipv4_devconf_dflt(&init_net)->accept_redirects, 1);

	// Addresses and routes: each environment's /proc/net/route lists its
	// own main table only.
	KT_EXPECT_EQ(add_addr(dev_a, "10.1.0.1", 24), 0);
	KT_EXPECT_EQ(add_addr(dev_b, "10.2.0.1", 24), 0);
	KT_EXPECT_EQ(add_route(dev_a, "10.9.0.0", 16), 0);
	KT_EXPECT_EQ(add_route(dev_a, "10.9.0.0", 16), -EEXIST);
	KT_EXPECT_EQ(add_route(dev_a, "10.9.0.1", 16), -EINVAL); // host bits set
	KT_EXPECT(read_env_net(&env_a, "route", buf, sizeof(buf)) > 0);
	KT_EXPECT(has(buf, "ipt0\t0000010A\t00000000\t0001") && has(buf, "ipt0\t0000090A\t00000000\t0001"));
	KT_EXPECT(!has(buf, "0000020A"));
	KT_EXPECT(read_env_net(&env_b, "route", buf, sizeof(buf)) > 0);
	KT_EXPECT(has(buf, "ipt0\t0000020A") && !has(buf, "0000010A") && !has(buf, "0000090A"));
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
		KT_EXPECT_EQ(tdev_sent, sent + 1);
		KT_EXPECT(read_env_net(&env_a, "arp", buf, sizeof(buf)) > 0);
		KT_EXPECT(has(buf, "10.1.0.2         0x1         0x2         02:00:00:00:00:99     *        ipt0\n"));
		KT_EXPECT(!has(buf, "10.1.0.3"));
		KT_EXPECT(read_env_net(&env_b, "arp", buf, sizeof(buf)) > 0);
		KT_EXPECT(!has(buf, "10.1.0.2"));
	}

	// One flow, two environments: two cache entries; a flush in one
	// leaves the other's.
	{
		struct rtable *ra = local_route(net_a), *rb = local_route(net_b);
		KT_EXPECT(ra && rb && ra != rb);
		KT_EXPECT(ra && ra->dst.dev == net_a->loopback_dev);
		ip_rt_put(ra);
		ip_rt_put(rb);
		KT_EXPECT(rt_cache_entries(net_a) >= 1 && rt_cache_entries(net_b) >= 1);
		rt_cache_flush(net_a, 0);
		KT_EXPECT_EQ(rt_cache_entries(net_a), 0);
		KT_EXPECT(rt_cache_entries(net_b) >= 1);
	}

	// One datagram, two queues.
	first_fragment_in(dev_a, "10.1.0.1");
	KT_EXPECT(ip_frag_mem(net_a) > 0);
	KT_EXPECT_EQ(ip_frag_mem(net_b), 0);
	first_fragment_in(dev_b, "10.1.0.1");
	KT_EXPECT(ip_frag_mem(net_b) > 0);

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

out:
	if (dev_a)
		in_env(&env_a, [&] { unregister_netdev(dev_a); });
	if (dev_b)
		in_env(&env_b, [&] { unregister_netdev(dev_b); });
	// Stopping frees the tables, entries and queues with the namespace.
	KT_EXPECT(stop_env(&env_a));
	KT_EXPECT(stop_env(&env_b));
	finish_env(&env_a);
	finish_env(&env_b);
	set_fs(old_fs);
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

} // namespace

KSELFTEST_THREADS(ipv4)
{
	test_envs(KT_CTX);
	test_rate_bucket(KT_CTX);
	test_multipath(KT_CTX);
}
