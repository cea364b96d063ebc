// The congestion-control registry and the built-in Reno algorithm. The
// list is changed under tcp_cong_list_lock; its head is the default that a
// connection takes when it becomes established.
#include <net/tcp.h>
#include <kavix/list.h>
#include <kavix/rculist.h>
#include <kavix/netdevice.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/module.h>
#include <kavix/sprintf.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/bug.h>
#include <kavix/init.h>

static DEFINE_SPINLOCK(tcp_cong_list_lock);
static LIST_HEAD(tcp_cong_list);

extern "C" struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
	for (auto *e : list_range<struct tcp_congestion_ops, &tcp_congestion_ops::list>(&tcp_cong_list))
		if (!strcmp(e->name, name))
			return e;
	return nullptr;
}

extern "C" int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	if (!ca->ssthresh || !ca->cong_avoid) {
		printk(KERN_ERR "TCP %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	SpinGuard guard(&tcp_cong_list_lock);
	if (tcp_ca_find(ca->name)) {
		printk(KERN_NOTICE "TCP %s already registered\n", ca->name);
		return -EEXIST;
	}
	list_add_tail_rcu(&ca->list, &tcp_cong_list);
	printk(KERN_INFO "TCP %s registered\n", ca->name);
	return 0;
}

extern "C" void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
	SpinGuard guard(&tcp_cong_list_lock);
	list_del_rcu(&ca->list);
}

extern "C" void tcp_init_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->cong_ops == &tcp_init_congestion_ops) {
		for (auto *e : list_range<struct tcp_congestion_ops, &tcp_congestion_ops::list>(&tcp_cong_list)) {
			if (try_module_get(e->owner)) {
				icsk->cong_ops = e;
				break;
			}
		}
	}
	if (icsk->cong_ops->init)
		icsk->cong_ops->init(sk);
}

extern "C" void tcp_cleanup_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->cong_ops->release)
		icsk->cong_ops->release(sk);
	module_put(icsk->cong_ops->owner);
}

// Looks the name up, asking the module loader for "tcp_NAME" when the
// caller may load modules and it is missing. The name comes from a socket
// option or a sysctl write: only a plain module name goes to the loader.
// The loader may sleep, so no list lock is held around it.
static struct tcp_congestion_ops *tcp_ca_find_autoload(const char *name)
{
	struct tcp_congestion_ops *ca = tcp_ca_find(name);
	if (!ca && capable(CAP_SYS_MODULE) && net_module_name_ok(name)) {
		if (request_module("tcp_%s", name) >= 0)
			ca = tcp_ca_find(name);
	}
	return ca;
}

extern "C" int tcp_set_congestion_control(struct sock *sk, const char *name)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!strcmp(icsk->cong_ops->name, name))
		return 0;
	struct tcp_congestion_ops *ca = tcp_ca_find_autoload(name);
	if (!ca)
		return -ENOENT;
	if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	if (!try_module_get(ca->owner))
		return -EBUSY;
	tcp_cleanup_congestion_control(sk);
	icsk->cong_ops = ca;
	if (sk->sk_state != TCP_CLOSE && ca->init)
		ca->init(sk);
	return 0;
}

extern "C" int tcp_set_default_congestion_control(const char *name)
{
	struct tcp_congestion_ops *ca = tcp_ca_find_autoload(name);
	if (!ca)
		return -ENOENT;
	SpinGuard guard(&tcp_cong_list_lock);
	ca->flags |= TCP_CONG_NON_RESTRICTED;
	list_move(&ca->list, &tcp_cong_list);
	return 0;
}

extern "C" void tcp_get_default_congestion_control(char *name)
{
	BUG_ON(list_empty(&tcp_cong_list));
	const struct tcp_congestion_ops *ca = list_entry(tcp_cong_list.next, struct tcp_congestion_ops, list);
	strlcpy(name, ca->name, TCP_CA_NAME_MAX);
}

static void tcp_list_names(char *buf, size_t maxlen, bool allowed_only)
{
	size_t offs = 0;
	*buf = '\0';
	for (auto *e : list_range<struct tcp_congestion_ops, &tcp_congestion_ops::list>(&tcp_cong_list)) {
		if (allowed_only && !(e->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		if (offs >= maxlen)
			break;
		offs += snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", e->name);
	}
}

extern "C" void tcp_get_available_congestion_control(char *buf, size_t maxlen)
{
	tcp_list_names(buf, maxlen, false);
}

extern "C" void tcp_get_allowed_congestion_control(char *buf, size_t maxlen) { tcp_list_names(buf, maxlen, true); }

extern "C" int tcp_set_allowed_congestion_control(char *val)
{
	char *saved = kstrdup(val, GFP_USER);
	if (!saved)
		return -ENOMEM;
	int ret = 0;
	{
		SpinGuard guard(&tcp_cong_list_lock);
		char *clone = saved, *name;
		while ((name = strsep(&clone, " ")) && *name) {
			if (!tcp_ca_find(name)) {
				ret = -ENOENT;
				break;
			}
		}
		if (!ret) {
			for (auto *e : list_range<struct tcp_congestion_ops, &tcp_congestion_ops::list>(&tcp_cong_list))
				e->flags &= ~TCP_CONG_NON_RESTRICTED;
			strcpy(saved, val);
			clone = saved;
			while ((name = strsep(&clone, " ")) && *name) {
				struct tcp_congestion_ops *ca = tcp_ca_find(name);
				WARN_ON(!ca);
				if (ca)
					ca->flags |= TCP_CONG_NON_RESTRICTED;
			}
		}
	}
	kfree(saved);
	return ret;
}

extern "C" void tcp_slow_start(struct tcp_sock *tp)
{
	if (sysctl_tcp_abc && tp->abc_bytes < tp->mss_cache)
		return;
	u32 cnt;
	if (sysctl_tcp_max_ssthresh > 0 && tp->cwnd > (u32)sysctl_tcp_max_ssthresh)
		cnt = (u32)sysctl_tcp_max_ssthresh >> 1;
	else
		cnt = tp->cwnd;
	if (sysctl_tcp_abc > 1 && tp->abc_bytes >= 2 * tp->mss_cache)
		cnt <<= 1;
	tp->abc_bytes = 0;
	tp->cwnd_frac += cnt;
	while (tp->cwnd_frac >= tp->cwnd) {
		tp->cwnd_frac -= tp->cwnd;
		if (tp->cwnd < tp->cwnd_ceiling)
			tp->cwnd++;
	}
}

// Whether the window, not the application, limits sending. Without
// hardware segmentation only a full window counts.
extern "C" bool tcp_is_cwnd_limited(const struct sock *sk, u32 in_flight)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (in_flight >= tp->cwnd)
		return true;
	if (!sk->sk_gso_type || !(sk->sk_route_caps & NETIF_F_TSO))
		return false;
	u32 left = tp->cwnd - in_flight;
	if (sysctl_tcp_tso_win_divisor)
		return left * (u32)sysctl_tcp_tso_win_divisor < tp->cwnd;
	return left <= tp->reorder_degree;
}

extern "C" void tcp_reno_cong_avoid(struct sock *sk, u32, u32 in_flight, int)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->cwnd <= tp->ssthresh) {
		tcp_slow_start(tp);
	} else if (sysctl_tcp_abc) {
		if (tp->abc_bytes >= tp->cwnd * tp->mss_cache) {
			tp->abc_bytes -= tp->cwnd * tp->mss_cache;
			if (tp->cwnd < tp->cwnd_ceiling)
				tp->cwnd++;
		}
	} else if (tp->cwnd_frac >= tp->cwnd) {
		if (tp->cwnd < tp->cwnd_ceiling)
			tp->cwnd++;
		tp->cwnd_frac = 0;
	} else {
		tp->cwnd_frac++;
	}
}

extern "C" u32 tcp_reno_ssthresh(struct sock *sk)
{
	u32 half = tcp_sk(sk)->cwnd >> 1;
	return half > 2 ? half : 2;
}

extern "C" u32 tcp_reno_min_cwnd(const struct sock *sk) { return tcp_sk(sk)->ssthresh / 2; }

struct tcp_congestion_ops tcp_reno = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.ssthresh = tcp_reno_ssthresh,
	.min_cwnd = tcp_reno_min_cwnd,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "reno",
};

struct tcp_congestion_ops tcp_init_congestion_ops = {
	.ssthresh = tcp_reno_ssthresh,
	.min_cwnd = tcp_reno_min_cwnd,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "",
};

// TCP start-up: Reno is always there, so the list is never empty.
extern "C" void tcp_congestion_init(void) { (void)tcp_register_congestion_control(&tcp_reno); }

// Once every built-in algorithm has registered, the configured one leads.
static int tcp_congestion_default(void)
{
	if (tcp_set_default_congestion_control("cubic"))
		printk(KERN_ERR "TCP: no cubic congestion control\n");
	return 0;
}
late_initcall(tcp_congestion_default);
