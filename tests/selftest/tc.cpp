// Traffic control through routing netlink, as tc speaks it, on test
// devices: handles allocated and refused, a root replaced and deleted (the
// default discipline comes back), options changed, kinds that do not match,
// unknown kinds asking the module loader only for fit names, grafts into a
// discipline's own subtree or deeper than 8 levels (a two-class test kind
// builds the trees), the FIFO limits and blackhole, requests and dumps from
// an environment refused, and the rate tables; the policer's decisions in
// an action list, and a flush of kind "police" releasing what no filter
// holds; filter priorities allocated, a classifier deleted whole, the
// reclassification limit.
#include <kavix/selftest.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/netlink_abi.h>
#include <kavix/netlink.h>
#include <kavix/socket.h>
#include <kavix/net.h>
#include <kavix/kmod.h>
#include <kavix/bottom_half.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <net/act_api.h>
#include <net/cls_api.h>

namespace {

// ---- a two-class test kind: class X:1 and X:2, each with a leaf ---------------------------

struct tchain_data {
	struct Qdisc *leaf[2];
	struct tcf_proto *filters;
};

tchain_data *tchain(struct Qdisc *q) { return (tchain_data *)qdisc_priv(q); }

unsigned long tchain_get(struct Qdisc *q, u32 classid)
{
	u32 minor = TC_H_MIN(classid);
	return TC_H_MAJ(classid) == q->handle && (minor == 1 || minor == 2) ? minor : 0;
}

void tchain_put(struct Qdisc *, unsigned long) {}

int tchain_graft(struct Qdisc *q, unsigned long cl, struct Qdisc *n, struct Qdisc **old)
{
	*old = tchain(q)->leaf[cl - 1];
	tchain(q)->leaf[cl - 1] = n;
	return 0;
}

struct Qdisc *tchain_leaf(struct Qdisc *q, unsigned long cl) { return tchain(q)->leaf[cl - 1]; }

void tchain_walk(struct Qdisc *q, struct qdisc_walker *w)
{
	for (unsigned long cl = 1; cl <= 2; cl++, w->count++) {
		if (w->count < w->skip)
			continue;
		if (w->fn(q, cl, w) < 0) {
			w->stop = 1;
			return;
		}
	}
}

int tchain_change(struct Qdisc *, u32, u32, struct nlattr **, unsigned long *) { return -EINVAL; }
int tchain_delete(struct Qdisc *, unsigned long) { return -EBUSY; }

struct tcf_proto **tchain_tcf_chain(struct Qdisc *q, unsigned long) { return &tchain(q)->filters; }

void tchain_destroy(struct Qdisc *q)
{
	tcf_destroy_chain(tchain(q)->filters);
	for (struct Qdisc *leaf : tchain(q)->leaf)
		if (leaf)
			qdisc_destroy(leaf);
}

const struct Qdisc_class_ops tchain_class_ops = {
	.graft = tchain_graft,
	.leaf = tchain_leaf,
	.qlen_notify = nullptr,
	.get = tchain_get,
	.put = tchain_put,
	.change = tchain_change,
	.delete_class = tchain_delete,
	.walk = tchain_walk,
	.tcf_chain = tchain_tcf_chain,
	.bind_tcf = nullptr,
	.unbind_tcf = nullptr,
	.dump = nullptr,
	.dump_stats = nullptr,
};

struct Qdisc_ops tchain_ops = {
	.next = nullptr,
	.cl_ops = &tchain_class_ops,
	.id = "tchain",
	.priv_size = sizeof(tchain_data),
	.enqueue = nullptr,
	.dequeue = nullptr,
	.requeue = nullptr,
	.drop = nullptr,
	.init = nullptr,
	.reset = nullptr,
	.destroy = tchain_destroy,
	.change = nullptr,
	.dump = nullptr,
	.dump_stats = nullptr,
	.owner = nullptr,
};

// ---- a test device that counts what it sends ------------------------------------------------

int tdev_sent;

int tdev_xmit(struct sk_buff *skb, struct net_device *)
{
	tdev_sent++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

unsigned long setup_qlen;

void tdev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = tdev_xmit;
	dev->destructor = free_netdev;
	dev->tx_queue_len = setup_qlen;
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x7c, 1}; // locally administered
	memcpy(dev->address, addr, ETH_ALEN);
}

struct net_device *new_up_tdev(unsigned long qlen)
{
	setup_qlen = qlen;
	struct net_device *dev = alloc_netdev(0, "tct%d", tdev_setup);
	if (!dev)
		return nullptr;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	RtnlGuard rtnl;
	if (dev_change_flags(dev, dev->flags | IFF_UP)) {
		unregister_netdevice(dev);
		return nullptr;
	}
	return dev;
}

int send_frames(struct net_device *dev, int n, unsigned payload)
{
	int ok = 0;
	for (int i = 0; i < n; i++) {
		struct sk_buff *skb = alloc_skb(ETH_HLEN + payload, GFP_KERNEL);
		if (!skb)
			break;
		skb_put(skb, ETH_HLEN + payload);
		memset(skb->data, 0, ETH_HLEN + payload);
		skb->dev = dev;
		skb->protocol = htons(ETH_P_IP);
		if (dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
			ok++;
	}
	return ok;
}

// ---- requests --------------------------------------------------------------------------------

struct tc_req {
	struct nlmsghdr n;
	struct tcmsg t;
	char attrs[64];
};

void add_attr(struct tc_req *r, int type, const void *data, int len)
{
	auto *a = (struct nlattr *)((char *)r + NLMSG_ALIGN(r->n.nlmsg_len));
	a->nla_type = (u16)type;
	a->nla_len = (u16)(NLA_HDRLEN + len);
	memcpy((char *)a + NLA_HDRLEN, data, (size_t)len);
	r->n.nlmsg_len = NLMSG_ALIGN(r->n.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

char reply[8192];

long nl_send(struct socket *sock, const void *msg, size_t len)
{
	struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
	struct msghdr m = {};
	m.msg_name = &kernel;
	m.msg_namelen = sizeof(kernel);
	struct kvec v = {(void *)msg, len};
	return kernel_sendmsg(sock, &m, &v, 1, len);
}

long nl_recv(struct socket *sock)
{
	struct msghdr m = {};
	struct kvec v = {reply, sizeof(reply)};
	return kernel_recvmsg(sock, &m, &v, 1, sizeof(reply), MSG_DONTWAIT);
}

struct socket *tc_sock;

// The error of the acknowledgement of request seq (small positives: none came).
int nl_ack(struct socket *sock, u32 seq)
{
	for (;;) {
		long len = nl_recv(sock);
		if (len <= 0)
			return 2;
		for (auto *h = (struct nlmsghdr *)reply; len >= NLMSG_HDRLEN && h->nlmsg_len <= (u32)len;
		     len -= NLMSG_ALIGN(h->nlmsg_len), h = (struct nlmsghdr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len))) {
			if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq)
				return ((struct nlmsgerr *)nlmsg_data(h))->error;
			if (h->nlmsg_len < (u32)NLMSG_HDRLEN)
				return 3;
		}
	}
}

// The acknowledgement's error of one discipline request.
int tc_qdisc(struct socket *sock, int type, int flags, struct net_device *dev, u32 handle, u32 parent,
	     const char *kind, const u32 *limit = nullptr, int optlen = sizeof(u32), u32 info = 0, int kindlen = -1)
{
	static u32 seq;
	struct tc_req r = {};
	r.n = {NLMSG_LENGTH(sizeof(struct tcmsg)), (u16)type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), ++seq, 0};
	r.t = {0, 0, 0, dev->ifindex, handle, parent, info};
	if (kind)
		add_attr(&r, TCA_KIND, kind, kindlen >= 0 ? kindlen : (int)strlen(kind) + 1);
	if (limit)
		add_attr(&r, TCA_OPTIONS, limit, optlen);
	if (nl_send(sock, &r, r.n.nlmsg_len) < 0)
		return 1;
	return nl_ack(sock, seq);
}

int add(struct net_device *dev, u32 handle, u32 parent, const char *kind, int flags = NLM_F_CREATE | NLM_F_EXCL,
	const u32 *limit = nullptr)
{
	return tc_qdisc(tc_sock, RTM_NEWQDISC, flags, dev, handle, parent, kind, limit);
}

// The disciplines of a dump that belong to dev, or the dump's error.
int dump_count(struct socket *sock, struct net_device *dev)
{
	struct tc_req r = {};
	r.n = {NLMSG_LENGTH(sizeof(struct tcmsg)), RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
	if (nl_send(sock, &r, r.n.nlmsg_len) < 0)
		return -1000;
	int count = 0;
	for (;;) {
		long len = nl_recv(sock);
		if (len <= 0)
			return -1001;
		for (auto *h = (struct nlmsghdr *)reply; len >= NLMSG_HDRLEN && h->nlmsg_len <= (u32)len;
		     len -= NLMSG_ALIGN(h->nlmsg_len), h = (struct nlmsghdr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len))) {
			if (h->nlmsg_type == NLMSG_DONE) {
				int err = *(int *)nlmsg_data(h);
				return err < 0 ? err : count;
			}
			if (h->nlmsg_type == NLMSG_ERROR)
				return ((struct nlmsgerr *)nlmsg_data(h))->error;
			if (h->nlmsg_type == RTM_NEWQDISC && ((struct tcmsg *)nlmsg_data(h))->tcm_ifindex == dev->ifindex)
				count++;
			if (h->nlmsg_len < (u32)NLMSG_HDRLEN)
				return -1002;
		}
	}
}

u32 fifo_limit(struct Qdisc *q) { return *(u32 *)qdisc_priv(q); }

// ---- the tests -------------------------------------------------------------------------------

void test_handles(struct selftest_ctx *__kt, struct net_device *dev)
{
	// Without a handle: the next free major from the counter.
	KT_EXPECT_EQ(add(dev, 0, TC_H_ROOT, "pfifo"), 0);
	struct Qdisc *first = dev->qdisc_sleeping;
	KT_EXPECT(first->ops == &pfifo_qdisc_ops && TC_H_MAJ(first->handle) >= 0x80010000U);
	KT_EXPECT(dev->qdisc == first);
	u32 h1 = first->handle;
	// The limit defaults to the device's queue length.
	KT_EXPECT_EQ(fifo_limit(first), 100u);

	static const struct {
		u32 handle;
		int flags;
		const char *kind;
		int err;
	} refused[] = {
		{TC_H_MAKE(0x10000U, 0), NLM_F_CREATE | NLM_F_EXCL, "pfifo", -EEXIST}, // a root exists
		{TC_H_MAKE(0x10000U, 5), NLM_F_CREATE | NLM_F_REPLACE, "pfifo", -EINVAL}, // a class handle
		{h1, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL, "pfifo", -EEXIST},
		{0, 0, "bfifo", -EINVAL},			      // a change of another kind
	};
	for (const auto &c : refused)
		KT_EXPECT_EQ(add(dev, c.handle, TC_H_ROOT, c.kind, c.flags), c.err);
	KT_EXPECT(dev->qdisc_sleeping == first);

	// A get that asks for its echo is acknowledged with 0, not with the
	// bytes the echo took.
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_GETQDISC, NLM_F_ECHO, dev, 0, TC_H_ROOT, nullptr), 0);

	// A change without a parent names the discipline by handle.
	u32 three = 3;
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_NEWQDISC, 0, dev, h1, 0, "pfifo", &three), 0);
	KT_EXPECT_EQ(fifo_limit(first), 3u);
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_NEWQDISC, 0, dev, 0, 0, "pfifo", &three), -EINVAL);

	// Replaced by kind: a new handle, the old one destroyed.
	KT_EXPECT_EQ(add(dev, 0, TC_H_ROOT, "bfifo", NLM_F_CREATE | NLM_F_REPLACE), 0);
	struct Qdisc *second = dev->qdisc_sleeping;
	KT_EXPECT(second->ops == &bfifo_qdisc_ops && second->handle == h1 + 0x10000U);
	KT_EXPECT(qdisc_lookup(dev, h1) == nullptr);
	KT_EXPECT_EQ(fifo_limit(second), 100u * dev->mtu);
	KT_EXPECT_EQ(dump_count(tc_sock, dev), 1);

	// Deleted: the default comes back while the device is up.
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_DELQDISC, 0, dev, second->handle, 0, nullptr), -EINVAL); // no parent
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_DELQDISC, 0, dev, 0, TC_H_ROOT, nullptr), 0);
	KT_EXPECT(dev->qdisc_sleeping->ops == &pfifo_fast_ops && dev->qdisc == dev->qdisc_sleeping);
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_DELQDISC, 0, dev, 0, TC_H_ROOT, nullptr), -ENOENT); // a default one
}

void test_kind_names(struct selftest_ctx *__kt, struct net_device *dev)
{
	// With every module request taken, each one asked for is reported.
	int loop_msgs = kmod_loop_msg;
	kmod_loop_msg = 0;
	atomic_add(1000, &kmod_concurrent);
	static const struct {
		const char *kind;
		int asks;
		int len; // of the attribute's payload; -1: with the terminator
	} kinds[] = {{"nosuch", 1, -1}, {"no-such_2", 1, -1}, {"-x", 0, -1}, {"a/b", 0, -1}, {"a b", 0, -1},
		     {"", 0, -1}, {"sixteen_letters_", 0, -1},
		     {"bfifo", 1, 5}}; // a known kind cut before its terminator names none
	for (const auto &k : kinds) {
		int before = kmod_loop_msg;
		KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, dev, 0, TC_H_ROOT, k.kind,
				      nullptr, sizeof(u32), 0, k.len),
			     -ENOENT);
		KT_EXPECT_EQ(kmod_loop_msg - before, k.asks);
	}
	atomic_sub(1000, &kmod_concurrent);
	kmod_loop_msg = loop_msgs;
}

void test_grafts(struct selftest_ctx *__kt, struct net_device *dev)
{
	auto h = [](u32 major) { return TC_H_MAKE(major << 16, 0); };
	auto cls = [](u32 major, u32 minor) { return TC_H_MAKE(major << 16, minor); };
	KT_EXPECT_EQ(register_qdisc(&tchain_ops), 0);
	KT_EXPECT_EQ(register_qdisc(&tchain_ops), -EEXIST);
	// 1: at the root, then a chain 2: .. 11: under 1:1.
	KT_EXPECT_EQ(add(dev, h(1), TC_H_ROOT, "tchain"), 0);
	for (u32 m = 2; m <= 11; m++)
		KT_EXPECT_EQ(add(dev, h(m), m == 2 ? cls(1, 1) : cls(m - 1, 1), "tchain"), 0);
	KT_EXPECT(qdisc_leaf(qdisc_lookup(dev, h(10)), cls(10, 1)) == qdisc_lookup(dev, h(11)));

	static const struct {
		u32 handle, parent;
		int err;
	} grafts[] = {
		{h(1), cls(11, 1), -ELOOP}, // the root under its own descendant
		{h(11), cls(11, 2), -ELOOP}, // under itself
		{h(2), cls(1, 2), -ELOOP},  // a subtree nine levels deep
		{h(5), cls(1, 2), 0},	    // six levels: shared in a second place
		{h(5), cls(1, 2), 0},	    // found there: a change
		{h(3), cls(99, 1), -ENOENT}, // no such parent discipline
	};
	for (const auto &g : grafts)
		KT_EXPECT_EQ(add(dev, g.handle, g.parent, "tchain", NLM_F_CREATE), g.err);
	struct Qdisc *five = qdisc_lookup(dev, h(5));
	KT_EXPECT(five && atomic_read(&five->refcnt) == 2 && qdisc_leaf(qdisc_lookup(dev, h(1)), cls(1, 2)) == five);

	// Deleting the root takes the whole tree.
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_DELQDISC, 0, dev, 0, TC_H_ROOT, nullptr), 0);
	KT_EXPECT(qdisc_lookup(dev, h(5)) == nullptr && qdisc_lookup(dev, h(11)) == nullptr);
	KT_EXPECT(dev->qdisc_sleeping->ops == &pfifo_fast_ops);
	KT_EXPECT_EQ(unregister_qdisc(&tchain_ops), 0);
	KT_EXPECT_EQ(unregister_qdisc(&tchain_ops), -ENOENT);
}

void test_fifos(struct selftest_ctx *__kt)
{
	// With no queue length a pfifo without options holds one packet.
	struct net_device *dev = new_up_tdev(0);
	KT_EXPECT(dev != nullptr);
	if (!dev)
		return;
	KT_EXPECT(dev->qdisc == &noqueue_qdisc);
	KT_EXPECT_EQ(add(dev, 0, TC_H_ROOT, "pfifo"), 0);
	struct Qdisc *q = dev->qdisc_sleeping;
	KT_EXPECT_EQ(fifo_limit(q), 1u);
	netif_stop_queue(dev);
	tdev_sent = 0;
	KT_EXPECT_EQ(send_frames(dev, 3, 50), 1);
	KT_EXPECT(q->q.qlen == 1 && q->qstats.drops == 2 && q->bstats.packets == 1);
	KT_EXPECT_EQ(q->qstats.backlog, (u32)(ETH_HLEN + 50));
	netif_wake_queue(dev);
	for (int i = 0; i < 100 && tdev_sent < 1; i++) {
		local_bh_disable();
		local_bh_enable();
	}
	KT_EXPECT(tdev_sent == 1 && q->q.qlen == 0 && q->qstats.backlog == 0);

	// bfifo counts bytes: two 64-byte frames in 150.
	u32 bytes = 150;
	KT_EXPECT_EQ(add(dev, 0, TC_H_ROOT, "bfifo", NLM_F_CREATE | NLM_F_REPLACE, &bytes), 0);
	q = dev->qdisc_sleeping;
	netif_stop_queue(dev);
	KT_EXPECT_EQ(send_frames(dev, 3, 64 - ETH_HLEN), 2);
	KT_EXPECT(q->q.qlen == 2 && q->qstats.backlog == 128 && q->qstats.drops == 1);
	u32 smaller = 100;
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_NEWQDISC, 0, dev, q->handle, 0, "bfifo", &smaller, 2), -EINVAL);
	KT_EXPECT_EQ(fifo_limit(q), 150u);

	// blackhole: reported sent, counted as dropped.
	KT_EXPECT_EQ(add(dev, 0, TC_H_ROOT, "blackhole", NLM_F_CREATE | NLM_F_REPLACE), 0);
	q = dev->qdisc_sleeping;
	netif_wake_queue(dev);
	tdev_sent = 0;
	KT_EXPECT_EQ(send_frames(dev, 4, 50), 4);
	KT_EXPECT(q->qstats.drops == 4 && tdev_sent == 0);
	unregister_netdev(dev);
}

void test_environment(struct selftest_ctx *__kt, struct net_device *dev)
{
	// A socket made inside an environment: every request and the dump
	// are refused, and nothing changes.
	static struct ve_struct env;
	env = ve0;
	env.veid = 301;
	atomic_set(&env.counter, 1);
	struct socket *sock = nullptr;
	struct Qdisc *root = dev->qdisc_sleeping;
	{
		ExecEnvGuard as(&env);
		KT_EXPECT_EQ(sock_create(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
		if (!sock)
			return;
		KT_EXPECT_EQ(tc_qdisc(sock, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, dev, 0, TC_H_ROOT, "pfifo"),
			     -EPERM);
		KT_EXPECT_EQ(tc_qdisc(sock, RTM_DELQDISC, 0, dev, 0, TC_H_ROOT, nullptr), -EPERM);
		KT_EXPECT_EQ(tc_qdisc(sock, RTM_GETQDISC, 0, dev, 0, TC_H_ROOT, nullptr), -EPERM);
		KT_EXPECT_EQ(tc_qdisc(sock, RTM_NEWTCLASS, NLM_F_CREATE, dev, 0, TC_H_ROOT, nullptr), -EPERM);
		KT_EXPECT_EQ(dump_count(sock, dev), -EPERM);
	}
	KT_EXPECT(dev->qdisc_sleeping == root);
	// The same socket used by the host is served.
	KT_EXPECT_EQ(dump_count(sock, dev), 1);
	sock_release(sock);
}

void test_rate_tables(struct selftest_ctx *__kt)
{
	static u32 table[256 + 1];
	for (u32 i = 0; i < 256; i++)
		table[i] = 10 * (i + 1);
	alignas(4) static char attr[NLA_HDRLEN + 1024 + 4];
	auto *tab = (struct nlattr *)attr;
	tab->nla_type = 2;
	memcpy(attr + NLA_HDRLEN, table, 1024);

	RtnlGuard rtnl;
	struct tc_ratespec r = {3, 0, 0, 0, 0, 125000};
	tab->nla_len = NLA_HDRLEN + 1020;
	KT_EXPECT(qdisc_get_rtab(&r, tab) == nullptr); // not 1024 bytes
	tab->nla_len = NLA_HDRLEN + 1024;
	struct tc_ratespec no_rate = {3, 0, 0, 0, 0, 0};
	KT_EXPECT(qdisc_get_rtab(&no_rate, tab) == nullptr);
	struct qdisc_rate_table *a = qdisc_get_rtab(&r, tab);
	struct qdisc_rate_table *b = qdisc_get_rtab(&r, nullptr); // the same rate shares it
	KT_EXPECT(a && a == b && a->refcnt == 2);
	if (!a)
		return;
	// Slots of 8 bytes; past slot 255 the last entry repeats.
	static const struct {
		unsigned len;
		u32 ticks;
	} times[] = {{0, 10}, {7, 10}, {8, 20}, {2047, 2560}, {2048, 2560 + 10}, {4100, 2 * 2560 + 10 * 1}};
	for (const auto &t : times)
		KT_EXPECT_EQ(qdisc_l2t(a, t.len), t.ticks);
	qdisc_put_rtab(b);
	qdisc_put_rtab(a);
}

// ---- actions and the policer -----------------------------------------------------------------

// A message or attribute being built: nests are closed in reverse.
struct msg_builder {
	char *buf;
	u32 len;
	struct nlattr *open[4];
	int depth;
	void put(int type, const void *data, int n)
	{
		auto *a = (struct nlattr *)(buf + len);
		a->nla_type = (u16)type;
		a->nla_len = (u16)(NLA_HDRLEN + n);
		memcpy(buf + len + NLA_HDRLEN, data, (size_t)n);
		len += NLA_ALIGN(a->nla_len);
	}
	void nest(int type)
	{
		auto *a = (struct nlattr *)(buf + len);
		a->nla_type = (u16)type;
		open[depth++] = a;
		len += NLA_HDRLEN;
	}
	void end()
	{
		struct nlattr *a = open[--depth];
		a->nla_len = (u16)(buf + len - (char *)a);
	}
};

alignas(4) char act_buf[2048];
u32 rate_table[256];

// Police options: rate table slots of 100000 ticks (about 0.1 s) for every
// 8 bytes, a burst of three slots, no MTU (255 cells).
void put_police_options(msg_builder &m, u32 index, int result)
{
	for (u32 &t : rate_table)
		t = 100000;
	struct tc_police parm = {};
	parm.index = index;
	parm.action = TC_ACT_SHOT;
	parm.burst = 300000;
	parm.rate = {3, 0, 0, 0, 0, 80};
	m.put(TCA_POLICE_TBF, &parm, sizeof(parm));
	m.put(TCA_POLICE_RATE, rate_table, sizeof(rate_table));
	m.put(TCA_POLICE_RESULT, &result, sizeof(result));
}

int act_request(int type, int flags, u32 index, bool with_options)
{
	static u32 seq = 1000;
	msg_builder m = {act_buf, NLMSG_LENGTH(sizeof(struct tcamsg)), {}, 0};
	memset(act_buf, 0, sizeof(act_buf));
	auto *n = (struct nlmsghdr *)act_buf;
	m.nest(TCA_ACT_TAB);
	m.nest(1);
	m.put(TCA_ACT_KIND, "police", 7);
	if (index)
		m.put(TCA_ACT_INDEX, &index, sizeof(index));
	if (with_options) {
		m.nest(TCA_ACT_OPTIONS);
		put_police_options(m, index, TC_ACT_OK);
		m.end();
	}
	m.end();
	m.end();
	*n = {m.len, (u16)type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), ++seq, 0};
	if (nl_send(tc_sock, act_buf, m.len) < 0)
		return 1;
	return nl_ack(tc_sock, seq);
}

// A test action that counts its runs and answers a set verdict.
int counted, counted_verdict;
int tcount_act(struct sk_buff *, struct tc_action *, struct tcf_result *) { return counted++, counted_verdict; }

struct tc_action_ops tcount_ops = {
	.next = nullptr, .hinfo = nullptr, .kind = "tcount", .type = 0x7c01, .capab = 0, .owner = nullptr,
	.act = tcount_act, .get_stats = nullptr, .dump = nullptr, .cleanup = nullptr, .lookup = nullptr,
	.init = nullptr, .walk = nullptr,
};

void test_police(struct selftest_ctx *__kt)
{
	RtnlGuard rtnl;
	// A bound policer, as a filter makes one, passing conforming packets
	// on to the next action of its list.
	msg_builder m = {act_buf, 0, {}, 0};
	m.nest(1);
	put_police_options(m, 0, TC_ACT_PIPE);
	m.end();
	int err;
	struct tc_action *pol = tcf_action_init_1((struct nlattr *)act_buf, nullptr, "police", 0, 1, &err);
	KT_EXPECT(pol && err == 0);
	if (!pol)
		return;
	auto *police = (struct tcf_police *)pol->priv;
	KT_EXPECT(police->tcfp_mtu == 255u << 3 && police->common.tcfc_bindcnt == 1);
	struct tc_action count = {};
	count.ops = &tcount_ops;
	pol->next = &count;
	counted = 0;
	counted_verdict = TC_ACT_OK;

	// Three packets fit the burst, the fourth does not; one longer than
	// 255 cells never does.
	struct sk_buff *skb = alloc_skb(2100, GFP_KERNEL);
	KT_EXPECT(skb != nullptr);
	if (skb) {
		skb_put(skb, 100);
		static const int verdicts[] = {TC_ACT_OK, TC_ACT_OK, TC_ACT_OK, TC_ACT_SHOT};
		local_bh_disable();
		for (int v : verdicts)
			KT_EXPECT_EQ(tcf_action_exec(skb, pol, nullptr), v);
		skb_put(skb, 2000);
		KT_EXPECT_EQ(tcf_action_exec(skb, pol, nullptr), TC_ACT_SHOT);
		local_bh_enable();
		KT_EXPECT_EQ(counted, 3); // the second action ran only after PIPE
		KT_EXPECT(police->common.tcfc_qstats.overlimits == 2 && police->common.tcfc_bstats.packets == 5);
		kfree_skb(skb);
	}
	pol->next = nullptr;

	// Two more from messages; a flush releases those, the bound one stays
	// until its filter lets it go.
	__rtnl_unlock();
	KT_EXPECT_EQ(act_request(RTM_NEWACTION, NLM_F_CREATE | NLM_F_EXCL, 41, true), 0);
	KT_EXPECT_EQ(act_request(RTM_NEWACTION, NLM_F_CREATE | NLM_F_EXCL, 42, true), 0);
	KT_EXPECT(tcf_hash_lookup(41, &police_hash_info) && tcf_hash_lookup(42, &police_hash_info));
	KT_EXPECT_EQ(act_request(RTM_GETACTION, 0, 41, false), 0);
	KT_EXPECT_EQ(act_request(RTM_GETACTION, 0, 43, false), -ENOENT);
	KT_EXPECT_EQ(act_request(RTM_DELACTION, 0, 42, false), 0);
	KT_EXPECT(!tcf_hash_lookup(42, &police_hash_info));
	KT_EXPECT_EQ(act_request(RTM_DELACTION, NLM_F_ROOT, 0, false), 0);
	KT_EXPECT(!tcf_hash_lookup(41, &police_hash_info));
	u32 bound = police->common.tcfc_index;
	KT_EXPECT(tcf_hash_lookup(bound, &police_hash_info) == &police->common);
	rtnl_lock();
	tcf_action_destroy(pol, 1);
	KT_EXPECT(!tcf_hash_lookup(bound, &police_hash_info));
}

// ---- filters ------------------------------------------------------------------------------------

// A test classifier: filters are handles, every one answers tcls_verdict.
int tcls_verdict;
struct tcls_data {
	u32 handles[4];
};

int tcls_classify(struct sk_buff *, struct tcf_proto *, struct tcf_result *) { return tcls_verdict; }
int tcls_init(struct tcf_proto *tp)
{
	tp->root = kzalloc(sizeof(struct tcls_data), GFP_KERNEL);
	return tp->root ? 0 : -ENOBUFS;
}
void tcls_destroy(struct tcf_proto *tp) { kfree(tp->root); }
unsigned long tcls_get(struct tcf_proto *tp, u32 handle)
{
	for (u32 h : ((struct tcls_data *)tp->root)->handles)
		if (handle && h == handle)
			return h;
	return 0;
}
void tcls_put(struct tcf_proto *, unsigned long) {}
int tcls_change(struct tcf_proto *tp, unsigned long, u32 handle, struct nlattr **, unsigned long *arg)
{
	for (u32 &h : ((struct tcls_data *)tp->root)->handles) {
		if (handle && !h) {
			h = handle;
			*arg = h;
			return 0;
		}
	}
	return -EINVAL;
}
int tcls_delete(struct tcf_proto *tp, unsigned long fh)
{
	for (u32 &h : ((struct tcls_data *)tp->root)->handles)
		if (h == fh)
			h = 0;
	return 0;
}

struct tcf_proto_ops tcls_ops = {
	.next = nullptr, .kind = "tcls", .classify = tcls_classify, .init = tcls_init, .destroy = tcls_destroy,
	.get = tcls_get, .put = tcls_put, .change = tcls_change, .delete_filter = tcls_delete, .walk = nullptr,
	.dump = nullptr, .owner = nullptr,
};

int filter(int type, int flags, struct net_device *dev, u32 handle, u32 prio, const char *kind = "tcls",
	   u16 protocol = htons(ETH_P_ALL))
{
	return tc_qdisc(tc_sock, type, flags, dev, handle, 0, kind, nullptr, 0, TC_H_MAKE(prio, protocol));
}

void test_filters(struct selftest_ctx *__kt, struct net_device *dev)
{
	KT_EXPECT_EQ(register_qdisc(&tchain_ops), 0);
	KT_EXPECT_EQ(register_tcf_proto_ops(&tcls_ops), 0);
	KT_EXPECT_EQ(register_tcf_proto_ops(&tcls_ops), -EEXIST);
	KT_EXPECT_EQ(add(dev, TC_H_MAKE(0x10000U, 0), TC_H_ROOT, "tchain"), 0);
	struct tcf_proto **chain = &tchain(dev->qdisc_sleeping)->filters;

	// Without a priority: the first gets 0xC0000000, the next goes in
	// front with one less.
	KT_EXPECT_EQ(filter(RTM_NEWTFILTER, NLM_F_CREATE, dev, 1, 0), 0);
	KT_EXPECT_EQ(filter(RTM_NEWTFILTER, NLM_F_CREATE, dev, 2, 0), 0);
	KT_EXPECT(*chain && (*chain)->prio == 0xBFFFFFFFU && (*chain)->next && (*chain)->next->prio == 0xC0000000U);
	static const struct {
		int type, flags;
		u32 handle, prio;
		u16 protocol;
		int err;
	} refused[] = {
		{RTM_NEWTFILTER, 0, 3, 0, htons(ETH_P_ALL), -ENOENT},		    // allocation needs create
		{RTM_NEWTFILTER, NLM_F_CREATE, 3, 0xC0000000U, htons(ETH_P_IP), -EINVAL}, // another protocol
		{RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 1, 0xC0000000U, htons(ETH_P_ALL), -EEXIST},
		{RTM_DELTFILTER, 0, 7, 0xC0000000U, htons(ETH_P_ALL), -ENOENT},	    // no such filter
		{RTM_DELTFILTER, 0, 0, 0x50000000U, htons(ETH_P_ALL), -ENOENT},	    // no such classifier
	};
	for (const auto &c : refused)
		KT_EXPECT_EQ(filter(c.type, c.flags, dev, c.handle, c.prio, "tcls", c.protocol), c.err);

	// An unknown kind asks the module loader for "cls_nosuch".
	int loop_msgs = kmod_loop_msg;
	kmod_loop_msg = 0;
	atomic_add(1000, &kmod_concurrent);
	KT_EXPECT_EQ(filter(RTM_NEWTFILTER, NLM_F_CREATE, dev, 1, 0x10000000U, "nosuch"), -EINVAL);
	KT_EXPECT_EQ(filter(RTM_NEWTFILTER, NLM_F_CREATE, dev, 1, 0x10000000U, "no/such"), -EINVAL);
	atomic_sub(1000, &kmod_concurrent);
	KT_EXPECT_EQ(kmod_loop_msg, 1);
	kmod_loop_msg = loop_msgs;

	// A chain that keeps reclassifying is cut off after four rounds.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_EXPECT(skb != nullptr);
	if (skb) {
		struct tcf_result res;
		tcls_verdict = TC_ACT_RECLASSIFY;
		KT_EXPECT_EQ(tc_classify(skb, *chain, &res), TC_ACT_SHOT);
		KT_EXPECT_EQ(G_TC_RECLASS(skb->tc_verdict), 4u);
		tcls_verdict = TC_ACT_OK;
		KT_EXPECT_EQ(tc_classify(skb, *chain, &res), TC_ACT_OK);
		KT_EXPECT_EQ(G_TC_RECLASS(skb->tc_verdict), 0u);
		kfree_skb(skb);
	}

	// A filter deleted, then with handle 0 the whole classifier of that
	// priority. (Only the upper half of a priority is given, so the
	// allocated 0xBFFFFFFF cannot be named.)
	struct tcf_proto *second = (*chain)->next;
	KT_EXPECT_EQ(filter(RTM_DELTFILTER, 0, dev, 1, 0xC0000000U), 0);
	KT_EXPECT(second && !tcls_get(second, 1));
	KT_EXPECT_EQ(filter(RTM_DELTFILTER, 0, dev, 0, 0xC0000000U), 0);
	KT_EXPECT(*chain && (*chain)->prio == 0xBFFFFFFFU && !(*chain)->next);
	KT_EXPECT_EQ(filter(RTM_DELTFILTER, 0, dev, 0, 0xBFFF0000U), -ENOENT);
	KT_EXPECT_EQ(tc_qdisc(tc_sock, RTM_DELQDISC, 0, dev, 0, TC_H_ROOT, nullptr), 0);
	KT_EXPECT_EQ(unregister_tcf_proto_ops(&tcls_ops), 0);
	KT_EXPECT_EQ(unregister_qdisc(&tchain_ops), 0);
}

} // namespace

KSELFTEST_THREADS(tc)
{
	if (sock_create(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &tc_sock)) {
		KT_EXPECT(false);
		return;
	}
	struct net_device *dev = new_up_tdev(100);
	KT_EXPECT(dev != nullptr);
	if (dev) {
		KT_EXPECT(dev->qdisc_sleeping->ops == &pfifo_fast_ops);
		test_handles(__kt, dev);
		test_kind_names(__kt, dev);
		test_grafts(__kt, dev);
		test_filters(__kt, dev);
		test_environment(__kt, dev);
		unregister_netdev(dev);
	}
	test_fifos(__kt);
	test_rate_tables(__kt);
	test_police(__kt);
	sock_release(tc_sock);
}
