// IPv4's common paths: an output route lookup that hits the cache, one
// that misses it with 1000 routes in the main table (each destination
// new, so every lookup walks the FIB and makes an entry), and an ICMP
// echo exchange on the loopback (request out, answer back, all in the
// softirq the send raises).
#include <kavix/bench.h>
#include <kavix/netdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <kavix/netlink_abi.h>
#include <kavix/if_ether.h>
#include <kavix/bottom_half.h>
#include <kavix/string.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <asm/checksum.h>

static __be32 addr(u32 a, u32 b, u32 c, u32 d) { return htonl(a << 24 | b << 16 | c << 8 | d); }

static bool lookup(__be32 daddr)
{
	struct flowi fl = {};
	fl.daddr = daddr;
	struct rtable *rt;
	if (ip_route_output_key(&init_net, &rt, &fl))
		return false;
	ip_rt_put(rt);
	return true;
}

// An echo request from the loopback to itself.
static bool echo_once(void)
{
	struct flowi fl = {};
	fl.daddr = htonl(INADDR_LOOPBACK);
	struct rtable *rt;
	if (ip_route_output_key(&init_net, &rt, &fl))
		return false;
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + 20 + 64, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return false;
	}
	skb_reserve(skb, LL_MAX_HEADER);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, 20);
	auto *icmph = (struct icmphdr *)skb_put(skb, 64);
	memset(icmph, 0, 64);
	icmph->type = ICMP_ECHO;
	icmph->un.echo.id = htons(1);
	icmph->checksum = csum_fold(csum_partial(icmph, 64, 0));
	*iph = {};
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_ICMP;
	iph->saddr = rt->rt_src;
	iph->daddr = rt->rt_dst;
	skb->dst = &rt->dst; // the reference moves to the buffer
	skb->protocol = htons(ETH_P_IP);
	local_bh_disable();
	ip_local_out(skb);
	local_bh_enable();
	return true;
}

KBENCH_THREADS(ipv4)
{
	struct net_device *lo = init_net.loopback_dev;
	{
		RtnlGuard g;
		(void)dev_change_flags(lo, lo->flags | IFF_UP);
		struct fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
		for (u32 i = 0; tb && i < 1000; i++) {
			struct fib_config cfg = {};
			cfg.fc_dst = addr(10, 100 + i / 256, i % 256, 0);
			cfg.fc_dst_len = 24;
			cfg.fc_table = RT_TABLE_MAIN;
			cfg.fc_type = RTN_UNICAST;
			cfg.fc_scope = RT_SCOPE_LINK;
			cfg.fc_protocol = RTPROT_BOOT;
			cfg.fc_oif = lo->ifindex;
			cfg.fc_nlflags = NLM_F_CREATE;
			(void)fn_hash_insert(tb, &cfg);
		}
	}
	constexpr unsigned long N = 20000;
	if (!lookup(addr(10, 100, 7, 9)))
		return;
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < N; i++)
		lookup(addr(10, 100, 7, 9));
	bench_report("ipv4", "output route, cache hit", N, bench_cycles() - t0);

	constexpr unsigned long M = 1000;
	rt_cache_flush(&init_net, 0);
	t0 = bench_cycles();
	for (unsigned long i = 0; i < M; i++)
		lookup(addr(10, 100 + (u32)i / 256, (u32)i % 256, 1 + (u32)(i & 7)));
	bench_report("ipv4", "output route, cache miss, 1000 routes", M, bench_cycles() - t0);
	rt_cache_flush(&init_net, 0);

	int before = (int)snmp_fold_field(&init_net.ipv4->mib_icmpmsg, ICMP_ECHOREPLY);
	t0 = bench_cycles();
	for (unsigned long i = 0; i < N; i++)
		echo_once();
	u64 cycles = bench_cycles() - t0;
	if ((int)snmp_fold_field(&init_net.ipv4->mib_icmpmsg, ICMP_ECHOREPLY) - before == (int)N)
		bench_report("ipv4", "icmp echo exchange on lo", N, cycles);
	else
		printk(KERN_INFO "bench ipv4: echo answers missing\n");
}
