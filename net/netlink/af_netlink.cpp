// Netlink sockets (family 16): the 32 protocol units with their port-id
// hashes, group lists and listener bitmaps; binding and autobinding,
// unicast to user and kernel sockets, broadcast to groups, the dump
// protocol, acknowledgements and the input walk kernel units use, and
// /proc/net/netlink. nl_table_lock guards the hashes, group lists and
// bitmaps; deliveries to kernel sockets run outside it in the sender's
// context.
#include <net/netlink.h>
#include <kavix/net.h>
#include <kavix/skbuff.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/jhash.h>
#include <kavix/random.h>
#include <kavix/module.h>
#include <kavix/mutex.h>
#include <kavix/notifier.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/uaccess.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/jiffies.h>
#include <kavix/bitops.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/rtnetlink.h>
#include <kavix/hweight.h>
#include <kavix/preempt.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <net/sock.h>
#include <net/scm.h>
#include <net/net_namespace.h>

struct nl_sock : sock {
	u32 pid;
	u32 peer_pid;
	u32 peer_group;
	u32 flags;
	u32 subscribed;
	u32 group_limit;
	unsigned long *groups;
	unsigned long state;
	wait_queue_head_t wait;
	struct nl_dump_cb *cb;
	struct mutex *cb_mutex;
	struct mutex own_mutex;
	void (*input)(struct sk_buff *skb);
	struct module *module;
	// On the unit's group list through sk_bind_link, which netlink has
	// no other use for.
};
#define NL_KERNEL_SOCKET 0x1
#define NL_RECV_PKTINFO 0x2
#define NL_CONGESTED 0

static struct nl_sock *nl_sk(const struct sock *sk) { return (struct nl_sock *)sk; }
static struct nl_sock *mc_sock(struct hlist_node *node)
{
	return nl_sk((struct sock *)hlist_entry(node, struct sock_common, sk_bind_link));
}

// A unit's port hash starts with one chain and doubles while chains
// average more than one socket, up to max_shift.
struct nl_unit {
	struct hlist_head *buckets;
	unsigned int mask;
	unsigned int shift;
	unsigned int max_shift;
	unsigned long rehash_time;
	u32 seed;
	unsigned int entries;
	struct hlist_head mc_list;
	unsigned long *listeners;
	unsigned int nonroot;
	unsigned int group_count;
	struct mutex *cb_mutex;
	struct module *module;
	int registered;
	int kernel_sockets; // of every namespace; the entry goes with the last
};

static struct nl_unit *nl_table;
static DEFINE_RWLOCK(nl_table_lock);
static ATOMIC_NOTIFIER_HEAD(netlink_chain);
static s32 rover = -4097;

static struct hlist_head *nl_bucket(struct nl_unit *u, u32 pid)
{
	return &u->buckets[jhash_1word(pid, u->seed) & u->mask];
}

static size_t bucket_bytes(unsigned int count) { return count * sizeof(struct hlist_head); }

static unsigned int page_order(size_t bytes)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

static struct hlist_head *nl_hash_alloc(size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		return (struct hlist_head *)kzalloc(bytes, GFP_ATOMIC);
	return (struct hlist_head *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, page_order(bytes));
}

static void nl_hash_free(struct hlist_head *table, size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		kfree(table);
	else
		free_pages((unsigned long)table, page_order(bytes));
}

// Moves every socket to a table twice the size (grow) or the same size,
// under a new seed; false when growing is not allowed or no memory.
static bool nl_pid_hash_rehash(struct nl_unit *u, bool grow) __requires(nl_table_lock)
{
	unsigned int count = u->mask + 1, shift = u->shift;
	if (grow) {
		if (++shift > u->max_shift)
			return false;
		count *= 2;
	}
	struct hlist_head *table = nl_hash_alloc(bucket_bytes(count));
	if (!table)
		return false;
	struct hlist_head *old = u->buckets;
	unsigned int old_count = u->mask + 1;
	u->buckets = table;
	u->mask = count - 1;
	u->shift = shift;
	u->seed = get_random_int();
	for (unsigned int i = 0; i < old_count; i++) {
		while (struct hlist_node *node = old[i].first) {
			struct sock *sk = (struct sock *)hlist_entry(node, struct sock_common, sk_hash_link);
			__hlist_del(node);
			hlist_add_head(node, nl_bucket(u, nl_sk(sk)->pid));
		}
	}
	nl_hash_free(old, bucket_bytes(old_count));
	u->rehash_time = jiffies + 10 * 60 * HZ;
	return true;
}

// A table whose chains grew long is spread before the next insertion.
static bool nl_pid_hash_dilute(struct nl_unit *u, unsigned int len) __requires(nl_table_lock)
{
	unsigned int avg = u->entries >> u->shift;
	if (unlikely(avg > 1) && nl_pid_hash_rehash(u, true))
		return true;
	if (unlikely(len > avg) && time_after(jiffies, u->rehash_time)) {
		nl_pid_hash_rehash(u, false);
		return true;
	}
	return false;
}

static size_t group_words(unsigned int groups) { return (groups + BITS_PER_LONG - 1) / BITS_PER_LONG; }

static bool nl_allowed(const struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].nonroot & flag) || capable(CAP_NET_ADMIN) || capable(CAP_VE_ADMIN);
}

// ---- the port hash -----------------------------------------------------------------------

static struct sock *lookup_pid(struct net *net, int unit, u32 pid) __requires_shared(nl_table_lock)
{
	struct hlist_node *node;
	hlist_for_each(node, nl_bucket(&nl_table[unit], pid)) {
		struct sock *sk = (struct sock *)hlist_entry(node, struct sock_common, sk_hash_link);
		// A pid names one socket of a namespace, whatever the environment.
		if (sk->sk_net == net && nl_sk(sk)->pid == pid) {
			sock_hold(sk);
			return sk;
		}
	}
	return nullptr;
}

static struct sock *netlink_getsockbypid(struct sock *ssk, u32 pid)
{
	struct sock *sk;
	{
		ReadGuard guard(&nl_table_lock);
		sk = lookup_pid(ssk->sk_net, ssk->sk_protocol, pid);
	}
	if (!sk)
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	// A connected socket takes messages from its peer only.
	if (sk->sk_state == NETLINK_CONNECTED && nl_sk(sk)->peer_pid != nl_sk(ssk)->pid) {
		sock_put(sk);
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	}
	return sk;
}

static int netlink_insert(struct sock *sk, struct net *net, u32 pid)
{
	struct nl_unit *u = &nl_table[sk->sk_protocol];
	WriteIrqSaveGuard guard(&nl_table_lock);
	struct hlist_node *node;
	unsigned int len = 0;
	hlist_for_each(node, nl_bucket(u, pid)) {
		struct sock *s = (struct sock *)hlist_entry(node, struct sock_common, sk_hash_link);
		if (s->sk_net == net && nl_sk(s)->pid == pid)
			return -EADDRINUSE;
		len++;
	}
	if (nl_sk(sk)->pid || sk_hashed(sk))
		return -EBUSY;
	if (len)
		nl_pid_hash_dilute(u, len);
	nl_sk(sk)->pid = pid;
	u->entries++;
	sk_add_node(sk, nl_bucket(u, pid));
	return 0;
}

static void netlink_remove(struct sock *sk)
{
	WriteIrqSaveGuard guard(&nl_table_lock);
	if (sk_del_node_init(sk))
		nl_table[sk->sk_protocol].entries--;
	if (nl_sk(sk)->subscribed)
		hlist_del_init(&sk->sk_bind_link);
}

static int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sk->sk_net;
	s32 pid = task_tgid_vnr(current);
	for (;;) {
		bool taken;
		{
			ReadGuard guard(&nl_table_lock);
			struct sock *other = lookup_pid(net, sk->sk_protocol, (u32)pid);
			taken = other != nullptr;
			if (other)
				sock_put(other);
		}
		if (taken) {
			WriteIrqSaveGuard guard(&nl_table_lock);
			pid = rover--;
			if (rover > -4097)
				rover = -4097;
			continue;
		}
		int err = netlink_insert(sk, net, (u32)pid);
		if (err == -EADDRINUSE)
			continue;
		return err == -EBUSY ? 0 : err;
	}
}

// ---- groups ------------------------------------------------------------------------------

static void netlink_update_listeners(struct nl_unit *u) __requires(nl_table_lock)
{
	size_t words = group_words(u->group_count);
	for (size_t i = 0; i < words; i++) {
		unsigned long mask = 0;
		struct hlist_node *node;
		hlist_for_each(node, &u->mc_list) {
			struct nl_sock *nlk = mc_sock(node);
			if (i < group_words(nlk->group_limit))
				mask |= nlk->groups[i];
		}
		u->listeners[i] = mask;
	}
}

static void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions) __requires(nl_table_lock)
{
	struct nl_sock *nlk = nl_sk(sk);
	if (nlk->subscribed && !subscriptions)
		hlist_del_init(&sk->sk_bind_link);
	else if (!nlk->subscribed && subscriptions)
		hlist_add_head(&sk->sk_bind_link, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscribed = subscriptions;
}

static int netlink_realloc_groups(struct sock *sk)
{
	struct nl_sock *nlk = nl_sk(sk);
	WriteIrqSaveGuard guard(&nl_table_lock);
	unsigned int groups = nl_table[sk->sk_protocol].group_count;
	if (!nl_table[sk->sk_protocol].registered)
		return -ENOENT;
	if (nlk->group_limit >= groups)
		return 0;
	auto *n = (unsigned long *)krealloc(nlk->groups, group_words(groups) * sizeof(long), GFP_ATOMIC);
	if (!n)
		return -ENOMEM;
	memset(n + group_words(nlk->group_limit), 0,
	       (group_words(groups) - group_words(nlk->group_limit)) * sizeof(long));
	nlk->groups = n;
	nlk->group_limit = groups;
	return 0;
}

// ---- creation and release ----------------------------------------------------------------

static struct proto netlink_proto = {
	.obj_size = sizeof(struct nl_sock),
	.owner = nullptr,
	.name = "NETLINK",
};

// The family's operations, defined with the calls below.
static const struct proto_ops *netlink_ops_table(void);

static void netlink_sock_destruct(struct sock *sk)
{
	struct nl_sock *nlk = nl_sk(sk);
	if (nlk->cb) {
		if (nlk->cb->done)
			nlk->cb->done(nlk->cb);
		kfree_skb(nlk->cb->skb);
		kfree(nlk->cb);
		nlk->cb = nullptr;
	}
	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
		return;
	}
	BUG_TRAP(!atomic_read(&sk->sk_rmem_alloc));
	BUG_TRAP(!atomic_read(&sk->sk_wmem_alloc));
	BUG_TRAP(!nlk->groups);
}

static int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol)
{
	sock->ops = netlink_ops_table();
	struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	if (ub_other_sock_charge(sk)) {
		sk_free(sk);
		return -ENOMEM;
	}
	sock_init_data(sock, sk);
	struct nl_sock *nlk = nl_sk(sk);
	mutex_init(&nlk->own_mutex);
	nlk->cb_mutex = cb_mutex ? cb_mutex : &nlk->own_mutex;
	init_waitqueue_head(&nlk->wait);
	INIT_HLIST_NODE(&sk->sk_bind_link);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = (unsigned char)protocol;
	return 0;
}

static int netlink_create(struct net *net, struct socket *sock, int protocol)
{
	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;
	bool registered;
	{
		ReadGuard guard(&nl_table_lock);
		registered = nl_table[protocol].registered;
	}
	if (!registered)
		(void)request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
	struct module *module = nullptr;
	struct mutex *cb_mutex;
	{
		ReadGuard guard(&nl_table_lock);
		if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
			module = nl_table[protocol].module;
		cb_mutex = nl_table[protocol].cb_mutex;
	}
	int err = __netlink_create(net, sock, cb_mutex, protocol);
	if (err) {
		module_put(module);
		return err;
	}
	nl_sk(sock->sk)->module = module;
	return 0;
}

static int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct nl_sock *nlk = nl_sk(sk);
	netlink_remove(sk);
	sock_orphan(sk);
	sock->sk = nullptr;
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);
	if (nlk->pid && !nlk->subscribed) {
		struct netlink_notify n = {sk->sk_net, sk->sk_protocol, nlk->pid};
		atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}
	module_put(nlk->module);
	{
		WriteIrqSaveGuard guard(&nl_table_lock);
		struct nl_unit *u = &nl_table[sk->sk_protocol];
		if (nlk->flags & NL_KERNEL_SOCKET) {
			// The units served per namespace share one entry: it goes with
			// the last kernel socket of any namespace.
			if (--u->kernel_sockets == 0) {
				kfree(u->listeners);
				u->listeners = nullptr;
				u->module = nullptr;
				u->registered = 0;
			}
		} else if (nlk->subscribed) {
			netlink_update_listeners(u);
		}
	}
	kfree(nlk->groups);
	nlk->groups = nullptr;
	sock_put(sk);
	return 0;
}

// ---- binding and addresses ---------------------------------------------------------------

static int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct nl_sock *nlk = nl_sk(sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	if (addr_len < (int)sizeof(struct sockaddr_nl) || nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	if (nladdr->nl_groups) {
		if (!nl_allowed(sock, NL_NONROOT_RECV))
			return -EPERM;
		int err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}
	if (nlk->pid) {
		if (nladdr->nl_pid != nlk->pid)
			return -EINVAL;
	} else {
		int err = nladdr->nl_pid ? netlink_insert(sk, sk->sk_net, nladdr->nl_pid) : netlink_autobind(sock);
		if (err)
			return err;
	}
	if (!nladdr->nl_groups && (!nlk->groups || !(u32)nlk->groups[0]))
		return 0;
	WriteIrqSaveGuard guard(&nl_table_lock);
	u32 old = (u32)nlk->groups[0];
	netlink_update_subscriptions(sk, nlk->subscribed + hweight32(nladdr->nl_groups) - hweight32(old));
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | nladdr->nl_groups;
	netlink_update_listeners(&nl_table[sk->sk_protocol]);
	return 0;
}

static int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	struct nl_sock *nlk = nl_sk(sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		sk->sk_state = NETLINK_UNCONNECTED;
		nlk->peer_pid = 0;
		nlk->peer_group = 0;
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_groups && !nl_allowed(sock, NL_NONROOT_SEND))
		return -EPERM;
	int err = nlk->pid ? 0 : netlink_autobind(sock);
	if (err)
		return err;
	sk->sk_state = NETLINK_CONNECTED;
	nlk->peer_pid = nladdr->nl_pid;
	nlk->peer_group = (u32)ffs((int)nladdr->nl_groups);
	return 0;
}

static int netlink_getname(struct socket *sock, struct sockaddr *addr, int *addr_len, int peer)
{
	struct nl_sock *nlk = nl_sk(sock->sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	*addr_len = sizeof(*nladdr);
	if (peer) {
		nladdr->nl_pid = nlk->peer_pid;
		nladdr->nl_groups = nlk->peer_group ? 1u << (nlk->peer_group - 1) : 0;
	} else {
		nladdr->nl_pid = nlk->pid;
		nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
	}
	return 0;
}

static int netlink_setsockopt(struct socket *sock, int level, int optname, char *optval, int optlen)
{
	struct sock *sk = sock->sk;
	struct nl_sock *nlk = nl_sk(sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int val = 0;
	if (optlen >= (int)sizeof(int) && get_user(val, (int *)optval))
		return -EFAULT;
	switch (optname) {
	case NETLINK_PKTINFO:
		if (val)
			nlk->flags |= NL_RECV_PKTINFO;
		else
			nlk->flags &= ~NL_RECV_PKTINFO;
		return 0;
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!nl_allowed(sock, NL_NONROOT_RECV))
			return -EPERM;
		int err = netlink_realloc_groups(sk);
		if (err)
			return err;
		if (!val || (unsigned)val - 1 >= nlk->group_limit)
			return -EINVAL;
		WriteIrqSaveGuard guard(&nl_table_lock);
		unsigned bit = (unsigned)val - 1;
		bool was = test_bit(bit, nlk->groups), on = optname == NETLINK_ADD_MEMBERSHIP;
		netlink_update_subscriptions(sk, nlk->subscribed + (on ? 1 : 0) - (was ? 1 : 0));
		if (on)
			__set_bit(bit, nlk->groups);
		else
			__clear_bit(bit, nlk->groups);
		netlink_update_listeners(&nl_table[sk->sk_protocol]);
		return 0;
	}
	}
	return -ENOPROTOOPT;
}

static int netlink_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (optname != NETLINK_PKTINFO)
		return -ENOPROTOOPT;
	if (len < (int)sizeof(int))
		return -EINVAL;
	int val = nl_sk(sock->sk)->flags & NL_RECV_PKTINFO ? 1 : 0;
	if (put_user((int)sizeof(int), optlen) || put_user(val, (int *)optval))
		return -EFAULT;
	return 0;
}

// ---- delivery ----------------------------------------------------------------------------

static void netlink_overrun(struct sock *sk)
{
	if (!test_and_set_bit(NL_CONGESTED, &nl_sk(sk)->state)) {
		sk->sk_err = ENOBUFS;
		sk->sk_error_report(sk);
	}
}

// Drops the sender's charges and a large unused tail before the buffer
// changes hands.
static struct sk_buff *netlink_prepare(struct sk_buff *skb, gfp_t allocation)
{
	ub_skb_uncharge(skb);
	skb_orphan(skb);
	int delta = (int)(skb->end - skb->tail);
	if (delta * 2 < (int)skb->truesize)
		return skb;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, allocation);
		if (!nskb)
			return skb;
		kfree_skb(skb);
		skb = nskb;
	}
	if (!pskb_expand_head(skb, 0, -delta, allocation))
		skb->truesize -= (unsigned)delta;
	return skb;
}

static gfp_t context_allocation(void) { return preempt_count() || irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL; }

KAPI int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	int len = (int)skb->len;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk, len);
	sock_put(sk);
	return len;
}

KAPI void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
	kfree_skb(skb);
	sock_put(sk);
}

static bool nl_receiver_full(struct sock *sk)
{
	return atomic_read(&sk->sk_rmem_alloc) > sk->sk_recv_limit || test_bit(NL_CONGESTED, &nl_sk(sk)->state);
}

// 0: the buffer is charged to sk; 1: retry after a wait; else an error
// (the buffer is freed and the reference dropped). The receiver's
// beancounter pays for what waits in its queue, so a sender that fills it
// waits for the reader like one that fills the receive buffer.
KAPI int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
	struct nl_sock *nlk = nl_sk(sk);
	unsigned long chargesize = skb_charge_fullsize(skb);
	bool no_ubc = ub_sock_getwres_other(sk, chargesize) < 0;
	if (no_ubc || nl_receiver_full(sk)) {
		if (!no_ubc)
			ub_sock_retwres_other(sk, chargesize, SOCK_MIN_UBCSPACE_CH);
		if (!*timeo) {
			if (!ssk || (nl_sk(ssk)->flags & NL_KERNEL_SOCKET))
				netlink_overrun(sk);
			netlink_detachskb(sk, skb);
			return -EAGAIN;
		}
		DECLARE_WAITQUEUE(wait, current);
		__set_current_state(TASK_INTERRUPTIBLE);
		add_wait_queue(&nlk->wait, &wait);
		// Queued on the beancounter, a charge that fits after all sets
		// the task running again instead of leaving it asleep.
		if (no_ubc)
			no_ubc = ub_sock_snd_queue_add(sk, UB_OTHERSOCKBUF, chargesize) < 0;
		if ((no_ubc || nl_receiver_full(sk)) && !sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nlk->wait, &wait);
		ub_sock_sndqueuedel(sk);
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	skb_set_owner_r(skb, sk);
	ub_skb_set_charge(skb, sk, chargesize, UB_OTHERSOCKBUF);
	return 0;
}

KAPI struct sock *netlink_getsockbyfilp(struct file *filp)
{
	int err;
	struct socket *sock = sock_from_file(filp, &err);
	if (!sock)
		return (struct sock *)ERR_PTR(err);
	if (sock->sk->sk_family != AF_NETLINK)
		return (struct sock *)ERR_PTR(-EINVAL);
	sock_hold(sock->sk);
	return sock->sk;
}

// With ino_check, only the socket of that inode number may take the
// message at pid; another one bound there since is refused as a socket
// that is gone.
static int unicast(struct sock *ssk, struct sk_buff *skb, u32 pid, int nonblock, bool ino_check, unsigned long ino)
{
	skb = netlink_prepare(skb, context_allocation());
	long timeo = sock_sndtimeo(ssk, nonblock);
	for (;;) {
		struct sock *sk = netlink_getsockbypid(ssk, pid);
		if (IS_ERR(sk)) {
			kfree_skb(skb);
			return (int)PTR_ERR(sk);
		}
		if (ino_check && sock_i_ino(sk) != ino) {
			kfree_skb(skb);
			sock_put(sk);
			return -ECONNREFUSED;
		}
		if (nl_sk(sk)->flags & NL_KERNEL_SOCKET) {
			int ret = -ECONNREFUSED;
			if (nl_sk(sk)->input) {
				ret = (int)skb->len;
				skb_set_owner_r(skb, sk);
				nl_sk(sk)->input(skb);
			}
			kfree_skb(skb);
			sock_put(sk);
			return ret;
		}
		int err = netlink_attachskb(sk, skb, &timeo, ssk);
		if (err == 1)
			continue;
		if (err)
			return err;
		return netlink_sendskb(sk, skb);
	}
}

KAPI int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 pid, int nonblock)
{
	return unicast(ssk, skb, pid, nonblock, false, 0);
}

KAPI int netlink_unicast_ino(struct sock *ssk, struct sk_buff *skb, u32 pid, unsigned long ino)
{
	return unicast(ssk, skb, pid, MSG_DONTWAIT, true, ino);
}

KAPI unsigned long netlink_port_ino(struct sock *ssk, u32 pid)
{
	struct sock *sk = netlink_getsockbypid(ssk, pid);
	if (IS_ERR(sk))
		return 0;
	unsigned long ino = sock_i_ino(sk);
	sock_put(sk);
	return ino;
}

KAPI int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	BUG_ON(!(nl_sk(sk)->flags & NL_KERNEL_SOCKET));
	ReadGuard guard(&nl_table_lock);
	struct nl_unit *u = &nl_table[sk->sk_protocol];
	return group - 1 < u->group_count && u->listeners && test_bit(group - 1, u->listeners);
}

struct broadcast_state {
	struct sock *ssk;
	struct net *net;
	u32 pid;
	u32 group;
	bool failure;
	bool congested;
	bool delivered;
	gfp_t allocation;
	struct sk_buff *skb, *skb2;
};

static bool wants(const struct sock *sk, const struct broadcast_state *p)
{
	const struct nl_sock *nlk = nl_sk(sk);
	return sk != p->ssk && sk->sk_net == p->net && nlk->pid != p->pid && p->group - 1 < nlk->group_limit &&
	       test_bit(p->group - 1, nlk->groups) && sk->sk_owner_env == get_exec_env();
}

static void do_one_broadcast(struct sock *sk, struct broadcast_state *p)
{
	if (!wants(sk, p))
		return;
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}
	if (!p->skb2) {
		if (skb_shared(p->skb)) {
			p->skb2 = skb_clone(p->skb, p->allocation);
		} else {
			p->skb2 = skb_get(p->skb);
			skb_orphan(p->skb2);
		}
	}
	if (!p->skb2) {
		netlink_overrun(sk);
		p->failure = true;
		return;
	}
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_recv_limit && !test_bit(NL_CONGESTED, &nl_sk(sk)->state)) {
		skb_set_owner_r(p->skb2, sk);
		skb_queue_tail(&sk->sk_receive_queue, p->skb2);
		sk->sk_data_ready(sk, (int)p->skb2->len);
		p->congested |= atomic_read(&sk->sk_rmem_alloc) > sk->sk_recv_limit;
		p->delivered = true;
		p->skb2 = nullptr;
	} else {
		netlink_overrun(sk);
	}
}

KAPI int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 pid, u32 group, gfp_t allocation)
{
	skb = netlink_prepare(skb, allocation);
	// The copies are made while the group list is held: they may not sleep.
	struct broadcast_state info = {ssk, ssk->sk_net, pid, group, false, false, false, allocation & ~__GFP_WAIT,
				       skb, nullptr};
	{
		ReadGuard guard(&nl_table_lock);
		struct hlist_node *node;
		hlist_for_each(node, &nl_table[ssk->sk_protocol].mc_list)
			do_one_broadcast(mc_sock(node), &info);
	}
	kfree_skb(info.skb2);
	kfree_skb(skb);
	if (info.delivered) {
		if (info.congested && (allocation & __GFP_WAIT))
			yield();
		return 0;
	}
	return info.failure ? -ENOBUFS : -ESRCH;
}

// code is a negated error number, as the callers' failures are; a socket
// error is held positive, so that the listener's next call fails with it.
KAPI void netlink_set_err(struct sock *ssk, u32 pid, u32 group, int code)
{
	struct broadcast_state p = {ssk, ssk->sk_net, pid, group, false, false, false, 0, nullptr, nullptr};
	ReadGuard guard(&nl_table_lock);
	struct hlist_node *node;
	hlist_for_each(node, &nl_table[ssk->sk_protocol].mc_list) {
		struct sock *sk = mc_sock(node);
		if (wants(sk, &p)) {
			sk->sk_err = -code;
			sk->sk_error_report(sk);
		}
	}
}

// ---- send and receive --------------------------------------------------------------------

static int netlink_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct nl_sock *nlk = nl_sk(sk);
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	struct control_cookie scm;
	int err = scm_send(sock, msg, &scm);
	if (err < 0)
		return err;
	u32 dst_pid, dst_group;
	if (msg->msg_namelen) {
		auto *addr = (struct sockaddr_nl *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*addr) || addr->nl_family != AF_NETLINK) {
			scm_destroy(&scm);
			return -EINVAL;
		}
		dst_pid = addr->nl_pid;
		dst_group = (u32)ffs((int)addr->nl_groups);
		if (dst_group && !nl_allowed(sock, NL_NONROOT_SEND)) {
			scm_destroy(&scm);
			return -EPERM;
		}
	} else {
		dst_pid = nlk->peer_pid;
		dst_group = nlk->peer_group;
	}
	if (!nlk->pid && (err = netlink_autobind(sock)) != 0) {
		scm_destroy(&scm);
		return err;
	}
	if (len > (size_t)sk->sk_send_limit - 32) {
		scm_destroy(&scm);
		return -EMSGSIZE;
	}
	struct sk_buff *skb = alloc_skb((unsigned)len, GFP_KERNEL);
	if (!skb) {
		scm_destroy(&scm);
		return -ENOBUFS;
	}
	NETLINK_CB(skb) = {scm.creds, nlk->pid, dst_group, 0, 0xffffffffu, 0};
	scm_destroy(&scm);
	if (memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	err = cap_netlink_send(sock, skb);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	if (dst_group) {
		atomic_inc(&skb->users);
		(void)netlink_broadcast(sk, skb, dst_pid, dst_group, GFP_KERNEL);
	}
	return netlink_unicast(sk, skb, dst_pid, msg->msg_flags & MSG_DONTWAIT);
}

static int netlink_dump(struct sock *sk);

static int netlink_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct nl_sock *nlk = nl_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	msg->msg_namelen = 0;
	size_t copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
	if (msg->msg_name) {
		auto *addr = (struct sockaddr_nl *)msg->msg_name;
		u32 g = NETLINK_CB(skb).dst_group;
		*addr = {AF_NETLINK, 0, NETLINK_CB(skb).pid, g ? 1u << (g - 1) : 0};
		msg->msg_namelen = sizeof(*addr);
	}
	if (nlk->flags & NL_RECV_PKTINFO) {
		struct nl_pktinfo info = {NETLINK_CB(skb).dst_group};
		(void)put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
	}
	struct control_cookie scm = {NETLINK_CB(skb).creds, nullptr};
	if (flags & MSG_TRUNC)
		copied = skb->len;
	skb_free_datagram(sk, skb);
	if (nlk->cb && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_recv_limit / 2)
		(void)netlink_dump(sk);
	scm_recv(sock, msg, &scm, flags);
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NL_CONGESTED, &nlk->state);
	if (!test_bit(NL_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
	return err ? err : (int)copied;
}

// ---- the kernel side ---------------------------------------------------------------------

static void netlink_data_ready(struct sock *, int) { BUG(); }

KAPI struct sock *netlink_kernel_create(struct net *net, int unit, unsigned int groups,
					void (*input)(struct sk_buff *skb), struct mutex *cb_mutex,
					struct module *module)
{
	BUG_ON(!nl_table);
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	struct socket *sock;
	if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (__netlink_create(net, sock, cb_mutex, unit) < 0) {
		sock_release(sock);
		return nullptr;
	}
	if (groups < 32)
		groups = 32;
	auto *listeners = (unsigned long *)kzalloc(group_words(groups) * sizeof(long), GFP_KERNEL);
	if (!listeners) {
		sock_release(sock);
		return nullptr;
	}
	struct sock *sk = sock->sk;
	sk->sk_data_ready = netlink_data_ready;
	nl_sk(sk)->input = input;
	if (netlink_insert(sk, net, 0)) {
		kfree(listeners);
		sock_release(sock);
		return nullptr;
	}
	nl_sk(sk)->flags |= NL_KERNEL_SOCKET;
	WriteIrqSaveGuard guard(&nl_table_lock);
	struct nl_unit *u = &nl_table[unit];
	if (!u->registered) {
		u->group_count = groups;
		u->listeners = listeners;
		u->cb_mutex = cb_mutex;
		u->module = module;
		u->registered = 1;
	} else {
		kfree(listeners);
	}
	u->kernel_sockets++;
	return sk;
}

KAPI int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	if (groups < 32)
		groups = 32;
	WriteIrqSaveGuard guard(&nl_table_lock);
	struct nl_unit *u = &nl_table[sk->sk_protocol];
	if (group_words(u->group_count) < group_words(groups)) {
		auto *n = (unsigned long *)kzalloc(group_words(groups) * sizeof(long), GFP_ATOMIC);
		if (!n)
			return -ENOMEM;
		memcpy(n, u->listeners, group_words(u->group_count) * sizeof(long));
		// Readers of the bitmap hold the table lock, which this holds.
		kfree(u->listeners);
		u->listeners = n;
	}
	u->group_count = groups;
	return 0;
}

KAPI void netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	WriteIrqSaveGuard guard(&nl_table_lock);
	struct nl_unit *u = &nl_table[ksk->sk_protocol];
	struct hlist_node *node, *next;
	hlist_for_each_safe(node, next, &u->mc_list) {
		struct nl_sock *nlk = mc_sock(node);
		if (group - 1 < nlk->group_limit && test_bit(group - 1, nlk->groups)) {
			__clear_bit(group - 1, nlk->groups);
			netlink_update_subscriptions(nlk, nlk->subscribed - 1);
		}
	}
	netlink_update_listeners(u);
}

KAPI void netlink_set_nonroot(int protocol, unsigned int flags)
{
	if ((unsigned)protocol < MAX_LINKS)
		nl_table[protocol].nonroot = flags;
}

// ---- dumps, acknowledgements and the input walk ------------------------------------------

static int netlink_dump(struct sock *sk)
{
	struct nl_sock *nlk = nl_sk(sk);
	struct sk_buff *skb = sock_rmalloc(sk, NLMSG_GOODSIZE, 0, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	mutex_lock(nlk->cb_mutex);
	struct nl_dump_cb *cb = nlk->cb;
	if (!cb) {
		mutex_unlock(nlk->cb_mutex);
		kfree_skb(skb);
		return -EINVAL;
	}
	int len = cb->dump(skb, cb);
	if (len > 0) {
		mutex_unlock(nlk->cb_mutex);
		skb_queue_tail(&sk->sk_receive_queue, skb);
		sk->sk_data_ready(sk, len);
		return 0;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLMSG_DONE,
					 sizeof(len), NLM_F_MULTI);
	if (!nlh) {
		mutex_unlock(nlk->cb_mutex);
		kfree_skb(skb);
		return -ENOBUFS;
	}
	memcpy(nlmsg_data(nlh), &len, sizeof(len));
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk, (int)skb->len);
	if (cb->done)
		cb->done(cb);
	nlk->cb = nullptr;
	mutex_unlock(nlk->cb_mutex);
	kfree_skb(cb->skb);
	kfree(cb);
	return 0;
}

KAPI int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, struct nlmsghdr *nlh,
			    int (*dump)(struct sk_buff *skb, struct nl_dump_cb *cb), int (*done)(struct nl_dump_cb *cb))
{
	auto *cb = (struct nl_dump_cb *)kzalloc(sizeof(struct nl_dump_cb), GFP_KERNEL);
	if (!cb)
		return -ENOBUFS;
	cb->dump = dump;
	cb->done = done;
	cb->nlh = nlh;
	cb->skb = skb_get(skb);
	struct sock *sk;
	{
		ReadGuard guard(&nl_table_lock);
		sk = lookup_pid(ssk->sk_net, ssk->sk_protocol, NETLINK_CB(skb).pid);
	}
	if (!sk) {
		kfree_skb(cb->skb);
		kfree(cb);
		return -ECONNREFUSED;
	}
	struct nl_sock *nlk = nl_sk(sk);
	mutex_lock(nlk->cb_mutex);
	if (nlk->cb) {
		mutex_unlock(nlk->cb_mutex);
		kfree_skb(cb->skb);
		kfree(cb);
		sock_put(sk);
		return -EBUSY;
	}
	nlk->cb = cb;
	mutex_unlock(nlk->cb_mutex);
	(void)netlink_dump(sk);
	sock_put(sk);
	// Tells the input walk to send no acknowledgement.
	return -EINTR;
}

KAPI void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err)
{
	struct sk_buff *skb = nlmsg_new(sizeof(struct nlmsgerr), GFP_KERNEL);
	if (!skb) {
		struct sock *sk;
		{
			ReadGuard guard(&nl_table_lock);
			sk = lookup_pid(in_skb->owner_sock->sk_net, in_skb->owner_sock->sk_protocol,
					NETLINK_CB(in_skb).pid);
		}
		if (sk) {
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
			sock_put(sk);
		}
		return;
	}
	struct nlmsghdr *rep = nlmsg_put(skb, NETLINK_CB(in_skb).pid, nlh->nlmsg_seq, NLMSG_ERROR,
					 sizeof(struct nlmsgerr), 0);
	auto *errmsg = (struct nlmsgerr *)nlmsg_data(rep);
	errmsg->error = err;
	errmsg->msg = *nlh;
	(void)netlink_unicast(in_skb->owner_sock, skb, NETLINK_CB(in_skb).pid, MSG_DONTWAIT);
}

KAPI int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *))
{
	while (skb->len >= (unsigned)NLMSG_HDRLEN) {
		auto *nlh = (struct nlmsghdr *)skb->data;
		if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		int err = 0;
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = cb(skb, nlh);
			if (err == -EINTR)
				goto skip;
		}
		if (err || (nlh->nlmsg_flags & NLM_F_ACK))
			netlink_ack(skb, nlh, err);
	skip:
		u32 msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

KAPI int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 pid, unsigned int group, int report,
		      gfp_t flags)
{
	int err = 0;
	if (group) {
		int exclude_pid = 0;
		if (report) {
			atomic_inc(&skb->users);
			exclude_pid = (int)pid;
		}
		NETLINK_CB(skb).dst_group = group;
		err = netlink_broadcast(sk, skb, (u32)exclude_pid, group, flags);
	}
	if (report) {
		int err2 = netlink_unicast(sk, skb, pid, MSG_DONTWAIT);
		if (!err || err == -ESRCH)
			err = err2 > 0 ? 0 : err2;
	}
	return err;
}

KAPI int netlink_register_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netlink_chain, nb);
}

KAPI int netlink_unregister_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netlink_chain, nb);
}

static const struct proto_ops netlink_ops = {
	.family = PF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = datagram_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

static const struct proto_ops *netlink_ops_table(void) { return &netlink_ops; }

// ---- /proc/net/netlink -------------------------------------------------------------------

struct nl_iter : seq_net_private {
	int unit;
	int bucket;
};

static struct sock *nl_next_in_net(struct nl_iter *it, struct sock *s) __requires_shared(nl_table_lock)
{
	for (;;) {
		s = s ? sk_next(s) : sk_head(&nl_table[it->unit].buckets[it->bucket]);
		while (!s) {
			if ((unsigned)++it->bucket > nl_table[it->unit].mask) {
				it->bucket = 0;
				if (++it->unit == MAX_LINKS)
					return nullptr;
			}
			s = sk_head(&nl_table[it->unit].buckets[it->bucket]);
		}
		if (s->sk_net == it->net)
			return s;
	}
}

static void *nl_seq_start(struct seq_file *seq, loff_t *pos) __acquires_shared(nl_table_lock)
{
	read_lock(&nl_table_lock);
	auto *it = (struct nl_iter *)seq->private_;
	it->unit = 0;
	it->bucket = 0;
	if (!*pos)
		return SEQ_START_TOKEN;
	struct sock *s = nullptr;
	for (loff_t i = 0; i < *pos && (s = nl_next_in_net(it, s)); i++)
		;
	return s;
}

static void *nl_seq_next(struct seq_file *seq, void *v, loff_t *pos) __requires_shared(nl_table_lock)
{
	++*pos;
	return nl_next_in_net((struct nl_iter *)seq->private_, v == SEQ_START_TOKEN ? nullptr : (struct sock *)v);
}

static void nl_seq_stop(struct seq_file *, void *) __releases_shared(nl_table_lock) { read_unlock(&nl_table_lock); }

static int nl_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n");
		return 0;
	}
	struct sock *s = (struct sock *)v;
	struct nl_sock *nlk = nl_sk(s);
	// Kernel addresses are the host administrator's to see.
	bool show = capable(CAP_SYS_ADMIN) && ve_is_super(get_exec_env());
	seq_printf(seq, "%p %-3d %-6d %08x %-8d %-8d %p %d\n", show ? (void *)s : nullptr, s->sk_protocol,
		   (int)nlk->pid, nlk->groups ? (u32)nlk->groups[0] : 0u, atomic_read(&s->sk_rmem_alloc),
		   atomic_read(&s->sk_wmem_alloc), show ? (void *)nlk->cb : nullptr, atomic_read(&s->sk_refcount));
	return 0;
}

static const struct seq_operations nl_seq_ops = {
	.start = nl_seq_start,
	.stop = nl_seq_stop,
	.next = nl_seq_next,
	.show = nl_seq_show,
};

static int nl_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &nl_seq_ops, sizeof(struct nl_iter));
}

static const struct file_operations nl_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nl_seq_open,
	.release = seq_release_net,
};

static int netlink_net_init(struct net *net)
{
	return proc_net_fops_create(net, "netlink", 0, &nl_seq_fops) ? 0 : -ENOMEM;
}

static void netlink_net_exit(struct net *net) { proc_net_remove(net, "netlink"); }

static struct pernet_operations netlink_net_ops = {
	.list = LIST_HEAD_INIT(netlink_net_ops.list),
	.init = netlink_net_init,
	.exit = netlink_net_exit,
};

static const struct net_proto_family netlink_family_ops = {
	.family = PF_NETLINK,
	.create = netlink_create,
	.owner = nullptr,
};

static int __init netlink_proto_init(void)
{
	int err = proto_register(&netlink_proto, 0);
	if (err)
		return err;
	nl_table = (struct nl_unit *)kzalloc(sizeof(*nl_table) * MAX_LINKS, GFP_KERNEL);
	if (!nl_table)
		panic("netlink_init: Cannot allocate nl_table\n");
	// A table of at most L pages, L from the machine's memory.
	unsigned long limit = num_physpages >= 131072 ? num_physpages >> 9 : num_physpages >> 11;
	unsigned int max_shift = limit ? (unsigned)__fls(limit) + 10 : 9;
	for (int i = 0; i < MAX_LINKS; i++) {
		struct nl_unit *u = &nl_table[i];
		u->buckets = nl_hash_alloc(bucket_bytes(1));
		if (!u->buckets)
			panic("netlink_init: Cannot allocate nl_table\n");
		u->max_shift = max_shift;
		u->rehash_time = jiffies;
		u->seed = get_random_int();
	}
	err = sock_register(&netlink_family_ops);
	if (!err)
		err = register_pernet_subsys(&netlink_net_ops);
	if (!err)
		rtnetlink_init();
	return err;
}
// After the socket layer, which starts at the same level.
postcore_initcall(netlink_proto_init);
