// Time-wait sockets from their protocol's cache, their exchange with the
// full socket in the connection tables, and the death row that ends them:
// a calendar of short slots its own timer walks, a wheel of long slots
// the hangman turns, and a work item for what one turn may not kill.
// row_lock guards the row's lists and counts, never a socket's kill.
#include <net/inet_timewait_sock.h>
#include <net/inet_hashtables.h>
#include <net/tcp_conn.h>
#include <net/sock.h>
#include <net/ip.h>
#include <kavix/beancounter.h>
#include <kavix/module.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/jiffies.h>

namespace {

constexpr unsigned CAL_SLOTS = INET_TWDR_RECYCLE_SLOTS, WHEEL_SLOTS = INET_TWDR_TWKILL_SLOTS;
constexpr unsigned long CAL_TICK = 1UL << INET_TWDR_RECYCLE_TICK;

// The record extends sock_common without virtual bases, so its members
// sit at fixed offsets the compilers give (the language calls that
// conditionally supported).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct tcp_timewait_sock *death_entry(struct hlist_node *n)
{
	return hlist_entry(n, struct tcp_timewait_sock, tw_death_node);
}
#pragma GCC diagnostic pop

void tw_count_add(struct inet_timewait_death_row *twdr, struct tcp_timewait_sock *tw, int n)
	__requires(twdr->row_lock)
{
	if (twdr->ub_counting && tw->tw_ub)
		tw->tw_ub->tw_count += n;
}

// Off its slot; the row's reference and count are the caller's to settle.
void unlink_dead(struct inet_timewait_death_row *twdr, struct tcp_timewait_sock *tw) __requires(twdr->row_lock)
{
	hlist_del_init(&tw->tw_death_node);
	tw_count_add(twdr, tw, -1);
}

// Every socket of the list killed (past the quota, when one is given),
// the lock dropped around each kill; each counted in its own
// namespace's statistics, which it holds until its last reference.
int purge_list(struct inet_timewait_death_row *twdr, struct hlist_head *list, int quota, enum linux_mib counter)
	__requires(twdr->row_lock)
{
	int killed = 0;
	while (!hlist_empty(list)) {
		struct tcp_timewait_sock *tw = death_entry(list->first);
		unlink_dead(twdr, tw);
		spin_unlock(&twdr->row_lock);
		__inet_twsk_kill(tw, twdr->hashinfo);
		linux_mib_count(tw->sk_net, counter);
		tcp_tw_put(tw); // the row's
		killed++;
		spin_lock(&twdr->row_lock);
		if (quota && killed > quota)
			break;
	}
	return killed;
}

} // namespace

KAPI struct tcp_timewait_sock *inet_twsk_alloc(struct sock *sk, int state)
{
	const struct timewait_sock_ops *ops = sk->sk_prot->twsk_prot;
	struct user_beancounter *ub = sk->sk_ub_charge.bc;
	// Its memory is the socket owner's, wherever the close runs.
	struct user_beancounter *saved = ub ? set_exec_ub(ub) : nullptr;
	auto *tw = static_cast<struct tcp_timewait_sock *>(kmem_cache_alloc(ops->twsk_slab, GFP_ATOMIC));
	if (ub)
		set_exec_ub(saved);
	if (!tw)
		return nullptr;
	if (!try_module_get(sk->sk_prot->owner)) {
		kmem_cache_free(ops->twsk_slab, tw);
		return nullptr;
	}
	memset(static_cast<void *>(tw), 0, ops->twsk_obj_size);
	const struct inet_sock *inet = inet_sk(sk);
	tw->sk_family = sk->sk_family;
	tw->sk_state = TCP_TIME_WAIT;
	tw->sk_reuse = sk->sk_reuse;
	tw->sk_bound_ifindex = sk->sk_bound_ifindex;
	tw->sk_hash = sk->sk_hash;
	tw->sk_prot = sk->sk_prot;
	tw->sk_net = get_net(sk->sk_net);
	atomic_set(&tw->sk_refcount, 1);
	tw->tw_daddr = inet->peer_addr;
	tw->tw_rcv_saddr = inet->rcv_saddr;
	tw->tw_dport = inet->dport;
	tw->tw_sport = inet->sport;
	tw->tw_num = inet->num;
	tw->tw_substate = (u8)state;
	tw->tw_owner_env = sk->sk_owner_env;
	tw->tw_ub = get_beancounter(ub);
	INIT_HLIST_NODE(&tw->sk_hash_link);
	INIT_HLIST_NODE(&tw->sk_bind_link);
	INIT_HLIST_NODE(&tw->tw_death_node);
	return tw;
}

KAPI void __inet_twsk_hashdance(struct tcp_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_bind_hashbucket *bhead =
		&hashinfo->bhash[inet_bhashfn(inet_sk(sk)->num, sk->sk_owner_env, hashinfo->bhash_size)];
	{
		SpinBhGuard g(&bhead->lock);
		BUG_TRAP(icsk->icsk_bind_hash);
		tw->tw_bind_hash = icsk->icsk_bind_hash;
		if (tw->tw_bind_hash)
			hlist_add_head(&tw->sk_bind_link, &tw->tw_bind_hash->owners);
	}
	WriteBhGuard g(inet_ehash_lockp(hashinfo, sk->sk_hash));
	if (sk_del_node_init(sk))
		sk->sk_prot->inuse_add(sk->sk_prot, -1);
	hlist_add_head(&tw->sk_hash_link, &inet_ehash_head(hashinfo, sk->sk_hash)->twchain);
	atomic_inc(&tw->sk_refcount); // the table's
}

KAPI void __inet_twsk_kill(struct tcp_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	{
		WriteBhGuard g(inet_ehash_lockp(hashinfo, tw->sk_hash));
		if (hlist_unhashed(&tw->sk_hash_link))
			return;
		hlist_del_init(&tw->sk_hash_link);
	}
	// The head from the socket's own port: its bucket may go meanwhile
	// only through this very path, which the chain above let one take.
	struct inet_bind_hashbucket *bhead =
		&hashinfo->bhash[inet_bhashfn(tw->tw_num, tw->tw_owner_env, hashinfo->bhash_size)];
	{
		SpinBhGuard g(&bhead->lock);
		if (struct inet_bind_bucket *tb = tw->tw_bind_hash) {
			hlist_del_init(&tw->sk_bind_link);
			tw->tw_bind_hash = nullptr;
			inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
		}
	}
	tcp_tw_put(tw); // the table's
}

KAPI void inet_twsk_schedule(struct tcp_timewait_sock *tw, struct inet_timewait_death_row *twdr, unsigned long timeo,
			     unsigned long length)
{
	unsigned long slot = (timeo + CAL_TICK - 1) >> INET_TWDR_RECYCLE_TICK;
	struct hlist_head *list;
	SpinBhGuard g(&twdr->row_lock);
	if (!hlist_unhashed(&tw->tw_death_node)) {
		unlink_dead(twdr, tw);
		twdr->scheduled_count--;
	} else {
		atomic_inc(&tw->sk_refcount); // the row's
	}
	tw->tw_timeout = (u32)timeo;
	unsigned long now = jiffies;
	if (slot >= CAL_SLOTS) {
		unsigned long wslot = WHEEL_SLOTS - 1;
		if (timeo < length) {
			wslot = (timeo + (unsigned long)twdr->wheel_period - 1) / (unsigned long)twdr->wheel_period;
			if (wslot >= WHEEL_SLOTS)
				wslot = WHEEL_SLOTS - 1;
		}
		tw->tw_ttd = now + timeo;
		list = &twdr->wheel[(twdr->wheel_pos + wslot) & (WHEEL_SLOTS - 1)];
	} else {
		unsigned long due = now + (slot << INET_TWDR_RECYCLE_TICK);
		tw->tw_ttd = due;
		if (twdr->cal_hand < 0) {
			twdr->cal_hand = 0;
			twdr->cal_start = now;
			mod_timer(&twdr->cal_timer, due);
		} else {
			if (time_after(twdr->cal_timer.expires, due))
				mod_timer(&twdr->cal_timer, due);
			slot = (twdr->cal_hand + slot) & (CAL_SLOTS - 1);
		}
		list = &twdr->cal_rows[slot];
	}
	hlist_add_head(&tw->tw_death_node, list);
	tw_count_add(twdr, tw, 1);
	if (twdr->scheduled_count++ == 0)
		mod_timer(&twdr->wheel_timer, now + twdr->wheel_period);
}

KAPI void inet_twsk_deschedule(struct tcp_timewait_sock *tw, struct inet_timewait_death_row *twdr)
{
	{
		SpinBhGuard g(&twdr->row_lock);
		if (!hlist_unhashed(&tw->tw_death_node)) {
			unlink_dead(twdr, tw);
			tcp_tw_put(tw); // the row's; the caller holds another
			if (--twdr->scheduled_count == 0)
				del_timer(&twdr->wheel_timer);
		}
	}
	__inet_twsk_kill(tw, twdr->hashinfo);
}

KAPI int inet_twdr_do_twkill_work(struct inet_timewait_death_row *twdr, unsigned slot)
{
	int killed = purge_list(twdr, &twdr->wheel[slot], INET_TWDR_TWKILL_QUOTA, TW);
	twdr->scheduled_count -= killed;
	return killed > INET_TWDR_TWKILL_QUOTA;
}

KAPI void inet_twdr_hangman(unsigned long data)
{
	auto *twdr = reinterpret_cast<struct inet_timewait_death_row *>(data);
	SpinGuard g(&twdr->row_lock);
	if (!twdr->scheduled_count)
		return;
	unsigned slot = (unsigned)twdr->wheel_pos;
	if (inet_twdr_do_twkill_work(twdr, slot)) {
		twdr->work_slots |= 1U << slot;
		schedule_work(&twdr->kill_work);
	}
	twdr->wheel_pos = (int)((slot + 1) & (WHEEL_SLOTS - 1));
	if (twdr->scheduled_count)
		mod_timer(&twdr->wheel_timer, jiffies + twdr->wheel_period);
}

KAPI void inet_twdr_twkill_work(struct work_struct *work)
{
	struct inet_timewait_death_row *twdr = container_of(work, struct inet_timewait_death_row, kill_work);
	spin_lock_bh(&twdr->row_lock);
	while (twdr->work_slots) {
		for (unsigned i = 0; i < WHEEL_SLOTS; i++) {
			if (!(twdr->work_slots & (1U << i)))
				continue;
			while (inet_twdr_do_twkill_work(twdr, i)) {
				if (need_resched()) {
					spin_unlock_bh(&twdr->row_lock);
					schedule();
					spin_lock_bh(&twdr->row_lock);
				}
			}
			twdr->work_slots &= ~(1U << i);
		}
	}
	spin_unlock_bh(&twdr->row_lock);
}

KAPI void inet_twdr_twcal_tick(unsigned long data)
{
	auto *twdr = reinterpret_cast<struct inet_timewait_death_row *>(data);
	SpinGuard g(&twdr->row_lock);
	if (twdr->cal_hand < 0)
		return;
	int killed = 0;
	bool moved = false;
	unsigned long now = jiffies, j = twdr->cal_start;
	unsigned slot = (unsigned)twdr->cal_hand;
	for (unsigned n = 0; n < CAL_SLOTS; n++, j += CAL_TICK, slot = (slot + 1) & (CAL_SLOTS - 1)) {
		if (!time_after(j, now)) {
			killed += purge_list(twdr, &twdr->cal_rows[slot], 0, TWKilled);
			continue;
		}
		if (!moved) {
			moved = true;
			twdr->cal_hand = (int)slot;
			twdr->cal_start = j;
		}
		if (!hlist_empty(&twdr->cal_rows[slot])) {
			mod_timer(&twdr->cal_timer, j);
			goto out;
		}
	}
	twdr->cal_hand = -1;
out:
	twdr->scheduled_count -= killed;
	if (!twdr->scheduled_count)
		del_timer(&twdr->wheel_timer);
}
