// Netfilter's core from the init thread, on a family no protocol calls
// hooks for: the order of hooks by priority, each verdict's outcome, the
// threshold, queueing with and without a handler and reinjection, the
// socket-option ranges, the logger registry and its /proc file, and the
// hook tables of environments (a hook registered in one never runs for
// the host, nor for the host's packets; an environment without a table
// passes everything); and the helpers modules use: making a packet's
// first bytes private, incremental checksum updates, and tunables
// registered under a netfilter path.
#include <kavix/selftest.h>
#include <kavix/netfilter.h>
#include <kavix/skbuff.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <kavix/ip.h>
#include <kavix/if_ether.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <kavix/sysctl.h>
#include <kavix/mm.h>
#include <asm/checksum.h>
#include "kfile.h"
#include "net_env.h"

namespace {

constexpr int PF = 30, HOOK = 1;

// What the hooks did: their ids in calling order.
char trail[32];
int trail_len;
void mark(char c)
{
	if (trail_len < (int)sizeof(trail) - 1)
		trail[trail_len++] = c;
	trail[trail_len] = 0;
}

// Each hook's verdict, set per case; repeat is given once, then accept.
// A hook that steals the packet frees it.
unsigned verdict_a, verdict_b, verdict_c;
unsigned give(unsigned *v, char id, struct sk_buff *skb)
{
	mark(id);
	unsigned r = *v;
	if (r == NF_REPEAT)
		*v = NF_ACCEPT;
	if (r == NF_STOLEN)
		kfree_skb(skb);
	return r;
}
unsigned hook_a(unsigned, struct sk_buff *skb, const struct net_device *, const struct net_device *,
		int (*)(struct sk_buff *))
{
	return give(&verdict_a, 'a', skb);
}
unsigned hook_b(unsigned, struct sk_buff *skb, const struct net_device *, const struct net_device *,
		int (*)(struct sk_buff *))
{
	return give(&verdict_b, 'b', skb);
}
unsigned hook_c(unsigned, struct sk_buff *skb, const struct net_device *, const struct net_device *,
		int (*)(struct sk_buff *))
{
	return give(&verdict_c, 'c', skb);
}

int passed;
int okfn(struct sk_buff *skb)
{
	passed++;
	kfree_skb(skb);
	return 0;
}

int freed;
void count_free(struct sk_buff *) { freed++; }
struct sk_buff *packet()
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (skb)
		skb->destructor = count_free;
	return skb;
}

// Registered in the order b (0), a (-100), c (0): run a, b, c.
struct nf_hook_ops ops[] = {
	{{}, hook_b, nullptr, PF, HOOK, 0},
	{{}, hook_a, nullptr, PF, HOOK, -100},
	{{}, hook_c, nullptr, PF, HOOK, 0},
};

// One packet through the hooks: the result and what happened to it.
struct run {
	int result;
	int passed, freed;
};
struct run traverse(int thresh = NF_IP_PRI_FIRST)
{
	trail_len = 0;
	trail[0] = 0;
	passed = freed = 0;
	struct sk_buff *skb = packet();
	if (!skb)
		return {-ENOMEM, 0, 0};
	int r = NF_HOOK_THRESH(PF, HOOK, skb, nullptr, nullptr, okfn, thresh);
	return {r, passed, freed};
}

// The queue: the handler keeps the packet and its entry.
struct sk_buff *queued_skb;
struct nf_info *queued_info;
unsigned queued_num;
int saved, rerouted;
int outfn(struct sk_buff *skb, struct nf_info *info, unsigned num, void *)
{
	queued_skb = skb;
	queued_info = info;
	queued_num = num;
	return 0;
}
struct nf_queue_handler handler = {outfn, nullptr, "testq"};
struct nf_queue_handler other_handler = {outfn, nullptr, "otherq"};
void saveroute(const struct sk_buff *, struct nf_info *) { saved++; }
int reroute(struct sk_buff *, const struct nf_info *)
{
	rerouted++;
	return 0;
}
struct nf_afinfo afinfo = {PF, nullptr, saveroute, reroute, 8};

char logged[128];
void logfn(unsigned, unsigned, const struct sk_buff *, const struct net_device *, const struct net_device *,
	   const struct nf_loginfo *, const char *prefix)
{
	strlcpy(logged, prefix, sizeof(logged));
}
struct nf_logger logger = {nullptr, logfn, "testlog"}, other_logger = {nullptr, logfn, "otherlog"};

int set_seen;
int opt_set(struct sock *, int optval, void *, unsigned)
{
	set_seen = optval;
	return 0;
}
int opt_get(struct sock *, int optval, void *, int *len)
{
	*len = optval;
	return 0;
}

// Pre-routing hooks of the host and of an environment: each counts and
// drops what it sees.
int host_seen, env_seen;
unsigned host_pre(unsigned, struct sk_buff *, const struct net_device *, const struct net_device *,
		  int (*)(struct sk_buff *))
{
	host_seen++;
	return NF_DROP;
}
unsigned env_pre(unsigned, struct sk_buff *, const struct net_device *, const struct net_device *,
		 int (*)(struct sk_buff *))
{
	env_seen++;
	return NF_DROP;
}
struct nf_hook_ops host_ops = {{}, host_pre, nullptr, PF_INET, NF_IP_PRE_ROUTING, 0};
struct nf_hook_ops env_ops = {{}, env_pre, nullptr, PF_INET, NF_IP_PRE_ROUTING, 0};

// An IPv4 packet arriving on dev, through the receive road.
void ip_in(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + 8);
	memset(iph, 0, skb->len);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)skb->len);
	iph->ttl = 64;
	iph->protocol = 253;
	iph->saddr = htonl(0x0a000009);
	iph->daddr = htonl(0x7f000001);
	ip_send_check(iph);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	local_bh_disable();
	netif_rx(skb);
	local_bh_enable();
}

void test_packets(struct selftest_ctx *__kt)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 4303, "/nfenvproc"));
	struct net_device *env_lo = e.ns ? e.ns->net_ns->loopback_dev : nullptr;
	KT_EXPECT(env_lo != nullptr);
	if (!env_lo)
		return;
	KT_EXPECT_EQ(nf_register_hook(&host_ops), 0);
	int err = -1;
	in_env(&e, [&] {
		err = init_netfilter();
		if (!err)
			err = nf_register_hook(&env_ops);
	});
	KT_EXPECT_EQ(err, 0);
	// Each packet meets the hooks of its device's environment only.
	ip_in(init_net.loopback_dev);
	KT_EXPECT(host_seen == 1 && env_seen == 0);
	ip_in(env_lo);
	KT_EXPECT(host_seen == 1 && env_seen == 1);
	nf_unregister_hook(&host_ops);
	in_env(&e, [&] {
		nf_unregister_hook(&env_ops);
		fini_netfilter();
	});
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}

// A packet of 40 bytes in its head and 1000 in a page, or a clone.
struct sk_buff *paged_packet()
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	if (!skb || !page) {
		kfree_skb(skb);
		if (page)
			__free_page(page);
		return nullptr;
	}
	memset(skb_put(skb, 40), 'h', 40);
	memset(page_address(page), 'p', 1000);
	skb_shinfo(skb)->frags[0] = {page, 0, 1000};
	skb_shinfo(skb)->nr_frags = 1;
	skb->len += 1000;
	skb->paged_len += 1000;
	return skb;
}

void test_make_writable(struct selftest_ctx *__kt)
{
	static const struct {
		const char *what;
		bool cloned;
		unsigned len;
		int result;
		bool same_head; // no copy was needed
	} rows[] = {
		{"past the end", false, 1041, 0, true},
		{"private head", false, 40, 1, true},
		{"into the page", false, 140, 1, false},
		{"cloned head", true, 20, 1, false},
		{"cloned, into the page", true, 140, 1, false},
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = paged_packet();
		KT_EXPECT(skb != nullptr);
		if (!skb)
			return;
		struct sk_buff *clone = r.cloned ? skb_clone(skb, GFP_KERNEL) : nullptr;
		unsigned char *head = skb->head;
		KT_EXPECT_EQ(skb_make_writable(skb, r.len), r.result);
		KT_EXPECT_EQ(skb->head == head, r.same_head);
		KT_EXPECT_EQ(skb->len, 1040u);
		if (r.result) {
			KT_EXPECT(skb_headlen(skb) >= r.len && !skb_cloned(skb));
			KT_EXPECT(skb->data[0] == 'h' && skb->data[r.len - 1] == (r.len > 40 ? 'p' : 'h'));
			skb->data[0] = 'w';
		}
		if (clone) {
			KT_EXPECT(clone->data[0] == 'h' && clone->len == 1040);
			kfree_skb(clone);
		}
		kfree_skb(skb);
	}
}

// A changed address in the pseudo-header, put right incrementally, must
// give what a full computation gives: for a checksum the stack finished
// (with the packet's own sum, kept for a received one, tracking the
// field's change), and for one the device finishes (the field holding
// the pseudo-header sum alone), where a change outside the pseudo-header
// leaves the field.
void test_csum_replace(struct selftest_ctx *__kt)
{
	const __be32 from = htonl(0x0a000001), to = htonl(0xc0a80102), daddr = htonl(0x0a000002);
	const unsigned short len = 64;
	static const struct {
		u8 state;
		int pseudohdr;
	} rows[] = {{CHECKSUM_NONE, 1}, {CHECKSUM_COMPLETE, 1}, {CHECKSUM_PARTIAL, 1}, {CHECKSUM_PARTIAL, 0}};
	for (const auto &r : rows) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KT_EXPECT(skb != nullptr);
		if (!skb)
			return;
		u8 *seg = (u8 *)skb_put(skb, len);
		for (unsigned i = 0; i < len; i++)
			seg[i] = (u8)(i * 7 + 3);
		u16 *field = (u16 *)(seg + 16);
		*field = 0;
		skb->checksum_state = r.state;
		if (r.state == CHECKSUM_PARTIAL) {
			*field = (u16)~csum_tcpudp_magic(from, daddr, len, 6, 0);
		} else {
			*field = csum_tcpudp_magic(from, daddr, len, 6, csum_partial(seg, len, 0));
			skb->checksum = csum_partial(seg, len, 0);
		}
		__wsum before = skb->checksum;
		nf_proto_csum_replace4(field, skb, from, r.pseudohdr ? to : from, r.pseudohdr);
		u16 want;
		if (r.state == CHECKSUM_PARTIAL) {
			want = (u16)~csum_tcpudp_magic(r.pseudohdr ? to : from, daddr, len, 6, 0);
		} else {
			u16 written = *field;
			*field = 0;
			want = csum_tcpudp_magic(to, daddr, len, 6, csum_partial(seg, len, 0));
			*field = written;
		}
		KT_EXPECT_EQ(*field, want);
		if (r.state == CHECKSUM_COMPLETE)
			KT_EXPECT_EQ(csum_fold(skb->checksum), csum_fold(csum_partial(seg, len, 0)));
		else
			KT_EXPECT(skb->checksum == before);
		kfree_skb(skb);
	}
}

// A table under net/ipv4/netfilter: the directories come from the path,
// the file reads and writes the variable, and unregistering removes it
// with the copied directories.
void test_sysctl_path(struct selftest_ctx *__kt)
{
	static int value = 17;
	static struct ctl_table table[] = {
		{0, "nf_selftest", &value, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
		{},
	};
	struct ctl_table_header *h = nf_register_sysctl_table(nf_net_ipv4_netfilter_sysctl_path, table);
	KT_EXPECT(h != nullptr);
	if (!h)
		return;
	const struct ctl_table *net = h->ctl_table, *ipv4 = net ? net->child : nullptr,
			       *nf = ipv4 ? ipv4->child : nullptr;
	KT_EXPECT(net && !strcmp(net->procname, "net") && net->ctl_name == CTL_NET && !net[1].procname);
	KT_EXPECT(ipv4 && !strcmp(ipv4->procname, "ipv4") && ipv4->ctl_name == 5);
	KT_EXPECT(nf && !strcmp(nf->procname, "netfilter") && nf->ctl_name == 0 && nf->child == table);
	char buf[16];
	const char *path = "/nfproc/sys/net/ipv4/netfilter/nf_selftest";
	KT_EXPECT(kt_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "17\n"));
	KT_EXPECT_EQ(kt_write_file(path, "42\n"), 3);
	KT_EXPECT_EQ(value, 42);
	nf_unregister_sysctl_table(h, table);
	KT_EXPECT(!kt_exists(path));
	KT_EXPECT(!kt_exists("/nfproc/sys/net/ipv4/netfilter"));
}

} // namespace

KSELFTEST_THREADS(netfilter)
{
	KT_EXPECT_EQ(sys_mkdir("/nfproc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/nfproc", (char *)"proc", 0, nullptr), 0);
	for (auto &o : ops)
		KT_EXPECT_EQ(nf_register_hook(&o), 0);

	// Verdicts: a, b, c as given, the run's result, who ran and the fate
	// of the packet (passed on, or freed by the core).
	struct {
		unsigned a, b, c;
		int result;
		const char *trail;
		int passed, freed;
	} cases[] = {
		{NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, 0, "abc", 1, 1},
		{NF_ACCEPT, NF_DROP, NF_ACCEPT, -EPERM, "ab", 0, 1},
		{NF_STOP, NF_ACCEPT, NF_ACCEPT, 0, "a", 1, 1},
		{NF_ACCEPT, NF_REPEAT, NF_ACCEPT, 0, "abbc", 1, 1},
		{NF_ACCEPT, NF_ACCEPT, NF_STOLEN, 0, "abc", 0, 1},
		// Queue 5 with no handler: dropped.
		{NF_ACCEPT, NF_QUEUE_NR(5), NF_ACCEPT, 0, "ab", 0, 1},
	};
	for (auto &c : cases) {
		verdict_a = c.a, verdict_b = c.b, verdict_c = c.c;
		struct run r = traverse();
		KT_EXPECT_EQ(r.result, c.result);
		KT_EXPECT(!strcmp(trail, c.trail));
		KT_EXPECT_EQ(r.passed, c.passed);
		KT_EXPECT_EQ(r.freed, c.freed);
	}

	// A threshold above every priority: no hook runs, the packet passes.
	verdict_a = verdict_b = verdict_c = NF_DROP;
	struct run r = traverse(1);
	KT_EXPECT(r.result == 0 && r.passed == 1 && trail_len == 0);
	// Only the hooks at or above the threshold.
	verdict_a = verdict_b = verdict_c = NF_ACCEPT;
	r = traverse(0);
	KT_EXPECT(r.passed == 1 && !strcmp(trail, "bc"));

	// Queueing: the handler gets the packet with its queue number; a
	// second handler for the family is refused.
	KT_EXPECT_EQ(nf_register_afinfo(&afinfo), 0);
	KT_EXPECT_EQ(nf_register_queue_handler(PF, &handler), 0);
	KT_EXPECT_EQ(nf_register_queue_handler(PF, &handler), -EEXIST);
	KT_EXPECT_EQ(nf_register_queue_handler(PF, &other_handler), -EBUSY);
	KT_EXPECT_EQ(nf_register_queue_handler(NPROTO_NF, &handler), -EINVAL);
	KT_EXPECT_EQ(nf_unregister_queue_handler(PF, &other_handler), -EINVAL);
	// Reinjected with accept: re-routed, on after the queuing hook; with
	// repeat: the queuing hook again; with drop: freed.
	struct {
		unsigned verdict;
		const char *trail;
		int passed, freed;
	} reinjects[] = {
		{NF_ACCEPT, "abc", 1, 1},
		{NF_REPEAT, "abbc", 1, 1},
		{NF_DROP, "ab", 0, 1},
	};
	for (auto &c : reinjects) {
		verdict_b = NF_QUEUE_NR(5);
		queued_skb = nullptr;
		saved = rerouted = 0;
		r = traverse();
		KT_EXPECT(r.result == 0 && r.freed == 0 && queued_skb && queued_num == 5 && saved == 1);
		if (!queued_skb)
			continue;
		verdict_b = NF_ACCEPT;
		nf_reinject(queued_skb, queued_info, c.verdict);
		KT_EXPECT(!strcmp(trail, c.trail));
		KT_EXPECT_EQ(passed, c.passed);
		KT_EXPECT_EQ(freed, c.freed);
		KT_EXPECT_EQ(rerouted, c.verdict == NF_DROP ? 0 : 1);
	}
	// A packet whose hook went away while it waited is dropped.
	verdict_b = NF_QUEUE_NR(1);
	r = traverse();
	nf_unregister_hook(&ops[0]);
	if (queued_skb) {
		nf_reinject(queued_skb, queued_info, NF_ACCEPT);
		KT_EXPECT(passed == 0 && freed == 1);
	}
	KT_EXPECT_EQ(nf_register_hook(&ops[0]), 0);
	char buf[1024];
	KT_EXPECT(kt_read_file("/nfproc/net/netfilter/nf_queue", buf, sizeof(buf)) > 0 && strstr(buf, "30 testq\n") &&
		  strstr(buf, " 2 NONE\n"));
	nf_unregister_queue_handlers(&handler);
	nf_unregister_afinfo(&afinfo);

	// Option ranges of one family may not overlap: [64, 67) then [66, 69)
	// is refused, [67, 70) taken; an option is served by its range.
	struct nf_sockopt_ops so[] = {
		{{}, PF, 64, 67, opt_set, nullptr, 64, 67, opt_get, nullptr, nullptr},
		{{}, PF, 66, 69, opt_set, nullptr, 80, 81, opt_get, nullptr, nullptr},
		{{}, PF, 67, 70, opt_set, nullptr, 67, 70, opt_get, nullptr, nullptr},
		{{}, PF + 1, 64, 67, opt_set, nullptr, 64, 67, opt_get, nullptr, nullptr},
	};
	KT_EXPECT_EQ(nf_register_sockopt(&so[0]), 0);
	KT_EXPECT_EQ(nf_register_sockopt(&so[1]), -EBUSY);
	KT_EXPECT_EQ(nf_register_sockopt(&so[2]), 0);
	KT_EXPECT_EQ(nf_register_sockopt(&so[3]), 0);
	KT_EXPECT(nf_setsockopt(nullptr, PF, 69, nullptr, 0) == 0 && set_seen == 69);
	KT_EXPECT_EQ(nf_setsockopt(nullptr, PF, 70, nullptr, 0), -ENOPROTOOPT);
	int len = 0;
	KT_EXPECT(nf_getsockopt(nullptr, PF, 64, nullptr, &len) == 0 && len == 64);
	KT_EXPECT_EQ(nf_getsockopt(nullptr, PF + 2, 64, nullptr, &len), -ENOPROTOOPT);
	nf_unregister_sockopt(&so[0]);
	nf_unregister_sockopt(&so[2]);
	nf_unregister_sockopt(&so[3]);
	KT_EXPECT_EQ(nf_setsockopt(nullptr, PF, 69, nullptr, 0), -ENOPROTOOPT);

	// Loggers: one per family; the prefix is formatted for it.
	KT_EXPECT_EQ(nf_log_register(PF, &logger), 0);
	KT_EXPECT_EQ(nf_log_register(PF, &logger), -EEXIST);
	KT_EXPECT_EQ(nf_log_register(PF, &other_logger), -EBUSY);
	KT_EXPECT_EQ(nf_log_register(NPROTO_NF, &logger), -EINVAL);
	nf_log_packet(PF, HOOK, nullptr, nullptr, nullptr, nullptr, "drop %d:", 7);
	KT_EXPECT(!strcmp(logged, "drop 7:"));
	KT_EXPECT(kt_read_file("/nfproc/net/netfilter/nf_log", buf, sizeof(buf)) > 0 && strstr(buf, "30 testlog\n"));
	nf_log_unregister(&logger);
	logged[0] = 0;
	nf_log_packet(PF, HOOK, nullptr, nullptr, nullptr, nullptr, "drop %d:", 8);
	KT_EXPECT_EQ(logged[0], 0);

	// Environments: one without a table passes everything and serves no
	// options; one with a table runs only its own hooks, and its hook
	// never runs for the host.
	static struct ve_struct env;
	env.veid = 4301;
	{
		ExecEnvGuard as(&env);
		verdict_a = verdict_b = verdict_c = NF_DROP;
		r = traverse();
		KT_EXPECT(r.result == 0 && r.passed == 1 && trail_len == 0);
		KT_EXPECT_EQ(nf_setsockopt(nullptr, PF, 64, nullptr, 0), -ENOPROTOOPT);
		KT_EXPECT_EQ(init_netfilter(), 0);
		KT_EXPECT_EQ(nf_register_hook(&ops[2]), 0); // a copy of c: ops[2] stays on the host's list
		verdict_a = verdict_b = NF_ACCEPT;
		verdict_c = NF_ACCEPT;
		r = traverse();
		KT_EXPECT(r.passed == 1 && !strcmp(trail, "c"));
	}
	r = traverse(); // b came back after c, its equal
	KT_EXPECT(r.passed == 1 && !strcmp(trail, "acb"));
	{
		ExecEnvGuard as(&env);
		nf_unregister_hook(&ops[2]);
		r = traverse();
		KT_EXPECT(r.passed == 1 && trail_len == 0);
		fini_netfilter();
		KT_EXPECT(env._nf_hooks == nullptr);
	}
	r = traverse();
	KT_EXPECT(r.passed == 1 && !strcmp(trail, "acb"));

	nf_unregister_hooks(ops, 3);
	test_packets(__kt);
	test_make_writable(__kt);
	test_csum_replace(__kt);
	test_sysctl_path(__kt);
	r = traverse();
	KT_EXPECT(r.passed == 1 && trail_len == 0);
	KT_EXPECT_EQ(sys_umount((char *)"/nfproc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/nfproc"), 0);
}
