// Socket and buffer accounting: a socket's charge to its creator's
// beancounter, the send reservation it draws its buffers from, the TCP
// receive pool, the buffer charges and the wait lists of sockets refused
// send space above the barrier. Every change of a socket's reserves,
// above-barrier total and wait link is made under the lock of its top
// beancounter (also taken from softirq context) and then forced onto the
// levels below the top.
#include <kavix/beancounter.h>
#include <kavix/skbuff.h>
#include <kavix/net.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/bitops.h>
#include <net/sock.h>

namespace {

constexpr int AF_INET_FAMILY = 2, AF_INET6_FAMILY = 10, AF_NETLINK_FAMILY = 16;
constexpr int STREAM = 1;
// A new TCP socket's reservations, and when a top beancounter lets a
// socket keep what it gives back: a barrier of 1 MB or more, used below
// an eighth.
constexpr unsigned long TCP_SEND_RESERVE = 8944, TCP_RECV_POOL = 16384;
constexpr unsigned long GENEROUS_BARRIER = 1048576;
constexpr unsigned long TCP_PAGE = 4096, TCP_MIN_PAGE_RESERVE = 1792;

struct sock_beancounter *sock_bc(struct sock *sk) { return &sk->sk_ub_charge; }

bool is_tcp(int family, int type) { return (family == AF_INET_FAMILY || family == AF_INET6_FAMILY) && type == STREAM; }
bool sock_is_tcp(const struct sock *sk) { return is_tcp(sk->sk_family, sk->sk_type); }
bool is_netlink(const struct sock *sk) { return sk->sk_family == AF_NETLINK_FAMILY; }

bool generous(unsigned long held, unsigned long barrier) { return held <= barrier / 8 && barrier >= GENEROUS_BARRIER; }
bool generous(const struct ub_resource &r) { return generous(r.held, r.barrier); }

void lower_over_barrier(struct sock *sk, unsigned long by)
{
	if (is_netlink(sk))
		return;
	struct sock_beancounter *skbc = sock_bc(sk);
	skbc->over_barrier -= min(skbc->over_barrier, by);
}

// The socket block's way back to its socket.
struct sock *sock_of(struct sock_beancounter *skbc)
{
	return (struct sock *)((char *)skbc - ((char *)&((struct sock *)4096)->sk_ub_charge - (char *)4096));
}

// Only sub-beancounters sit below a top: a beancounter without a parent
// (all but a container's own subdivisions) has nothing to force.
void charge_below_top(struct user_beancounter *ub, int resource, unsigned long val)
{
	if (unlikely(ub->parent))
		__charge_beancounter_notop(ub, resource, val);
}

void uncharge_below_top(struct user_beancounter *ub, int resource, unsigned long val)
{
	if (unlikely(ub->parent))
		__uncharge_beancounter_notop(ub, resource, val);
}

// A barrier charge along the chain; a beancounter without a parent is
// charged under its own lock here, as the chain would.
[[nodiscard]] __always_inline int charge_chain(struct user_beancounter *ub, int resource, unsigned long val)
{
	if (unlikely(ub->parent) || unlikely((long)val < 0))
		return charge_beancounter(ub, resource, val, UB_BARRIER);
	SpinIrqSaveGuard guard(&ub->lock);
	return ub_charge_locked(ub, resource, val);
}

__always_inline void uncharge_chain(struct user_beancounter *ub, int resource, unsigned long val)
{
	if (unlikely(ub->parent)) {
		uncharge_beancounter(ub, resource, val);
		return;
	}
	SpinIrqSaveGuard guard(&ub->lock);
	ub_uncharge_locked(ub, resource, val);
}

// The charge of one buffer, its fragment list aside: t is at least 236,
// so the power of two is never under the floor of 64.
__always_inline unsigned long charge_fullsize_one(const struct sk_buff *skb)
{
	unsigned long data = (unsigned long)(skb->end - skb->head);
	unsigned long t = ((data + 363) & ~127UL) + 236;
	return (2UL << __fls(t - 1)) + 188 + TCP_PAGE * skb_shinfo(skb)->nr_frags;
}

__always_inline unsigned long charge_fullsize(struct sk_buff *skb)
{
	unsigned long size = charge_fullsize_one(skb);
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; unlikely(frag); frag = frag->next)
		size += skb_charge_fullsize(frag);
	return size;
}

__always_inline void set_charge(struct sk_buff *skb, struct sock *sk, struct user_beancounter *ub, unsigned long size,
				int resource)
{
	skb->charge_ub = ub;
	skb->charge_size = (u32)size;
	skb->charge_resource = (u32)resource;
	if (!skb->owner_sock)
		skb->owner_sock = sk;
}

struct list_head *wait_list(struct user_beancounter *top, int resource)
{
	switch (resource) {
	case UB_TCPSNDBUF:
		return &top->tcp_wait_list;
	case UB_OTHERSOCKBUF:
		return &top->other_wait_list;
	default:
		BUG();
	}
}

// Makes the socket's send reservation at least size, top locked: above
// the barrier a socket may take only its share of the room up to the
// limit, and netlink none.
[[nodiscard]] noinline int makewreserv_slow(struct sock *sk, struct user_beancounter *top, int resource,
					    unsigned long size)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	unsigned long added = size - skbc->send_reserve;
	struct ub_resource *r = &top->parms[resource];
	r->held += added;
	bool raised = false, refused = false;
	if (r->held > r->barrier) {
		if (is_netlink(sk)) {
			refused = true;
		} else {
			skbc->over_barrier += added;
			raised = true;
			unsigned long socks =
				top->parms[resource == UB_TCPSNDBUF ? UB_NUMTCPSOCK : UB_NUMOTHERSOCK].limit;
			// 64 bits: a socket limit of "none" times a few kilobytes
			// would wrap.
			refused = (u64)skbc->over_barrier * socks + r->barrier > r->limit;
		}
	}
	if (!refused && r->held > r->limit)
		refused = true;
	if (!refused) {
		ub_set_held(r, r->held);
		skbc->send_reserve = size;
		return 0;
	}
	if (raised)
		skbc->over_barrier -= added;
	r->failcnt++;
	r->held -= added;
	if (struct socket *sock = sk->sk_socket) {
		set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
		set_bit(SOCK_NOSPACE, &sock->flags);
	}
	return -ENOMEM;
}

// A reservation that suffices, or whose growth keeps held within the
// barrier and the limit, asks for neither the share nor netlink's rule.
[[nodiscard]] __always_inline int makewreserv_locked(struct sock *sk, struct user_beancounter *top, int resource,
						     unsigned long size)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	if (skbc->send_reserve >= size)
		return 0;
	struct ub_resource *r = &top->parms[resource];
	unsigned long held = r->held + (size - skbc->send_reserve);
	if (unlikely(held > r->barrier || held > r->limit))
		return makewreserv_slow(sk, top, resource, size);
	ub_set_held(r, held);
	skbc->send_reserve = size;
	return 0;
}

// The sockets waiting for the resource, top locked (interrupts off): each
// whose reservation can now be made leaves the list and hears of it
// through its write-space callback, which runs with the top's lock
// released and a socket reference held; the first that still cannot
// stops the walk.
noinline void snd_wakeup_walk(struct user_beancounter *top, int resource) __requires(top->lock)
{
	struct list_head *head = wait_list(top, resource);
	while (!list_empty(head)) {
		struct sock_beancounter *skbc = list_first_entry(head, struct sock_beancounter, wait_link);
		struct sock *sk = sock_of(skbc);
		if (!sk->sk_socket) {
			list_del_init(&skbc->wait_link);
			continue;
		}
		unsigned long before = skbc->send_reserve;
		if (makewreserv_locked(sk, top, resource, skbc->wait_size))
			break;
		unsigned long growth = skbc->send_reserve - before;
		list_del_init(&skbc->wait_link);
		sock_hold(sk);
		read_lock(&sk->sk_callback_lock);
		spin_unlock(&top->lock);
		sk->sk_write_space(sk);
		read_unlock(&sk->sk_callback_lock);
		if (skbc->bc != top && growth)
			__charge_beancounter_notop(skbc->bc, resource, growth);
		sock_put(sk);
		spin_lock(&top->lock);
	}
}

// Nearly always nobody waits.
__always_inline void snd_wakeup(struct user_beancounter *top, int resource) __requires(top->lock)
{
	if (unlikely(!list_empty(wait_list(top, resource))))
		snd_wakeup_walk(top, resource);
}

// The reservation of at least size, forced below the top when it grew.
// Inline, so that a caller naming its resource indexes it as a constant.
[[nodiscard]] __always_inline int make_wreserv(struct sock *sk, int resource, unsigned long size, bool take)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	struct user_beancounter *top = top_beancounter(skbc->bc);
	int err;
	unsigned long growth;
	{
		SpinIrqSaveGuard guard(&top->lock);
		unsigned long before = skbc->send_reserve;
		err = makewreserv_locked(sk, top, resource, size);
		growth = skbc->send_reserve - before;
		if (take) {
			err = skbc->send_reserve >= size ? 0 : -ENOMEM;
			if (!err)
				skbc->send_reserve -= size;
		}
	}
	if (growth)
		charge_below_top(skbc->bc, resource, growth);
	return err;
}

// Gives size back to the reservation; what exceeds keep goes back to the
// beancounter and wakes the resource's waiters, unless may_keep and the
// beancounter is generous: then the reservation keeps it all. One lock
// hold decides and returns.
void ret_wreserv(struct sock *sk, int resource, unsigned long size, unsigned long keep, bool may_keep)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	struct user_beancounter *top = top_beancounter(skbc->bc);
	unsigned long excess = 0;
	{
		SpinIrqSaveGuard guard(&top->lock);
		if (may_keep && generous(top->parms[resource])) {
			skbc->send_reserve += size;
			return;
		}
		skbc->send_reserve += size;
		if (skbc->send_reserve > keep) {
			excess = skbc->send_reserve - keep;
			lower_over_barrier(sk, excess);
			skbc->send_reserve = keep;
			ub_uncharge_locked(top, resource, excess);
			snd_wakeup(top, resource);
		}
	}
	if (excess)
		uncharge_below_top(skbc->bc, resource, excess);
}

void tcprcvbuf_uncharge(struct sock *sk, struct user_beancounter *ub, unsigned long size)
{
	struct user_beancounter *top = top_beancounter(ub);
	{
		SpinIrqSaveGuard guard(&top->lock);
		struct ub_resource *r = &top->parms[UB_TCPRCVBUF];
		if (generous(*r)) {
			sock_bc(sk)->recv_pool += size;
			return;
		}
		if (r->held < size) {
			printk(KERN_ERR "Uncharging %d for tcprcvbuf of %p with %lu\n", (int)size, top, r->held);
			size = r->held;
		}
		r->held -= size;
		if (r->held <= r->barrier - r->barrier / 4)
			top->rmem_pressure = UB_RMEM_EXPAND;
		else if (r->held <= r->barrier)
			top->rmem_pressure = UB_RMEM_KEEP;
	}
	uncharge_below_top(ub, UB_TCPRCVBUF, size);
}

__always_inline void othersockbuf_uncharge(struct sock *sk, struct user_beancounter *ub, unsigned long size)
{
	struct user_beancounter *top = top_beancounter(ub);
	{
		SpinIrqSaveGuard guard(&top->lock);
		ub_uncharge_locked(top, UB_OTHERSOCKBUF, size);
		if (sk)
			lower_over_barrier(sk, size);
		snd_wakeup(top, UB_OTHERSOCKBUF);
	}
	uncharge_below_top(ub, UB_OTHERSOCKBUF, size);
}

} // namespace

KAPI unsigned long skb_charge_fullsize(struct sk_buff *skb) { return charge_fullsize(skb); }

// ---- sockets -------------------------------------------------------------------------------

KAPI int ub_sock_charge(struct sock *sk, int family, int type)
{
	struct user_beancounter *ub = get_exec_ub();
	if (!ub)
		return 0;
	struct sock_beancounter *skbc = sock_bc(sk);
	*skbc = {};
	INIT_LIST_HEAD(&skbc->wait_link);
	bool tcp = is_tcp(family, type);
	int resource = tcp ? UB_NUMTCPSOCK : UB_NUMOTHERSOCK;
	struct user_beancounter *top = top_beancounter(ub);
	{
		SpinIrqSaveGuard guard(&top->lock);
		if (ub_charge_locked(top, resource, 1))
			return -ENOMEM;
		if (tcp) {
			// Taken ahead only while the beancounter has room to spare:
			// these move held alone, not maxheld.
			auto ahead = [&](int res, unsigned long amount, unsigned long *slot) {
				struct ub_resource *r = &top->parms[res];
				unsigned long held = r->held + amount;
				if (generous(held, r->barrier)) {
					r->held = held;
					*slot = amount;
				}
			};
			ahead(UB_TCPSNDBUF, TCP_SEND_RESERVE, &skbc->send_reserve);
			ahead(UB_TCPRCVBUF, TCP_RECV_POOL, &skbc->recv_pool);
			top->rmem_thres = top->parms[UB_TCPRCVBUF].barrier / (top->parms[UB_NUMTCPSOCK].held + 1);
		}
	}
	if (unlikely(ub->parent)) {
		__charge_beancounter_notop(ub, resource, 1);
		if (skbc->send_reserve)
			__charge_beancounter_notop(ub, UB_TCPSNDBUF, skbc->send_reserve);
		if (skbc->recv_pool)
			__charge_beancounter_notop(ub, UB_TCPRCVBUF, skbc->recv_pool);
	}
	skbc->bc = get_beancounter(ub);
	return 0;
}

// Netlink, unix and packet sockets: never TCP.
KAPI int ub_other_sock_charge(struct sock *sk) { return ub_sock_charge(sk, sk->sk_family, sk->sk_type); }

KAPI void ub_sock_uncharge(struct sock *sk)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	struct user_beancounter *ub = skbc->bc;
	if (!ub)
		return;
	bool tcp = sock_is_tcp(sk);
	int send_res = tcp ? UB_TCPSNDBUF : UB_OTHERSOCKBUF, recv_res = tcp ? UB_TCPRCVBUF : UB_DGRAMRCVBUF;
	int sock_res = tcp ? UB_NUMTCPSOCK : UB_NUMOTHERSOCK;
	unsigned long send = skbc->send_reserve, recv = skbc->recv_pool;
	struct user_beancounter *top = top_beancounter(ub);
	{
		SpinIrqSaveGuard guard(&top->lock);
		if (!list_empty(&skbc->wait_link))
			list_del_init(&skbc->wait_link);
		ub_uncharge_locked(top, send_res, send);
		if (recv)
			ub_uncharge_locked(top, recv_res, recv);
		ub_uncharge_locked(top, sock_res, 1);
		lower_over_barrier(sk, send);
		if (skbc->over_barrier)
			printk(KERN_WARNING "ub_sock_uncharge: wch=%lu for ub %p (%d).\n", skbc->over_barrier, ub,
			       (int)ub->id);
		skbc->send_reserve = skbc->recv_pool = 0;
	}
	if (unlikely(ub->parent)) {
		if (send)
			__uncharge_beancounter_notop(ub, send_res, send);
		if (recv)
			__uncharge_beancounter_notop(ub, recv_res, recv);
		__uncharge_beancounter_notop(ub, sock_res, 1);
	}
	skbc->bc = nullptr;
	put_beancounter(ub);
}

// ---- send reservations ---------------------------------------------------------------------

KAPI int ub_sock_make_wreserv(struct sock *sk, int resource, unsigned long size)
{
	if (!sock_bc(sk)->bc)
		return 0;
	return make_wreserv(sk, resource, size, false);
}

KAPI int ub_sock_get_wreserv(struct sock *sk, int resource, unsigned long size)
{
	if (!sock_bc(sk)->bc)
		return 0;
	return make_wreserv(sk, resource, size, true);
}

KAPI int ub_sock_getwres_other(struct sock *sk, unsigned long size)
{
	if (!sock_bc(sk)->bc)
		return 0;
	return make_wreserv(sk, UB_OTHERSOCKBUF, size, true);
}

KAPI void ub_sock_ret_wreserv(struct sock *sk, int resource, unsigned long size, unsigned long keep)
{
	if (sock_bc(sk)->bc)
		ret_wreserv(sk, resource, size, keep, true);
}

KAPI void ub_sock_retwres_other(struct sock *sk, unsigned long size, unsigned long keep)
{
	if (sock_bc(sk)->bc)
		ret_wreserv(sk, UB_OTHERSOCKBUF, size, keep, false);
}

// ---- waiting for send space ----------------------------------------------------------------

KAPI int ub_sock_snd_queue_add(struct sock *sk, int resource, unsigned long size)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	if (!skbc->bc)
		return 0;
	struct user_beancounter *top = top_beancounter(skbc->bc);
	unsigned long growth;
	{
		SpinIrqSaveGuard guard(&top->lock);
		struct list_head *head = wait_list(top, resource);
		unsigned long before = skbc->send_reserve;
		if (makewreserv_locked(sk, top, resource, size)) {
			skbc->wait_size = size;
			if (list_empty(&skbc->wait_link))
				list_add_tail(&skbc->wait_link, head);
			return -ENOMEM;
		}
		growth = skbc->send_reserve - before;
		// The caller's sleep, already set up, returns at once.
		__set_current_state(TASK_RUNNING);
	}
	if (growth)
		charge_below_top(skbc->bc, resource, growth);
	return 0;
}

KAPI void ub_sock_sndqueuedel(struct sock *sk)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	if (!skbc->bc)
		return;
	struct user_beancounter *top = top_beancounter(skbc->bc);
	SpinIrqSaveGuard guard(&top->lock);
	if (!list_empty(&skbc->wait_link))
		list_del_init(&skbc->wait_link);
}

KAPI long ub_sock_wait_for_space(struct sock *sk, long timeout, unsigned long size)
{
	DEFINE_WAIT(wait);
	for (;;) {
		if (signal_pending(current) || !timeout)
			break;
		prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
		if (!ub_sock_make_wreserv(sk, UB_OTHERSOCKBUF, size))
			break;
		if ((sk->sk_shutdown_bits & SEND_SHUTDOWN) || sk->sk_err)
			break;
		if (!ub_sock_snd_queue_add(sk, UB_OTHERSOCKBUF, size))
			break;
		timeout = schedule_timeout(timeout);
	}
	finish_wait(sk->sk_sleep_queue, &wait);
	return timeout;
}

// ---- buffers -------------------------------------------------------------------------------

KAPI void ub_skb_set_charge(struct sk_buff *skb, struct sock *sk, unsigned long size, int resource)
{
	if (struct user_beancounter *ub = sock_bc(sk)->bc)
		set_charge(skb, sk, ub, size, resource);
}

KAPI int ub_sockrcvbuf_charge(struct sock *sk, struct sk_buff *skb)
{
	struct user_beancounter *ub = sock_bc(sk)->bc;
	if (!ub)
		return 0;
	unsigned long size = charge_fullsize(skb);
	if (charge_chain(ub, UB_DGRAMRCVBUF, size))
		return -ENOMEM;
	set_charge(skb, sk, ub, size, UB_DGRAMRCVBUF);
	return 0;
}

KAPI int ub_nlrcvbuf_charge(struct sk_buff *skb, struct sock *sk) { return ub_sockrcvbuf_charge(sk, skb); }

KAPI void ub_skb_uncharge(struct sk_buff *skb)
{
	struct user_beancounter *ub = skb->charge_ub;
	if (!ub)
		return;
	struct sock *sk = skb->owner_sock;
	unsigned long size = skb->charge_size;
	unsigned int resource = skb->charge_resource;
	skb->charge_ub = nullptr;
	skb->charge_size = 0;
	skb->charge_resource = 0;
	switch (resource) {
	case UB_TCPSNDBUF:
		if (sock_bc(sk)->bc)
			ret_wreserv(sk, UB_TCPSNDBUF, size, sock_bc(sk)->send_reserve, true);
		break;
	case UB_TCPRCVBUF:
		tcprcvbuf_uncharge(sk, ub, size);
		break;
	case UB_OTHERSOCKBUF:
		othersockbuf_uncharge(sk, ub, size);
		break;
	case UB_DGRAMRCVBUF:
		uncharge_chain(ub, UB_DGRAMRCVBUF, size);
		break;
	default:
		break;
	}
}

// ---- TCP -----------------------------------------------------------------------------------

KAPI int ub_sock_tcp_chargerecv(struct sock *sk, struct sk_buff *skb, int mode)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	struct user_beancounter *ub = skbc->bc;
	if (!ub)
		return 0;
	unsigned long size = charge_fullsize(skb);
	struct user_beancounter *top = top_beancounter(ub);
	{
		SpinIrqSaveGuard guard(&top->lock);
		if (skbc->recv_pool >= size) {
			skbc->recv_pool -= size;
			set_charge(skb, sk, ub, size, UB_TCPRCVBUF);
			return 0;
		}
		struct ub_resource *r = &top->parms[UB_TCPRCVBUF];
		r->held += size;
		bool refused = false;
		if (r->held > r->barrier && mode != UB_RECV_FORCE) {
			top->rmem_pressure = UB_RMEM_SHRINK;
			// Room for one buffer of the largest segment for every
			// other socket is kept back from a socket that has data.
			u64 reserved = (u64)top->maxadvmss * top->parms[UB_NUMTCPSOCK].limit;
			refused = mode == UB_RECV_HARD || r->held > r->limit ||
				  (r->held + reserved > r->limit && atomic_read(&sk->sk_rmem_alloc));
		}
		if (refused) {
			r->held -= size;
			r->failcnt++;
		}
		ub_set_held(r, r->held);
		if (refused)
			return -ENOMEM;
	}
	charge_below_top(ub, UB_TCPRCVBUF, size);
	set_charge(skb, sk, ub, size, UB_TCPRCVBUF);
	return 0;
}

// Unlocked reads: the state only steers windows.
KAPI int ub_tcp_rmem_state(struct sock *sk)
{
	struct user_beancounter *ub = sock_bc(sk)->bc;
	return ub ? top_beancounter(ub)->rmem_pressure : UB_RMEM_EXPAND;
}

KAPI bool ub_tcp_rmem_allows_expand(struct sock *sk)
{
	struct user_beancounter *ub = sock_bc(sk)->bc;
	if (!ub)
		return true;
	struct user_beancounter *top = top_beancounter(ub);
	return top->rmem_pressure == UB_RMEM_EXPAND ||
	       (top->rmem_pressure == UB_RMEM_KEEP && (unsigned long)sk->sk_recv_limit <= top->rmem_thres);
}

KAPI int ub_sock_tcp_chargesend(struct sock *sk, struct sk_buff *skb, enum ub_severity strict)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	struct user_beancounter *ub = skbc->bc;
	if (!ub)
		return 0;
	unsigned long size = charge_fullsize(skb);
	struct user_beancounter *top = top_beancounter(ub);
	{
		SpinIrqSaveGuard guard(&top->lock);
		if (skbc->send_reserve >= size) {
			skbc->send_reserve -= size;
			set_charge(skb, sk, ub, size, UB_TCPSNDBUF);
			return 0;
		}
		if (__charge_beancounter_locked(top, UB_TCPSNDBUF, size, strict))
			return -ENOMEM;
		if (top->parms[UB_TCPSNDBUF].held > top->parms[UB_TCPSNDBUF].barrier)
			skbc->over_barrier += size;
	}
	charge_below_top(ub, UB_TCPSNDBUF, size);
	set_charge(skb, sk, ub, size, UB_TCPSNDBUF);
	return 0;
}

KAPI void ub_sock_tcp_unchargesend(struct sock *sk, unsigned long size)
{
	ub_sock_ret_wreserv(sk, UB_TCPSNDBUF, size, sock_bc(sk)->send_reserve);
}

// A whole page of the send buffer: from the reservation, else enlarged by
// at least 1792 bytes and the rest forced.
KAPI int ub_sock_tcp_chargepage(struct sock *sk)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	struct user_beancounter *ub = skbc->bc;
	if (!ub)
		return 0;
	struct user_beancounter *top = top_beancounter(ub);
	unsigned long growth, missing = 0;
	int err = 0;
	{
		SpinIrqSaveGuard guard(&top->lock);
		unsigned long before = skbc->send_reserve;
		(void)makewreserv_locked(sk, top, UB_TCPSNDBUF, TCP_PAGE);
		if (skbc->send_reserve < TCP_PAGE)
			err = makewreserv_locked(sk, top, UB_TCPSNDBUF, TCP_MIN_PAGE_RESERVE);
		growth = skbc->send_reserve - before;
		if (!err) {
			missing = TCP_PAGE - min(skbc->send_reserve, TCP_PAGE);
			if (!missing)
				skbc->send_reserve -= TCP_PAGE;
		}
	}
	if (growth)
		charge_below_top(ub, UB_TCPSNDBUF, growth);
	if (err || !missing)
		return err;
	(void)charge_beancounter(ub, UB_TCPSNDBUF, missing, UB_FORCE);
	SpinIrqSaveGuard guard(&top->lock);
	skbc->send_reserve = skbc->send_reserve + missing - TCP_PAGE;
	return 0;
}

KAPI void ub_sock_tcp_detachpage(struct sock *sk)
{
	struct sock_beancounter *skbc = sock_bc(sk);
	if (!skbc->bc)
		return;
	if (skb_queue_empty(&sk->sk_write_queue)) {
		ub_sock_ret_wreserv(sk, UB_TCPSNDBUF, TCP_PAGE, skbc->send_reserve);
		return;
	}
	struct user_beancounter *top = top_beancounter(skbc->bc);
	SpinIrqSaveGuard guard(&top->lock);
	struct sk_buff *last = skb_peek_tail(&sk->sk_write_queue);
	last->charge_size += TCP_PAGE;
}

KAPI int __ub_too_many_orphans(struct sock *sk, int count)
{
	struct user_beancounter *ub = sock_bc(sk)->bc;
	if (!ub)
		return 0;
	return (unsigned long)count >= top_beancounter(ub)->parms[UB_NUMTCPSOCK].barrier / 4;
}
