// The IPv4 route cache and the route lookups: cached routes keyed by
// destination, source, device, TOS and mark (and environment), made on a
// miss from the FIB; their expiry and collection, per-environment
// flushes, and the feedback of redirects and path-MTU reports.
#include <kavix/mroute.h>
#include <kavix/kernel.h>
#include <net/route.h>
#include <kavix/igmp.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <kavix/netdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <kavix/time.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/ve.h>
#include <kavix/if_ether.h>
#include <kavix/jhash.h>
#include <kavix/random32.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/timer.h>
#include <kavix/init.h>
#include <net/xfrm.h>
#include <kavix/net_ratelimit.h>
#include <kavix/sprintf.h>
#include <kavix/random.h>
#include <kavix/workqueue.h>
#include <kavix/sched.h>
#include <net/route_cache.h>
#include "internal.h"

// The ceiling, 65520 bytes, that rt_set_nexthop puts on a route's MTU, whatever the device or the
// FIB entry says.
#define IP_MAX_MTU 0xFFF0

// The tunables of net.ipv4.route, shared by every environment.
int ipv4_flush_delay;
// Bounds that rt_cache_flush hands to rt_flush_delay; the upper one also sets rt_deadline when a
// flush is first deferred.
int ip_rt_min_delay = 2 * HZ;
int ip_rt_max_delay = 10 * HZ;
// ip_rt_init sets this to 16 entries per bucket. From this count on rt_garbage_collect no longer
// skips a run for coming too soon, and if it cannot get below it the allocation is refused.
int ip_rt_max_size;
// The idle time an unused entry is allowed while nothing presses. Both collectors start a chain
// from an allowance of this kind and halve it for each entry they keep.
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_min_interval = HZ / 2;
// With HZ at 1000 the load is 20 ticks: the second redirect waits more than 40 ticks after the
// first, the third more than 80, the ninth more than 5120. The silence that starts the series over
// is 20 << 10, or 20480 ticks, two doublings further.
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
// The chain length beyond which rt_intern_try evicts an entry as it adds one; rt_gc_goal takes it
// too, as the average length to allow.
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
// 552 bytes. Smaller path MTU reports are raised to this value and lock the metric.
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;
int ip_rt_secret_interval = 10 * 60 * HZ;

struct rt_hash_bucket {
	struct rtable *chain;
};
static struct rt_hash_bucket *rt_hash_table;
static unsigned rt_hash_mask, rt_hash_log;
// Bucket h uses lock h & 4095, so with more than 4096 buckets some share: 5 and 4101 both use lock
// 5. Whoever holds one bucket's lock must therefore not take another's, as it may be the same one.
// The lock guards the chain and the next links of its entries.
static spinlock_t rt_hash_locks[4096];
// Mixed into each bucket number. An entry can be found only while the key it was hashed under is
// in force, so changing the key goes together with emptying the table.
static u32 rt_hash_rnd;
static unsigned long rhash_entries;

// Per-CPU cache counters, in the order /proc/net/stat/rt_cache shows them.
struct rt_cache_stat {
	unsigned in_hit, in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src;
	unsigned out_hit, out_slow_tot, out_slow_mc;
	unsigned gc_total, gc_ignored, gc_goal_miss, gc_dst_overflow;
	unsigned in_hlist_search, out_hlist_search;
};
static DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
// The kernel does not preempt, so a CPU's row is written by that CPU alone.
#define RT_CACHE_STAT_INC(field) (__get_cpu_var(rt_cache_stat).field++)

struct ip_rt_acct *ip_rt_acct;

static spinlock_t *rt_hash_lock_addr(unsigned h) { return &rt_hash_locks[h & 4095]; }

// mixed_src is the source address XOR the interface index << 5 (input
// keys give the receiving device, output keys the chosen one).
static unsigned rt_hash_code(u32 daddr, u32 mixed_src)
{
	// The mask needs a power of two as the bucket count. Insertion, lookup and rt_del must all
	// build the second word alike, for device 3 as source ^ (3 << 5), or they search the wrong
	// chain.
	return jhash_2words(daddr, mixed_src, rt_hash_rnd) & rt_hash_mask;
}

static int set_rhash_entries(char *str)
{
	if (!str)
		return 0;
	// Left at 0, the bucket count is worked out from the memory size in ip_rt_init. Returning 1
	// marks the boot option as handled.
	rhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("rhash_entries=", set_rhash_entries);

static int rt_garbage_collect(void);
static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie);
static void ipv4_dst_destroy(struct dst_entry *dst);
KAPI void ip_rt_get_source(u8 *addr, struct rtable *rt)
{
	__be32 src;
	// An output route has its source settled already; in_ifindex 0 is what marks one throughout
	// this cache.
	if (!rt->fl.in_ifindex) {
		src = rt->rt_src;
	} else {
		// A forwarded packet: the source the FIB prefers for its key,
		// else one fitting the next hop.
		struct fib_result res;
		if (fib_lookup(rt->net, &rt->fl, &res) == 0) {
			src = res.fi ? FIB_RES_PREFSRC(res) : 0;
			fib_res_put(&res);
		} else {
			src = 0;
		}
		if (!src)
			src = inet_select_addr(rt->dst.dev, rt->rt_gateway, RT_SCOPE_UNIVERSE);
	}
	// addr is a byte pointer, possibly into the middle of an IP option, so it need not be aligned
	// for a 32-bit store.
	memcpy(addr, &src, 4);
}

static void ipv4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how);
static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst);
static void ipv4_link_failure(struct sk_buff *skb);
static void ip_rt_update_pmtu(struct dst_entry *dst, u32 mtu);

// The callbacks the destination cache uses for IPv4 routes. The slab cache and gc_thresh are
// filled in by ip_rt_init, so routes can be allocated only after it has run.
struct dst_ops ipv4_dst_ops = {
	.family = AF_INET,
	.protocol = htons(ETH_P_IP),
	.gc_thresh = 0,
	.gc = rt_garbage_collect,
	.check = ipv4_dst_check,
	.destroy = ipv4_dst_destroy,
	.ifdown = ipv4_dst_ifdown,
	.negative_advice = ipv4_negative_advice,
	.link_failure = ipv4_link_failure,
	.update_pmtu = ip_rt_update_pmtu,
	.entry_size = sizeof(struct rtable),
	.entries = ATOMIC_INIT(0),
	.kmem_cachep = nullptr,
};

// Entries that hold something a new FIB lookup would not bring back: a redirect, a request for
// notification, or an expiry such as a learnt path MTU sets.
static bool rt_valuable(const struct rtable *rth)
{
	return (rth->rt_flags & (RTCF_REDIRECTED | RTCF_NOTIFY)) || rth->dst.expires;
}

// Unlinked and unused: the destination cache frees it once unreferenced.
static void rt_free(struct rtable *rt) { __dst_free(&rt->dst); }

// Input broadcast and multicast entries that are not last in their
// chain go young.
static bool rt_fast_clean(const struct rtable *rth)
{
	return (rth->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && rth->fl.in_ifindex && rth->dst.next;
}

// tmo1 is the idle time allowed to any entry, tmo2 the one for valuable entries. With 75 and 300
// seconds, an entry idle for 100 goes if it is plain and stays if it was redirected. A referenced
// entry stays regardless, an unreferenced one past its expiry goes at once, and rt_fast_clean
// entries get no grace from tmo1.
static bool rt_may_expire(const struct rtable *rth, unsigned long tmo1, unsigned long tmo2)
{
	if (atomic_read(&rth->dst.__refcnt))
		return false;
	if (rth->dst.expires && time_after_eq(jiffies, rth->dst.expires))
		return true;
	// The unsigned difference stays right when jiffies wraps around.
	unsigned long age = jiffies - rth->dst.lastuse;
	if (age <= tmo1 && !rt_fast_clean(rth))
		return false;
	if (age <= tmo2 && rt_valuable(rth))
		return false;
	return true;
}

// Unlinks the entries of bucket h that remove(entry) picks, in chain
// order, and frees them once the lock is dropped; the count removed.
template <typename Pred> static int rt_sweep_bucket(unsigned h, Pred remove)
{
	int removed = 0;
	struct rtable *gone = nullptr;
	spin_lock_bh(rt_hash_lock_addr(h));
	// rthp is the link that leads to rth, either the bucket's head or the previous entry's next,
	// so one store unlinks. After a removal rthp stays where it is, since the following entry has
	// moved up to it. Removed entries are strung on gone through the same next field.
	for (struct rtable **rthp = &rt_hash_table[h].chain, *rth; (rth = *rthp) != nullptr;) {
		if (remove(rth)) {
			*rthp = (struct rtable *)rth->dst.next;
			rth->dst.next = (struct dst_entry *)gone;
			gone = rth;
			removed++;
		} else {
			rthp = (struct rtable **)&rth->dst.next;
		}
	}
	spin_unlock_bh(rt_hash_lock_addr(h));
	while (gone) {
		// Read before rt_free, which may release the memory the link lies in.
		struct rtable *next = (struct rtable *)gone->dst.next;
		rt_free(gone);
		gone = next;
	}
	return removed;
}

template <typename Pred> static int rt_remove_if(Pred pred)
{
	int removed = 0;
	// The counter is signed because an unsigned one would stay >= 0 for ever. The lock is held for
	// one bucket at a time, so an entry added to a bucket already passed survives the sweep.
	for (long h = (long)rt_hash_mask; h >= 0; h--)
		removed += rt_sweep_bucket((unsigned)h, pred);
	return removed;
}

// ---- flushes ----

// A flush takes the entries of each environment that asked for one since
// the last ran (its generation caught up with the counter); a request for
// every environment (none named) takes them all.
static DEFINE_SPINLOCK(rt_flush_lock);
// A request stamps the current counter on the namespace, or on rt_flush_gen_all. Say the counter
// is 7: a namespace that asks gets 7, the run takes g = 7 and moves the counter to 8, and entries
// whose namespace bears 7 or more go. A namespace that last asked at 3 keeps its entries, and the
// stamp of 7 no longer counts in the next run, where g is 8.
static u32 rt_flush_gen, rt_flush_gen_all;
static unsigned long rt_deadline; // 0: no flush pending
static struct timer_list rt_flush_timer;
static struct timer_list rt_secret_timer;

static void rt_run_flush(unsigned long)
{
	rt_deadline = 0;
	u32 g;
	bool all;
	{
		SpinBhGuard guard(&rt_flush_lock);
		// The counter moves on before the sweep starts. A request made during the sweep is stamped
		// g + 1, so the next run still honours it even if this one has already passed the buckets
		// concerned.
		g = rt_flush_gen++;
		all = rt_flush_gen_all >= g;
	}
	// Entries of environments that keep theirs stay findable: the secret
	// changes only when nothing is left hashed under it.
	if (all)
		get_random_bytes(&rt_hash_rnd, sizeof(rt_hash_rnd));
	rt_remove_if([g, all](struct rtable *rth) { return all || net_ipv4(rth->net)->rt_flush_gen >= g; });
}

KAPI void rt_cache_flush(struct net *net, int delay)
{
	// Before ip_rt_init has made the table there is nothing to flush.
	if (!rt_hash_table)
		return;
	unsigned long now = jiffies;
	bool user_mode = !in_softirq();
	spin_lock_bh(&rt_flush_lock);
	// A timer already set is taken down and set again below if the flush is still to wait; whether
	// there was one goes into the choice of the delay.
	bool pending = del_timer(&rt_flush_timer);
	long d = rt_flush_delay(delay, pending, rt_deadline, now, user_mode, ip_rt_min_delay, ip_rt_max_delay);
	if (net)
		net_ipv4(net)->rt_flush_gen = rt_flush_gen;
	else
		rt_flush_gen_all = rt_flush_gen;
	// rt_run_flush takes rt_flush_lock itself, so the lock has to be released first. The stamps
	// are already in place for it to read.
	if (d <= 0) {
		spin_unlock_bh(&rt_flush_lock);
		rt_run_flush(0);
		return;
	}
	// The first of a series of deferred requests sets the deadline. Later ones find it nonzero and
	// pass it on to rt_flush_delay unchanged, until a run resets it to 0.
	if (!rt_deadline)
		rt_deadline = now + (unsigned long)ip_rt_max_delay;
	// On the boot CPU, whichever CPU asked: a deferred flush should not
	// wake a CPU that has gone idle since.
	rt_flush_timer.expires = now + (unsigned long)d;
	add_timer_on(&rt_flush_timer, 0);
	spin_unlock_bh(&rt_flush_lock);
}

// Every secret_interval the hash key changes, so no sender can aim at
// one chain for long; every entry goes with the old key.
static void rt_secret_rebuild(unsigned long)
{
	unsigned long now = jiffies;
	{
		SpinBhGuard guard(&rt_flush_lock);
		// Every entry goes below, so a deferred flush would find nothing of what it was set for.
		del_timer(&rt_flush_timer);
		rt_deadline = 0;
		get_random_bytes(&rt_hash_rnd, sizeof(rt_hash_rnd));
	}
	rt_remove_if([](struct rtable *) { return true; });
	mod_timer(&rt_secret_timer, now + (unsigned long)ip_rt_secret_interval);
}

static void rt_check_expire(struct work_struct *);
static DECLARE_DELAYED_WORK(expires_work, rt_check_expire);

// Without this a shorter interval would wait out the old one first (ten
// minutes and more for the secret). A run is only ever brought forward:
// rewriting the same value, as a settings loader does, must not keep
// postponing it. An interval never armed at start-up stays unarmed.
void rt_cache_intervals_changed(void)
{
	unsigned long now = jiffies;
	unsigned long secret = now + (unsigned long)ip_rt_secret_interval;
	// Should the rebuild fire in between, it re-arms itself for the new
	// interval, which this only moves to about the same time.
	if (timer_pending(&rt_secret_timer) && time_before(secret, rt_secret_timer.expires))
		mod_timer(&rt_secret_timer, secret);
	unsigned long expiry = now + (unsigned long)ip_rt_gc_interval;
	// A run already queued or running re-arms itself with the new value.
	if (timer_pending(&expires_work.timer) && time_before(expiry, expires_work.timer.expires) &&
	    cancel_delayed_work(&expires_work))
		schedule_delayed_work(&expires_work, (unsigned long)ip_rt_gc_interval);
}

KAPI const u8 ip_tos2prio[16] = {0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

KAPI void ip_rt_multicast_event(struct in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev), 0); }

KAPI int rt_cache_entries(struct net *net)
{
	int n = 0;
	for (unsigned h = 0; h <= rt_hash_mask; h++) {
		spin_lock_bh(rt_hash_lock_addr(h));
		for (struct rtable *rth = rt_hash_table[h].chain; rth; rth = (struct rtable *)rth->dst.next)
			n += rth->net == net;
		spin_unlock_bh(rt_hash_lock_addr(h));
	}
	return n;
}

// ---- expiry and collection ----

// A part of the table each interval; every entry kept in a chain halves
// the idle time allowed to the ones behind it.
static void rt_check_expire(struct work_struct *)
{
	// The bucket where the last run stopped; the next goes on behind it, so that the runs cover
	// the table in turn. Empty buckets count toward the goal like the others.
	static unsigned rover;
	unsigned long timeout = (unsigned long)ip_rt_gc_timeout;
	u32 goal = rt_expire_goal((unsigned long)ip_rt_gc_interval, rt_hash_log, timeout, rt_hash_mask);
	unsigned i = rover;
	for (; goal > 0; goal--) {
		i = (i + 1) & rt_hash_mask;
		// Called between buckets, with no lock held, as a run over a large table can take long.
		cond_resched();
		if (!rt_hash_table[i].chain)
			continue;
		// The allowance starts afresh for each chain. From 300 seconds it falls to 150 after the
		// first entry kept and to 75 after the second, so long chains are thinned towards their
		// end.
		unsigned long tmo = timeout;
		rt_sweep_bucket(i, [&tmo, timeout](struct rtable *rth) {
			// An entry with an expiry is judged by that alone, so it leaves the table once past it
			// even while referenced; rt_free then waits for the last reference. The others must
			// pass rt_may_expire.
			bool keep = rth->dst.expires ? !time_after(jiffies, rth->dst.expires) :
						       !rt_may_expire(rth, tmo, timeout);
			if (keep)
				tmo >>= 1;
			return !keep;
		});
	}
	rover = i;
	schedule_delayed_work(&expires_work, (unsigned long)ip_rt_gc_interval);
}

// Run by the destination cache past gc_thresh: frees what the chains'
// average length allows, more the harder the table is pressed; 1 (the
// allocation fails) only while the table stays over max_size.
static int rt_garbage_collect(void)
{
	// State carried between runs. expire is the idle time allowed: halved after a pass over the
	// table that freed too little, raised a step when a goal is met, so it follows the pressure.
	// equilibrium is the entry count rt_gc_goal currently works with, and rover is the last bucket
	// visited.
	static unsigned long expire = 300 * HZ, last_gc;
	static unsigned rover;
	static u32 equilibrium;
	unsigned long now = jiffies;
	RT_CACHE_STAT_INC(gc_total);
	int entries = atomic_read(&ipv4_dst_ops.entries);
	// A run soon after the last one is skipped, but not once the table has reached ip_rt_max_size,
	// where the allocation waiting on this call might be refused.
	if (time_before(now, last_gc + (unsigned long)ip_rt_gc_min_interval) && entries < ip_rt_max_size) {
		RT_CACHE_STAT_INC(gc_ignored);
		return 0;
	}
	struct rt_gc_plan plan = rt_gc_goal(entries, ip_rt_gc_elasticity, rt_hash_log, rt_hash_mask + 1,
					    ipv4_dst_ops.gc_thresh, equilibrium);
	int goal = plan.goal;
	equilibrium = plan.equilibrium;
	if (now - last_gc >= (unsigned long)ip_rt_gc_min_interval)
		last_gc = now;
	// Nothing needs freeing, and equilibrium comes down by the margin: a goal of -20, added as an
	// unsigned number, lowers it by 20.
	if (goal <= 0) {
		equilibrium += (u32)goal;
		goto work_done;
	}
	do {
		unsigned k = rover;
		// One pass visits each bucket at most once and ends early when the goal is met. It starts
		// behind the bucket where the last pass ended, so the same chains are not the first to
		// suffer each time.
		for (u32 n = 0; n <= rt_hash_mask && goal > 0; n++) {
			k = (k + 1) & rt_hash_mask;
			unsigned long tmo = expire;
			goal -= rt_sweep_bucket(k, [&tmo](struct rtable *rth) {
				if (rt_may_expire(rth, tmo, expire))
					return true;
				tmo >>= 1;
				return false;
			});
		}
		rover = k;
		if (goal <= 0)
			goto work_done;
		if (expire == 0)
			break;
		// The pass was not enough, so entries may be idle only half as long in the next. Being
		// below ip_rt_max_size is then good enough to stop. Further passes are made outside
		// softirq only, and only within the tick the run began in, which bounds the time an
		// allocation is held up.
		expire >>= 1;
		if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
			return 0;
	} while (!in_softirq() && !time_after(jiffies, now));
	RT_CACHE_STAT_INC(gc_goal_miss);
	if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
		return 0;
	if (net_ratelimit())
		printk(KERN_WARNING "dst cache overflow\n");
	RT_CACHE_STAT_INC(gc_dst_overflow);
	return 1;
work_done:
	// The goal was met, so the allowance grows by one step. It returns to the full timeout when
	// the table has fallen below gc_thresh or the sum would exceed the timeout.
	expire += (unsigned long)ip_rt_gc_min_interval;
	if (expire > (unsigned long)ip_rt_gc_timeout || (unsigned)atomic_read(&ipv4_dst_ops.entries) < ipv4_dst_ops.gc_thresh)
		expire = (unsigned long)ip_rt_gc_timeout;
	return 0;
}

// Only obsolete routes are asked, and IPv4 never revives one: its sockets
// look the route up again.
static struct dst_entry *ipv4_dst_check(struct dst_entry *, u32)
{
	return nullptr;
}

static void ipv4_dst_destroy(struct dst_entry *dst)
{
	struct rtable *rt = dst_rtable(dst);
	if (rt->peer) {
		inet_putpeer(rt->peer);
		rt->peer = nullptr;
	}
	if (rt->idev) {
		in_dev_put(rt->idev);
		rt->idev = nullptr;
	}
}

// Cached routes still held somewhere must not pin the configuration of a device that is being
// removed, so idev moves to the loopback device's. The new reference is taken before the old one
// is put; if loopback has none to give, the route keeps what it had.
static void ipv4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how)
{
	struct rtable *rt = dst_rtable(dst);
	struct net_device *lo = dev_net(dev)->loopback_dev;
	if (rt->idev && rt->idev->dev == dev && lo && dev != lo && how) {
		struct in_device *loopback_idev = in_dev_get(lo);
		if (loopback_idev) {
			in_dev_put(rt->idev);
			rt->idev = loopback_idev;
		}
	}
}

// Whether two entries answer the same question: all six fields are compared exactly, TOS included.
// The namespace is not part of the key, and rt_intern_try compares it separately.
static bool rt_key_equal(const struct flowi *a, const struct flowi *b)
{
	return a->daddr == b->daddr && a->saddr == b->saddr && a->in_ifindex == b->in_ifindex &&
	       a->out_ifindex == b->out_ifindex && a->mark == b->mark && a->tos == b->tos;
}

// Uses up the caller's reference whether or not rt is still on the chain. rt_free is called only
// by the one who unlinks it, so when a sweep has been faster the entry is not freed a second time.
static void rt_del(unsigned hash, struct rtable *rt)
{
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable **rthp = &rt_hash_table[hash].chain, *aux; (aux = *rthp) != nullptr;
	     rthp = (struct rtable **)&aux->dst.next) {
		if (aux == rt) {
			*rthp = (struct rtable *)aux->dst.next;
			spin_unlock_bh(rt_hash_lock_addr(hash));
			ip_rt_put(rt);
			rt_free(rt);
			return;
		}
	}
	spin_unlock_bh(rt_hash_lock_addr(hash));
	ip_rt_put(rt);
}

// A socket's route that failed it: an expired or redirected route goes.
static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
	struct rtable *rt = dst_rtable(dst);
	if (!rt)
		return nullptr;
	// Already retired from the cache: just the socket's reference is dropped.
	if (dst->obsolete) {
		ip_rt_put(rt);
		return nullptr;
	}
	if ((rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires) {
		// The bucket is computed as for an output key, from the device the key named and not from
		// the one the route chose. rt_del puts the reference the socket held, so null is all that
		// is left to return.
		rt_del(rt_hash_code((u32)rt->fl.daddr, (u32)rt->fl.saddr ^ ((u32)rt->fl.out_ifindex << 5)), rt);
		return nullptr;
	}
	return dst;
}

static void ipv4_link_failure(struct sk_buff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	if (skb->dst)
		skb->dst->expires = jiffies;
}


static void ip_rt_update_pmtu(struct dst_entry *dst, u32 mtu)
{
	// Only a lower value is taken, none below 68, the least an IPv4 link must carry, and none
	// while the metric is locked. From an MTU of 1500, a report of 1300 is stored as it is; one of
	// 500 becomes 552 and sets the lock, so later reports leave this entry alone.
	if (dst_mtu(dst) > mtu && mtu >= 68 && !(dst->metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU))) {
		if (mtu < (u32)ip_rt_min_pmtu) {
			mtu = ip_rt_min_pmtu;
			dst->metrics[RTAX_LOCK - 1] |= 1 << RTAX_MTU;
		}
		dst->metrics[RTAX_MTU - 1] = mtu;
		dst->expires = jiffies + ip_rt_mtu_expires;
		// 0 in expires means no expiry, so a sum that happens to wrap to 0 is stored as 1.
		if (!dst->expires)
			dst->expires = 1;
		call_netevent_notifiers(NETEVENT_PMTU_UPDATE, dst);
	}
}

// One try at entering rt in bucket hash: 0 with *rp set (rt itself, or
// an equal entry found, rt then dropped), or the neighbour binding's
// error with rt still the caller's. A chain past gc_elasticity gives up
// its best victim.
static int rt_intern_try(unsigned hash, struct rtable *rt, struct rtable **rp)
{
	// The neighbour is bound before the bucket is locked: its table has
	// locks of its own.
	if (rt->rt_type == RTN_UNICAST || rt->fl.in_ifindex == 0) {
		int err = arp_bind_neighbour(&rt->dst);
		if (err)
			return err;
	}
	struct rtable *cand = nullptr, **candp = nullptr, *evicted = nullptr;
	u32 min_score = ~(u32)0;
	int chain_length = 0;
	unsigned long now = jiffies;
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable **rthp = &rt_hash_table[hash].chain, *rth; (rth = *rthp) != nullptr;
	     rthp = (struct rtable **)&rth->dst.next) {
		if (rth->net == rt->net && rt_key_equal(&rth->fl, &rt->fl)) {
			// Move it to the front and use it.
			*rthp = (struct rtable *)rth->dst.next;
			rth->dst.next = (struct dst_entry *)rt_hash_table[hash].chain;
			rt_hash_table[hash].chain = rth;
			// The reference is taken while the bucket is locked. From then on a sweep may unlink
			// the entry, but it is not freed under the caller.
			dst_hold(&rth->dst);
			rth->dst.__use++;
			rth->dst.lastuse = now;
			spin_unlock_bh(rt_hash_lock_addr(hash));
			ip_rt_put(rt);
			rt_free(rt);
			*rp = rth;
			return 0;
		}
		if (!atomic_read(&rth->dst.__refcnt)) {
			bool output = !rth->fl.in_ifindex;
			bool plain = !(rth->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL));
			u32 score = rt_score(now - rth->dst.lastuse, rt_valuable(rth), output || plain);
			// Starting from all ones, any unreferenced entry can become the candidate. Of equal
			// scores the one further down the chain wins, and new or reused entries are put at the
			// front.
			if (score <= min_score) {
				cand = rth;
				candp = rthp;
				min_score = score;
			}
		}
		chain_length++;
	}
	// The length was counted without the new entry. With an elasticity of 8, a chain of 9 loses
	// its candidate and gains rt, so it stays at 9; a chain whose entries are all in use has no
	// candidate and grows.
	if (cand && chain_length > ip_rt_gc_elasticity) {
		*candp = (struct rtable *)cand->dst.next;
		evicted = cand;
	}
	rt->dst.next = (struct dst_entry *)rt_hash_table[hash].chain;
	rt_hash_table[hash].chain = rt;
	*rp = rt;
	spin_unlock_bh(rt_hash_lock_addr(hash));
	if (evicted)
		rt_free(evicted);
	return 0;
}

// Enters a new route; an equal entry made meanwhile wins. The caller's
// reference moves to the result. A full neighbour table gets one
// collection (from a process) before the route is refused.
static int rt_intern_hash(unsigned hash, struct rtable *rt, struct rtable **rp)
{
	int err = rt_intern_try(hash, rt, rp);
	// Cached routes hold on to neighbours, so dropping unused routes can make room in the
	// neighbour table. The two tunables are changed for this one call, so that the collector
	// neither skips the run as too early nor settles for a mild goal, and are put back right after
	// it.
	if (err == -ENOBUFS && !in_softirq()) {
		int saved_elasticity = ip_rt_gc_elasticity, saved_interval = ip_rt_gc_min_interval;
		ip_rt_gc_elasticity = 1;
		ip_rt_gc_min_interval = 0;
		rt_garbage_collect();
		ip_rt_gc_min_interval = saved_interval;
		ip_rt_gc_elasticity = saved_elasticity;
		err = rt_intern_try(hash, rt, rp);
	}
	if (err) {
		if (err == -ENOBUFS && net_ratelimit())
			printk(KERN_WARNING "Neighbour table overflow.\n");
		// The failed try left rt outside the table, so both the caller's reference and the entry
		// itself are given up here; the caller must not touch rt after an error.
		ip_rt_put(rt);
		rt_free(rt);
	}
	return err;
}

KAPI void ip_rt_put(struct rtable *rt)
{
	if (rt)
		dst_release(&rt->dst);
}

static struct rtable *rt_alloc(struct net *net, const struct flowi *key, struct net_device *dev)
{
	auto *rth = (struct rtable *)dst_alloc(&ipv4_dst_ops);
	if (!rth)
		return nullptr;
	// The single reference is the caller's and passes through rt_intern_hash to the holder of the
	// result. The route takes its own reference to dev and to dev's configuration, so a caller
	// still has to put the one it looked dev up with.
	atomic_set(&rth->dst.__refcnt, 1);
	rth->dst.flags = DST_HOST;
	rth->fl = *key;
	rth->net = net;
	rth->dst.dev = dev;
	dev_hold(dev);
	rth->idev = in_dev_get(dev);
	return rth;
}

// The devices' "disable_policy" and "disable_xfrm" switches: packets
// received on the first skip the inbound policy, those sent out the
// second skip the transforms.
static void rt_conf_flags(struct rtable *rth, const struct net_device *in, const struct net_device *out)
{
	const struct in_device *idev = in ? __in_dev_get(in) : nullptr;
	if (idev && idev->cnf.disable_policy)
		rth->dst.flags |= DST_NOPOLICY;
	const struct in_device *odev = out ? __in_dev_get(out) : nullptr;
	if (odev && odev->cnf.disable_xfrm)
		rth->dst.flags |= DST_NOXFRM;
}

// Each half of a realm tag is filled once: the rule's first, then the
// one given.
static void set_class_tag(struct rtable *rt, u32 tag)
{
	// A half that is already set stays: 0x00050000 given the tag 0x00070003 becomes 0x00050003.
	if (!(rt->dst.tclassid & 0xFFFF))
		rt->dst.tclassid |= tag & 0xFFFF;
	if (!(rt->dst.tclassid & 0xFFFF0000))
		rt->dst.tclassid |= tag & 0xFFFF0000;
}

static void rt_set_nexthop(struct rtable *rt, struct fib_result *res, u32 itag)
{
	struct fib_info *fi = res->fi;
	if (fi) {
		// A gateway counts only if it is on the link itself. Otherwise rt_gateway keeps the
		// destination the caller stored there, which means direct delivery.
		if (FIB_RES_GW(*res) && FIB_RES_NH(*res).nh_scope == RT_SCOPE_LINK)
			rt->rt_gateway = FIB_RES_GW(*res);
		memcpy(rt->dst.metrics, fi->fib_metrics, sizeof(rt->dst.metrics));
		// Without an MTU of its own the route takes the device's. If the metric is locked, path
		// MTU discovery cannot lower it later, so towards a gateway the value is held to 576 from
		// the start.
		if (fi->fib_mtu == 0) {
			rt->dst.metrics[RTAX_MTU - 1] = rt->dst.dev->mtu;
			if ((rt->dst.metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU)) && rt->rt_gateway != rt->rt_dst &&
			    rt->dst.dev->mtu > 576)
				rt->dst.metrics[RTAX_MTU - 1] = 576;
		}
		rt->dst.tclassid = FIB_RES_NH(*res).nh_tclassid;
	} else {
		rt->dst.metrics[RTAX_MTU - 1] = rt->dst.dev->mtu;
	}
	if (rt->dst.metrics[RTAX_MTU - 1] > IP_MAX_MTU)
		rt->dst.metrics[RTAX_MTU - 1] = IP_MAX_MTU;
	if (rt->dst.metrics[RTAX_ADVMSS - 1] == 0) {
		// 40 bytes are an IPv4 and a TCP header without options. An MTU of 1500 gives 1460; one of
		// 200 gives 160, which is raised to ip_rt_min_advmss, 256 by default.
		u32 mss = rt->dst.dev->mtu - 40;
		rt->dst.metrics[RTAX_ADVMSS - 1] = mss < (u32)ip_rt_min_advmss ? ip_rt_min_advmss : mss;
	}
	if (rt->dst.metrics[RTAX_ADVMSS - 1] > 65535 - 40)
		rt->dst.metrics[RTAX_ADVMSS - 1] = 65535 - 40;
	// set_class_tag fills empty halves only, so the order is the priority: the next hop's tag
	// stored above, then the rule's, then itag.
	set_class_tag(rt, fib_rules_tclass(res));
	set_class_tag(rt, itag);
	rt->rt_type = res->type;
}

// The output handler of routes made for local delivery. A packet that gets here was about to be
// sent along a route meant for receiving; it is logged and dropped.
static int ip_rt_bug(struct sk_buff *skb)
{
	if (net_ratelimit())
		printk(KERN_DEBUG "ip_rt_bug: %u.%u.%u.%u -> %u.%u.%u.%u, %s\n", NIPQUAD(ip_hdr(skb)->saddr),
		       NIPQUAD(ip_hdr(skb)->daddr), skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	return 0;
}

// A route with an error (unreachable, prohibited) answers with ICMP.
static int ip_error(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	int code;
	switch (rt->dst.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		ipv4_count(rt->net, IPSTATS_InNoRoutes);
		break;
	// Any other error drops the packet without an answer.
	default:
		kfree_skb(skb);
		return 0;
	}
	// The tokens are kept in the route, so the limit on ICMP errors applies to each cached source
	// and destination pair rather than to the host as a whole.
	if (rt_error_allow(&rt->dst.rate_tokens, &rt->dst.rate_last, jiffies, (unsigned long)ip_rt_error_cost,
			   (unsigned long)ip_rt_error_burst))
		icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

// ---- output ----

static int ip_route_output_slow(struct net *net, struct rtable **rp, const struct flowi *oldflp)
{
	struct flowi fl = {};
	fl.daddr = oldflp->daddr;
	fl.saddr = oldflp->saddr;
	fl.tos = RT_TOS(oldflp->tos);
	fl.scope = (oldflp->tos & 1) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE; // RTO_ONLINK
	// To the FIB's rules a packet made here arrives from the loopback device. This stands in the
	// lookup key only; the cached entry is keyed by oldflp.
	fl.in_ifindex = net->loopback_dev ? net->loopback_dev->ifindex : 1;
	fl.out_ifindex = oldflp->out_ifindex;
	fl.mark = oldflp->mark;
	struct fib_result res = {};
	struct net_device *dev_out = nullptr;
	unsigned flags = 0;
	int err;
	// True while res holds the reference fib_lookup took, which is then put at out. In the same
	// way a dev_out that is not null carries a reference of ours, so each reassignment puts the
	// old one first.
	bool free_res = false;

	if (oldflp->saddr) {
		if (ipv4_is_multicast(oldflp->saddr) || ipv4_is_lbcast(oldflp->saddr) ||
		    ipv4_is_zeronet(oldflp->saddr))
			return -EINVAL;
		// The source has to be an address of this host, so one that no device here owns is
		// refused.
		dev_out = ip_dev_find(net, oldflp->saddr);
		if (!dev_out)
			return -EINVAL;
		// With no device named, the owner of the source address decides where a link-local group
		// or limited broadcast goes out.
		if (!oldflp->out_ifindex && (ipv4_is_local_multicast(oldflp->daddr) || ipv4_is_lbcast(oldflp->daddr))) {
			fl.out_ifindex = dev_out->ifindex;
			goto make_route;
		}
		// The device proved that the address is ours and has no further say; which one to send by
		// is for the lookup to choose.
		dev_put(dev_out);
		dev_out = nullptr;
	}
	if (oldflp->out_ifindex) {
		dev_out = dev_get_by_index(net, oldflp->out_ifindex);
		if (!dev_out)
			return -ENODEV;
		if (!__in_dev_get(dev_out)) {
			dev_put(dev_out);
			return -ENODEV;
		}
		// These destinations mean something on one link only, so the given device settles the
		// route without the FIB. res.type is still 0 here, and make_route sets the type from the
		// address.
		if (ipv4_is_local_multicast(oldflp->daddr) || ipv4_is_lbcast(oldflp->daddr)) {
			if (!fl.saddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl.saddr) {
			if (ipv4_is_multicast(oldflp->daddr))
				fl.saddr = inet_select_addr(dev_out, 0, fl.scope);
			else if (!oldflp->daddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	// No destination means this host: the source address if there is one, else the loopback
	// address for both ends, over the loopback device in either case.
	if (!fl.daddr) {
		fl.daddr = fl.saddr;
		if (!fl.daddr)
			fl.daddr = fl.saddr = htonl(INADDR_LOOPBACK);
		if (dev_out)
			dev_put(dev_out);
		dev_out = net->loopback_dev;
		dev_hold(dev_out);
		fl.out_ifindex = dev_out->ifindex;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (fib_lookup(net, &fl, &res)) {
		res.fi = nullptr;
		if (oldflp->out_ifindex) {
			// No route but a device given: take the destination as
			// directly connected.
			if (!fl.saddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		if (dev_out)
			dev_put(dev_out);
		return -ENETUNREACH;
	}
	free_res = true;
	if (res.type == RTN_LOCAL) {
		if (!fl.saddr)
			fl.saddr = fl.daddr;
		if (dev_out)
			dev_put(dev_out);
		// Traffic to one of our own addresses goes over loopback, whichever device the address is
		// configured on.
		dev_out = net->loopback_dev;
		dev_hold(dev_out);
		fl.out_ifindex = dev_out->ifindex;
		fib_res_put(&res);
		free_res = false;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	// Next hops are balanced, or a default gateway picked, only when the caller left the device
	// open; a given device has already narrowed the lookup.
	if (res.fi->fib_nhs > 1 && fl.out_ifindex == 0)
		fib_select_multipath(&fl, &res);
	else if (!res.prefixlen && res.type == RTN_UNICAST && !fl.out_ifindex)
		fib_select_default(&fl, &res);
	if (!fl.saddr)
		fl.saddr = FIB_RES_PREFSRC(res);
	if (dev_out)
		dev_put(dev_out);
	dev_out = FIB_RES_DEV(res);
	dev_hold(dev_out);
	fl.out_ifindex = dev_out->ifindex;

make_route: {
	unsigned type = res.type;
	// A loopback source may not go out on a real device.
	if (ipv4_is_loopback(fl.saddr) && !(dev_out->flags & IFF_LOOPBACK)) {
		err = -EINVAL;
		goto out;
	}
	if (ipv4_is_lbcast(fl.daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl.daddr))
		type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl.daddr)) {
		err = -EINVAL;
		goto out;
	}
	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		if (free_res) {
			fib_res_put(&res);
			free_res = false;
		}
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST | RTCF_LOCAL;
		struct in_device *idev = __in_dev_get(dev_out);
		// We are a receiver of our own group traffic only where the group is joined on the sending
		// device; elsewhere RTCF_LOCAL is taken off again.
		if (!idev || !ip_check_mc(idev, oldflp->daddr, oldflp->saddr, oldflp->proto))
			flags &= ~RTCF_LOCAL;
	}
	// The entry is keyed by the question as asked, oldflp, while the addresses and device chosen
	// go into the rt_ fields and dst.dev. A later lookup that leaves source or device open in the
	// same way finds it under the same hash and reads the answer from there.
	struct rtable *rth = rt_alloc(net, oldflp, dev_out);
	err = -ENOBUFS;
	if (!rth)
		goto out;
	rt_conf_flags(rth, dev_out, dev_out);
	rth->rt_dst = fl.daddr;
	rth->rt_src = fl.saddr;
	rth->rt_iif = oldflp->out_ifindex ? oldflp->out_ifindex : dev_out->ifindex;
	rth->rt_gateway = fl.daddr;
	rth->rt_spec_dst = fl.saddr;
	rth->rt_flags = flags;
	rth->dst.output = ip_output;
	if (flags & RTCF_LOCAL) {
		rth->dst.input = ip_local_deliver;
		rth->rt_spec_dst = fl.daddr;
	}
	// This host is among the receivers, so the output must also loop a copy back, which
	// ip_mc_output does. The loopback device returns what it is sent anyway and keeps ip_output.
	if ((flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && (flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
		rth->dst.output = ip_mc_output;
		RT_CACHE_STAT_INC(out_slow_mc);
	}
	// Our own group traffic out of a routed device is routed on too.
	if (type == RTN_MULTICAST && !ipv4_is_local_multicast(oldflp->daddr)) {
		struct in_device *idev = __in_dev_get(dev_out);
		if (idev && IN_DEV_MFORWARD(idev)) {
			rth->dst.input = ip_mr_input;
			rth->dst.output = ip_mc_output;
		}
	}
	res.type = (u8)type;
	rt_set_nexthop(rth, &res, 0);
	err = rt_intern_hash(rt_hash_code((u32)oldflp->daddr, (u32)oldflp->saddr ^ ((u32)oldflp->out_ifindex << 5)),
			     rth, rp);
}
out:
	if (free_res)
		fib_res_put(&res);
	if (dev_out)
		dev_put(dev_out);
	return err;
}

KAPI int __ip_route_output_key(struct net *net, struct rtable **rp, struct flowi *flp)
{
	unsigned hash = rt_hash_code((u32)flp->daddr, (u32)flp->saddr ^ ((u32)flp->out_ifindex << 5));
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable *rth = rt_hash_table[hash].chain; rth; rth = (struct rtable *)rth->dst.next) {
		// in_ifindex 0 confines the search to output entries. TOS is compared under the routing
		// mask plus bit 0: bits that do not matter for routing cause no miss, but a request for a
		// directly connected destination does not get an ordinary route.
		if (rth->fl.in_ifindex == 0 && rth->net == net && rth->fl.daddr == flp->daddr &&
		    rth->fl.saddr == flp->saddr && rth->fl.out_ifindex == flp->out_ifindex &&
		    rth->fl.mark == flp->mark && !((rth->fl.tos ^ flp->tos) & (IPTOS_RT_MASK | 1))) {
			rth->dst.lastuse = jiffies;
			// Taken before the lock is dropped, so the entry cannot be freed between finding it
			// and using it.
			dst_hold(&rth->dst);
			rth->dst.__use++;
			RT_CACHE_STAT_INC(out_hit);
			spin_unlock_bh(rt_hash_lock_addr(hash));
			*rp = rth;
			return 0;
		}
		RT_CACHE_STAT_INC(out_hlist_search);
	}
	spin_unlock_bh(rt_hash_lock_addr(hash));
	RT_CACHE_STAT_INC(out_slow_tot);
	int err = ip_route_output_slow(net, rp, flp);
	if (err == 0) {
		if (!flp->saddr)
			flp->saddr = (*rp)->rt_src;
		if (!flp->daddr)
			flp->daddr = (*rp)->rt_dst;
	}
	return err;
}

KAPI int ip_route_output_flow(struct net *net, struct rtable **rp, struct flowi *flp, struct sock *sk, int flags)
{
	int err = __ip_route_output_key(net, rp, flp);
	// A flow without a protocol has no policy to match, so the cached route is the result as it
	// stands.
	if (err || !flp->proto)
		return err;
	// Policies select on the addresses the route settled on.
	if (!flp->saddr)
		flp->saddr = (*rp)->rt_src;
	if (!flp->daddr)
		flp->daddr = (*rp)->rt_dst;
	return xfrm_lookup((struct dst_entry **)rp, flp, sk, flags);
}

// ip_route_output_flow without a socket; a flow without a protocol has
// no policy to meet and goes straight to the cache.
KAPI int ip_route_output_key(struct net *net, struct rtable **rp, struct flowi *flp)
{
	if (!flp->proto)
		return __ip_route_output_key(net, rp, flp);
	return ip_route_output_flow(net, rp, flp, nullptr, 0);
}

// ---- input ----

// Packets from addresses that cannot send are logged, with the link
// header that brought them, only where "log_martians" asks.
static void ip_handle_martian_source(struct net_device *dev, struct in_device *idev, struct sk_buff *skb,
				     __be32 daddr, __be32 saddr)
{
	// The rate limit is asked second, so packets that are not to be logged do not use up its
	// budget.
	if (!IN_DEV_ORCONF(idev, log_martians) || !net_ratelimit())
		return;
	printk(KERN_WARNING "martian source %u.%u.%u.%u from %u.%u.%u.%u, on dev %s\n", NIPQUAD(daddr),
	       NIPQUAD(saddr), dev->name);
	if (dev->hard_header_len && skb->link_header) {
		const unsigned char *p = skb->link_header;
		// Up to 64 bytes are shown: two digits for the first and three characters for each of the
		// other 63 make 191, which fits the 193 with the terminating zero.
		char line[3 * 64 + 1];
		int n = 0;
		for (unsigned i = 0; i < dev->hard_header_len && i < 64; i++)
			n += snprintf(line + n, sizeof(line) - (size_t)n, i ? ":%02x" : "%02x", p[i]);
		printk(KERN_WARNING "ll header: %s\n", line);
	}
}

// The key of an input route: the packet's ends, its TOS and mark, and
// the device it came by.
static struct flowi input_key(const struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
			      const struct net_device *dev)
{
	struct flowi key = {};
	key.daddr = daddr;
	key.saddr = saddr;
	key.tos = tos;
	key.in_ifindex = dev->ifindex;
	key.mark = skb->mark;
	return key;
}

static int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct in_device *idev = in_dev_get(dev);
	struct flowi key = input_key(skb, daddr, saddr, tos, dev);
	struct fib_result res = {};
	unsigned flags = 0;
	__be32 spec_dst = 0;
	u32 itag = 0;
	int err = -EINVAL;
	bool free_res = false;
	struct rtable *rth;
	unsigned hash = rt_hash_code((u32)daddr, (u32)saddr ^ ((u32)dev->ifindex << 5));

	if (!idev)
		return -EINVAL;
	RT_CACHE_STAT_INC(in_slow_tot);
	// The order of these tests matters. Limited broadcasts and packets from 0 to 0, as sent by a
	// host that has no address yet, must be accepted before sources in the zero network are
	// refused.
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr))
		goto martian_source;
	if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_badclass(daddr) || ipv4_is_zeronet(daddr) || ipv4_is_loopback(daddr))
		goto martian_destination;
	if ((err = fib_lookup(net, &key, &res)) != 0) {
		// A host that does not forward fails the lookup and caches nothing. A router caches an
		// unreachable entry whose input is ip_error, so further packets of the same key are
		// answered with ICMP without asking the FIB again.
		if (!idev->cnf.forwarding) {
			err = -EHOSTUNREACH;
			goto done;
		}
		RT_CACHE_STAT_INC(in_no_route);
		if (err == -ESRCH)
			err = -ENETUNREACH;
		res.fi = nullptr;
		res.type = RTN_UNREACHABLE;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
		goto local_input;
	}
	free_res = true;
	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		// A negative result refuses the source; a positive one marks it as directly attached. The
		// call also fills itag with the realms for the route.
		int r = fib_validate_source(saddr, daddr, tos, net->loopback_dev->ifindex, dev, &spec_dst, &itag);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RTCF_DIRECTSRC;
		// For a packet to one of our addresses, that address itself replaces what the source check
		// put in spec_dst.
		spec_dst = daddr;
		goto local_input;
	}
	if (!idev->cnf.forwarding) {
		err = -EHOSTUNREACH;
		goto done;
	}
	if (res.type != RTN_UNICAST)
		goto martian_destination;
	{
		// Forwarding.
		if (res.fi->fib_nhs > 1 && key.out_ifindex == 0)
			fib_select_multipath(&key, &res);
		struct net_device *out = FIB_RES_DEV(res);
		struct in_device *out_idev = __in_dev_get(out);
		if (!out_idev) {
			err = -EINVAL;
			goto done;
		}
		int r = fib_validate_source(saddr, daddr, tos, out->ifindex, dev, &spec_dst, &itag);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RTCF_DIRECTSRC;
		// The packet would leave by the device it came in on, from a sender attached there that
		// could reach the next hop itself, so the route is marked for sending redirects.
		if (out == dev && r > 0 &&
		    (IN_DEV_ORCONF(out_idev, shared_media) || inet_addr_onlink(out_idev, saddr, FIB_RES_GW(res))))
			flags |= RTCF_DOREDIRECT;
		rth = rt_alloc(net, &key, out);
		if (!rth) {
			err = -ENOBUFS;
			goto done;
		}
		rt_conf_flags(rth, dev, out);
		rth->rt_gateway = daddr;
		rth->rt_dst = daddr;
		rth->rt_src = saddr;
		rth->rt_iif = dev->ifindex;
		rth->rt_spec_dst = spec_dst;
		rth->rt_flags = flags;
		rth->dst.input = ip_forward;
		rth->dst.output = ip_output;
		rt_set_nexthop(rth, &res, itag);
		// On success the reference from rt_alloc, or the one to an equal entry found, belongs to
		// skb->dst.
		err = rt_intern_hash(hash, rth, (struct rtable **)&skb->dst);
		goto done;
	}

brd_input:
	if (skb->protocol != htons(ETH_P_IP))
		goto e_inval;
	// A sender without an address cannot be checked against the FIB, so only the preferred address
	// for replies is looked up.
	if (ipv4_is_zeronet(saddr)) {
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else {
		int r = fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RTCF_DIRECTSRC;
	}
	flags |= RTCF_BROADCAST;
	res.type = RTN_BROADCAST;
	RT_CACHE_STAT_INC(in_brd);

local_input:
	// The route's device is loopback, since delivery ends here; the device the packet arrived on
	// is kept in rt_iif and in the key.
	rth = rt_alloc(net, &key, net->loopback_dev);
	if (!rth) {
		err = -ENOBUFS;
		goto done;
	}
	rt_conf_flags(rth, dev, nullptr);
	rth->dst.output = ip_rt_bug;
	rth->rt_dst = daddr;
	rth->rt_src = saddr;
	rth->rt_iif = dev->ifindex;
	rth->rt_gateway = daddr;
	rth->rt_spec_dst = spec_dst;
	rth->dst.tclassid = itag;
	rth->dst.input = ip_local_deliver;
	rth->rt_flags = flags | RTCF_LOCAL;
	if (res.type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		// Stored positive, as the switch in ip_error expects. err itself is overwritten by
		// rt_intern_hash below, so the lookup succeeds and the failure shows when dst.input runs.
		rth->dst.error = (short)-err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	rth->rt_type = res.type;
	rth->dst.metrics[RTAX_MTU - 1] = rth->dst.dev->mtu;
	err = rt_intern_hash(hash, rth, (struct rtable **)&skb->dst);
	goto done;

martian_destination:
	RT_CACHE_STAT_INC(in_martian_dst);
	if (IN_DEV_ORCONF(idev, log_martians) && net_ratelimit())
		printk(KERN_WARNING "martian destination %u.%u.%u.%u from %u.%u.%u.%u, dev %s\n", NIPQUAD(daddr),
		       NIPQUAD(saddr), dev->name);
	err = -EHOSTUNREACH;
	goto done;
e_inval:
	err = -EINVAL;
	goto done;
martian_source:
	RT_CACHE_STAT_INC(in_martian_src);
	ip_handle_martian_source(dev, idev, skb, daddr, saddr);
	err = -EINVAL;
done:
	in_dev_put(idev);
	if (free_res)
		fib_res_put(&res);
	return err;
}

// A group this host listens to on the device (our): delivered here; one
// the device routes: handed to multicast routing.
static int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			     bool our)
{
	struct net *net = dev_net(dev);
	struct in_device *idev = __in_dev_get(dev);
	if (!idev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr) ||
	    skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	__be32 spec_dst = 0;
	u32 itag = 0;
	if (ipv4_is_zeronet(saddr)) {
		// A source of 0 is let through for link-local groups only, since a routed group needs a
		// sender that can be checked.
		if (!ipv4_is_local_multicast(daddr))
			return -EINVAL;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else if (fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag) < 0) {
		return -EINVAL;
	}
	struct flowi key = input_key(skb, daddr, saddr, tos, dev);
	struct rtable *rth = rt_alloc(net, &key, net->loopback_dev);
	if (!rth)
		return -ENOBUFS;
	rt_conf_flags(rth, dev, nullptr);
	rth->dst.output = ip_rt_bug;
	rth->dst.input = ip_local_deliver;
	rth->rt_dst = daddr;
	rth->rt_src = saddr;
	rth->rt_iif = dev->ifindex;
	rth->rt_gateway = daddr;
	rth->rt_spec_dst = spec_dst;
	rth->dst.tclassid = itag;
	rth->rt_type = RTN_MULTICAST;
	// ip_route_input comes here only for a group that is ours or that the device routes. In the
	// second case the test below holds and replaces ip_local_deliver, so a group nobody here
	// joined is not delivered locally.
	rth->rt_flags = RTCF_MULTICAST | (our ? RTCF_LOCAL : 0);
	if (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(idev))
		rth->dst.input = ip_mr_input;
	rth->dst.metrics[RTAX_MTU - 1] = rth->dst.dev->mtu;
	RT_CACHE_STAT_INC(in_slow_mc);
	return rt_intern_hash(rt_hash_code((u32)daddr, (u32)saddr ^ ((u32)dev->ifindex << 5)), rth, (struct rtable **)&skb->dst);
}

KAPI int ip_route_input(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	int iif = dev->ifindex;
	struct net *net = dev_net(dev);
	// Masked once, before the search and before any entry is made. The keys of cached input routes
	// thus hold masked values, and TOS can be compared for equality below.
	tos &= IPTOS_RT_MASK;
	unsigned hash = rt_hash_code((u32)daddr, (u32)saddr ^ ((u32)iif << 5));
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable *rth = rt_hash_table[hash].chain; rth; rth = (struct rtable *)rth->dst.next) {
		if (rth->fl.daddr == daddr && rth->fl.saddr == saddr && rth->fl.in_ifindex == iif &&
		    rth->fl.out_ifindex == 0 && rth->fl.mark == skb->mark && rth->fl.tos == tos && rth->net == net) {
			rth->dst.lastuse = jiffies;
			dst_hold(&rth->dst);
			rth->dst.__use++;
			RT_CACHE_STAT_INC(in_hit);
			spin_unlock_bh(rt_hash_lock_addr(hash));
			// The reference taken under the lock now belongs to the packet.
			skb->dst = &rth->dst;
			return 0;
		}
		RT_CACHE_STAT_INC(in_hlist_search);
	}
	spin_unlock_bh(rt_hash_lock_addr(hash));
	if (ipv4_is_multicast(daddr)) {
		struct in_device *idev = __in_dev_get(dev);
		if (!idev)
			return -EINVAL;
		bool our = ip_check_mc(idev, daddr, saddr, ip_hdr(skb)->protocol);
		if (our || (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(idev)))
			return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
		return -EINVAL;
	}
	return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

// ---- feedback ----

KAPI void ip_rt_redirect(__be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr, struct net_device *dev)
{
	struct in_device *idev = in_dev_get(dev);
	if (!idev)
		return;
	struct net *net = dev_net(dev);
	// A router accepts redirects only if the device's and the general setting both allow it; for a
	// plain host either one is enough.
	bool accept = idev->cnf.forwarding ? IN_DEV_ANDCONF(idev, accept_redirects) : IN_DEV_ORCONF(idev, accept_redirects);
	bool refuse = new_gw == old_gw || !accept || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
		      ipv4_is_zeronet(new_gw);
	// Where the medium is not shared, the new gateway must be on the old one's subnet and, with
	// secure_redirects, be a default gateway already known for the device. On shared media any
	// unicast address will do.
	if (!refuse && !IN_DEV_ORCONF(idev, shared_media))
		refuse = !inet_addr_onlink(idev, new_gw, old_gw) ||
			 (IN_DEV_ORCONF(idev, secure_redirects) && ip_fib_check_default(net, new_gw, dev));
	else if (!refuse)
		refuse = inet_addr_type(net, new_gw) != RTN_UNICAST;
	if (refuse) {
		if (IN_DEV_ORCONF(idev, log_martians) && net_ratelimit())
			printk(KERN_INFO "Redirect from %u.%u.%u.%u on %s about %u.%u.%u.%u ignored.\n  "
					 "Advised path = %u.%u.%u.%u -> %u.%u.%u.%u\n",
			       NIPQUAD(old_gw), dev->name, NIPQUAD(new_gw), NIPQUAD(saddr), NIPQUAD(daddr));
		in_dev_put(idev);
		return;
	}
	// Each cached output route from saddr through old_gw to daddr gets a
	// copy that goes through new_gw instead, whether its key named the
	// source (a bound socket's) or not, the device or not.
	const struct {
		__be32 saddr;
		int oif;
	} keys[] = {{saddr, dev->ifindex}, {saddr, 0}, {0, dev->ifindex}, {0, 0}};
	for (const auto &key : keys) {
		unsigned hash = rt_hash_code((u32)daddr, (u32)key.saddr ^ ((u32)key.oif << 5));
		struct rtable *old = nullptr;
		spin_lock_bh(rt_hash_lock_addr(hash));
		for (struct rtable *rth = rt_hash_table[hash].chain; rth; rth = (struct rtable *)rth->dst.next) {
			// Besides the key, the route must really use old_gw on this device: a redirect counts
			// only from the gateway the traffic goes through. Local and failed routes are left
			// alone.
			if (rth->fl.daddr == daddr && rth->fl.saddr == key.saddr && rth->fl.out_ifindex == key.oif &&
			    rth->fl.in_ifindex == 0 && rth->rt_src == saddr && rth->rt_gateway == old_gw &&
			    rth->dst.dev == dev && rth->net == net && !(rth->rt_flags & RTCF_LOCAL) && !rth->dst.error) {
				old = rth;
				dst_hold(&old->dst);
				break;
			}
		}
		spin_unlock_bh(rt_hash_lock_addr(hash));
		if (!old)
			continue;
		// A new entry is made because holders of the old one read its gateway without a lock. It
		// has the same key and therefore belongs in the same bucket.
		struct rtable *rt = rt_alloc(net, &old->fl, dev);
		if (!rt) {
			ip_rt_put(old);
			continue;
		}
		rt->dst.flags = old->dst.flags;
		rt->rt_flags = old->rt_flags | RTCF_REDIRECTED;
		rt->rt_type = old->rt_type;
		rt->rt_dst = old->rt_dst;
		rt->rt_src = old->rt_src;
		rt->rt_iif = old->rt_iif;
		rt->rt_spec_dst = old->rt_spec_dst;
		rt->rt_gateway = new_gw;
		memcpy(rt->dst.metrics, old->dst.metrics, sizeof(rt->dst.metrics));
		rt->dst.input = old->dst.input;
		rt->dst.output = old->dst.output;
		if (old->peer) {
			// Each route puts its peer in ipv4_dst_destroy, so the copy needs a count of its own.
			atomic_inc(&old->peer->refcount);
			rt->peer = old->peer;
		}
		// Only a gateway already resolved takes the traffic: for any
		// other the redirect asks for it and waits for the next one, so
		// a forged gateway that never answers takes nothing.
		struct neighbour *n = arp_bind_neighbour(&rt->dst) ? nullptr : rt->dst.neighbour;
		if (!n || !(n->state & NUD_VALID)) {
			if (n)
				(void)neigh_event_send(n, nullptr);
			ip_rt_put(old);
			ip_rt_put(rt);
			rt_free(rt);
			continue;
		}
		// The old entry has to leave first: its key equals the copy's, and rt_intern_try would
		// otherwise keep it and drop the copy. The call also uses up the reference taken during
		// the search.
		rt_del(hash, old);
		struct rtable *res;
		if (rt_intern_hash(hash, rt, &res) == 0) {
			struct netevent_redirect ne = {&res->dst, &res->dst};
			call_netevent_notifiers(NETEVENT_REDIRECT, &ne);
			// The table and any later user have the entry; the reference we got back is not needed
			// further.
			ip_rt_put(res);
		}
	}
	in_dev_put(idev);
}

KAPI unsigned short ip_rt_frag_needed(struct net *net, const struct iphdr *iph, unsigned short new_mtu)
{
	static constexpr unsigned short mtu_plateau[] = {32000, 17914, 8166, 4352, 2002, 1492};
	unsigned short old_mtu = ntohs(iph->tot_len), est_mtu = 0;
	unsigned short mtu = new_mtu;
	// A usable report is at least 68 and smaller than the datagram that failed, so 1400 for a
	// datagram of 1500 bytes is taken as given. A report of 0 leads to 1492 for a 1500-byte
	// datagram and to 8166 for one of 9000.
	if (mtu < 68 || mtu >= old_mtu) {
		// An old router that gives none: the next plateau below.
		if (old_mtu >= 68) {
			mtu = 68;
			for (unsigned short p : mtu_plateau)
				if (old_mtu > p) {
					mtu = p;
					break;
				}
		}
	}
	// The quoted header does not tell which device or mark the sender's key had. The device is
	// part of the hash, so no single bucket can be picked and the whole table is searched.
	for (unsigned h = 0; h <= rt_hash_mask; h++) {
		spin_lock_bh(rt_hash_lock_addr(h));
		for (struct rtable *rth = rt_hash_table[h].chain; rth; rth = (struct rtable *)rth->dst.next) {
			if (rth->fl.daddr == iph->daddr && rth->fl.saddr == iph->saddr && rth->fl.in_ifindex == 0 &&
			    rth->net == net && !(rth->dst.metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU))) {
				if (mtu < dst_mtu(&rth->dst)) {
					u32 m = mtu < ip_rt_min_pmtu ? (u32)ip_rt_min_pmtu : mtu;
					if (mtu < ip_rt_min_pmtu)
						rth->dst.metrics[RTAX_LOCK - 1] |= 1 << RTAX_MTU;
					rth->dst.metrics[RTAX_MTU - 1] = m;
					rth->dst.expires = jiffies + ip_rt_mtu_expires;
					if (!rth->dst.expires)
						rth->dst.expires = 1;
				}
				est_mtu = (unsigned short)dst_mtu(&rth->dst);
			}
		}
		spin_unlock_bh(rt_hash_lock_addr(h));
	}
	// The MTU now in force on the last matching route, or the reported value if no route matched.
	return est_mtu ? est_mtu : new_mtu;
}

// Redirects back off: each one waits twice as long as the one before,
// and after the ninth nothing is sent until the host has been quiet.
KAPI void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct in_device *idev = in_dev_get(rt->dst.dev);
	if (!idev)
		return;
	bool on = IN_DEV_ANDCONF(idev, send_redirects), log = IN_DEV_ORCONF(idev, log_martians);
	in_dev_put(idev);
	if (!on)
		return;
	if (time_after(jiffies, rt->dst.rate_last + ip_rt_redirect_silence))
		rt->dst.rate_tokens = 0;
	if (rt->dst.rate_tokens >= (unsigned long)ip_rt_redirect_number) {
		// Moved on for suppressed packets too, so the silence is counted from the last packet that
		// called for a redirect, not from the last redirect sent.
		rt->dst.rate_last = jiffies;
		return;
	}
	if (rt->dst.rate_tokens == 0 ||
	    time_after(jiffies, rt->dst.rate_last + (ip_rt_redirect_load << rt->dst.rate_tokens))) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->rt_gateway);
		rt->dst.rate_last = jiffies;
		++rt->dst.rate_tokens;
		// The count reaches the limit once in a series, so a host that ignores redirects is logged
		// once per series.
		if (log && rt->dst.rate_tokens == (unsigned long)ip_rt_redirect_number && net_ratelimit())
			printk(KERN_WARNING "host %u.%u.%u.%u/if%d ignores redirects for %u.%u.%u.%u to %u.%u.%u.%u.\n",
			       NIPQUAD(rt->rt_src), rt->rt_iif, NIPQUAD(rt->rt_dst), NIPQUAD(rt->rt_gateway));
	}
}

// ---- reports ----

// 0 when a multicast route waits for the routing daemon: the answer
// goes out once its entry exists or the wait ends.
static int rt_fill_info(struct sk_buff *skb, struct rtable *rt, u32 pid, u32 seq, int event, unsigned flags,
			bool nowait)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct rtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *r = (struct rtmsg *)nlmsg_data(nlh);
	*r = {AF_INET, 32, (u8)(rt->fl.saddr ? 32 : 0), rt->fl.tos, RT_TABLE_MAIN, 0, RT_SCOPE_UNIVERSE,
	      (u8)rt->rt_type, (rt->rt_flags & 0xFFFF0000) | RTM_F_CLONED};
	if (rt->rt_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	auto put32 = [skb](int type, u32 v) { return nla_put(skb, type, sizeof(v), &v) < 0; };
	bool input = rt->fl.in_ifindex != 0;
	int error = rt->dst.error;
	// Each put yields true when the message has no room left, and the chain stops at the first of
	// them; the half-built message is then cancelled as a whole. Attributes that would only repeat
	// the key or the destination are left out.
	if (put32(RTA_TABLE, RT_TABLE_MAIN) || put32(RTA_DST, rt->rt_dst) ||
	    (rt->fl.saddr && put32(RTA_SRC, rt->fl.saddr)) || (rt->dst.dev && put32(RTA_OIF, (u32)rt->dst.dev->ifindex)) ||
	    (rt->dst.tclassid && put32(RTA_FLOW, rt->dst.tclassid)) ||
	    (input ? put32(RTA_PREFSRC, rt->rt_spec_dst) : rt->rt_src != rt->fl.saddr && put32(RTA_PREFSRC, rt->rt_src)) ||
	    (rt->rt_gateway != rt->rt_dst && put32(RTA_GATEWAY, rt->rt_gateway)) ||
	    rtnetlink_put_metrics(skb, rt->dst.metrics) < 0)
		goto cancel;
	if (input) {
		struct in_device *idev = skb->dev ? __in_dev_get(skb->dev) : nullptr;
		if (ipv4_is_multicast(rt->rt_dst) && !ipv4_is_local_multicast(rt->rt_dst) && idev &&
		    IN_DEV_MFORWARD(idev)) {
			// ipmr_get_route works on the route in skb->dst, so rt is lent to the reply for the
			// call. The old pointer goes back without any change in reference counts.
			struct dst_entry *saved = skb->dst;
			skb->dst = &rt->dst;
			int err = ipmr_get_route(skb, r, nowait);
			skb->dst = saved;
			if (err == 0 && !nowait) {
				nlmsg_cancel(skb, nlh);
				return 0;
			}
			// A message that is too long cancels in both modes. Other errors cancel a single
			// request, but in a dump they are reported in the entry's cache information, so that
			// one route does not end the listing.
			if (err == -EMSGSIZE || (err < 0 && !nowait))
				goto cancel;
			if (err < 0)
				error = err;
		} else if (put32(RTA_IIF, (u32)rt->fl.in_ifindex)) {
			goto cancel;
		}
	}
	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, 0, 0, rt->dst.expires ? (long)(rt->dst.expires - jiffies) : 0,
			       (u32)error))
		goto cancel;
	return nlmsg_end(skb, nlh);
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

KAPI int ip_rt_dump(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	struct net *net = skb->owner_sock->sk_net;
	// Where the last call stopped: the bucket and how many of the reader's entries in it were
	// already sent. The table may change between calls, so an entry can be missed or sent twice.
	long s_h = cb->args[0] < 0 ? 0 : cb->args[0], s_idx = cb->args[1];
	for (long h = s_h; h <= (long)rt_hash_mask; h++, s_idx = 0) {
		long idx = 0;
		spin_lock_bh(rt_hash_lock_addr((unsigned)h));
		for (struct rtable *rt = rt_hash_table[h].chain; rt; rt = (struct rtable *)rt->dst.next) {
			if (rt->net != net)
				continue;
			if (idx++ < s_idx)
				continue;
			// Called with the bucket's spin lock held, so nowait is true and the multicast part
			// must not sleep or queue the request.
			if (rt_fill_info(skb, rt, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, NLM_F_MULTI, true) <= 0) {
				spin_unlock_bh(rt_hash_lock_addr((unsigned)h));
				cb->args[0] = h;
				// idx was already moved past the entry that did not fit. If that was the third,
				// idx is 3 and 2 is stored, so the next call skips two and starts with it.
				cb->args[1] = idx - 1;
				return (int)skb->len;
			}
		}
		spin_unlock_bh(rt_hash_lock_addr((unsigned)h));
	}
	// Past the last bucket: the next call finds nothing to walk and adds nothing, which ends the
	// dump.
	cb->args[0] = (long)rt_hash_mask + 1;
	cb->args[1] = 0;
	return (int)skb->len;
}

// One route resolved for the asker: an input lookup when it names the
// arriving device, else an output one.
static int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh, void *)
{
	struct net *net = in_skb->owner_sock->sk_net;
	if (nlmsg_len(nlh) < (int)sizeof(struct rtmsg))
		return -EINVAL;
	auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
	struct nlattr *tb[RTA_MAX + 1];
	int err = nla_parse(tb, RTA_MAX, (struct nlattr *)((char *)rtm + NLMSG_ALIGN(sizeof(*rtm))),
			    nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(*rtm)), rtm_ipv4_policy);
	if (err < 0)
		return err;
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	auto get = [&tb](int type) -> u32 { return tb[type] ? nla_get_u32(tb[type]) : 0; };
	__be32 src = get(RTA_SRC), dst = get(RTA_DST);
	int iif = (int)get(RTA_IIF);
	struct rtable *rt = nullptr;
	if (iif) {
		struct net_device *dev = __dev_get_by_index(net, iif);
		// Multicast routing's report asks which vif the reply came in by.
		skb->dev = dev;
		// The lookup reads an ICMP packet's header from a buffer of its own.
		struct sk_buff *probe = dev ? alloc_skb(sizeof(struct iphdr), GFP_KERNEL) : nullptr;
		if (!probe) {
			kfree_skb(skb);
			return dev ? -ENOBUFS : -ENODEV;
		}
		skb_reset_network_header(probe);
		memset(skb_put(probe, sizeof(struct iphdr)), 0, sizeof(struct iphdr));
		ip_hdr(probe)->protocol = IPPROTO_ICMP;
		probe->protocol = htons(ETH_P_IP);
		probe->dev = dev;
		// ip_route_input is written for the receive path, where bottom halves are off; the same
		// holds for this call from a process.
		local_bh_disable();
		err = ip_route_input(probe, dst, src, rtm->rtm_tos, dev);
		local_bh_enable();
		if (!err) {
			rt = skb_rtable(probe);
			// The reference moves to rt. Left in place, freeing the probe would put it as well.
			probe->dst = nullptr;
			// An unreachable destination is found as a valid entry with an error inside; the asker
			// gets that error instead of a route.
			if (rt->dst.error)
				err = -rt->dst.error;
		}
		kfree_skb(probe);
	} else {
		struct flowi fl = {};
		fl.daddr = dst;
		fl.saddr = src;
		fl.tos = rtm->rtm_tos;
		fl.out_ifindex = (int)get(RTA_OIF);
		err = ip_route_output_key(net, &rt, &fl);
	}
	if (err) {
		if (rt)
			ip_rt_put(rt);
		kfree_skb(skb);
		return err;
	}
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= RTCF_NOTIFY;
	err = rt_fill_info(skb, rt, NETLINK_CB(in_skb).pid, nlh->nlmsg_seq, RTM_NEWROUTE, 0, false);
	ip_rt_put(rt);
	// 0 ends here too: the multicast request is waiting elsewhere, and this reply buffer is not
	// used for it.
	if (err <= 0) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).pid);
}

// /proc/net/rt_cache: the reader's environment's entries, fixed-width
// lines, from the highest bucket down. The walk holds the bucket's lock
// from one item to the next within a read, never across reads.
struct rt_cache_iter_state {
	struct net *net;
	// The bucket being walked, and so also the one whose lock is held while an entry is out; -1
	// once the walk is over.
	long bucket;
};

static struct rt_cache_iter_state *rt_cache_iter(struct seq_file *seq)
{
	return (struct rt_cache_iter_state *)seq->private_;
}

// The first entry of the reader's from r on, going on to lower buckets;
// none once the last bucket is done, its lock then released.
static __no_lock_analysis struct rtable *rt_cache_from(struct rt_cache_iter_state *st, struct rtable *r)
{
	for (;;) {
		for (; r; r = (struct rtable *)r->dst.next)
			if (r->net == st->net)
				return r;
		// One lock is released before the next is taken, as neighbouring steps must not hold two.
		// When the last bucket is done no lock is held, which is why rt_cache_seq_stop does
		// nothing for a null entry.
		spin_unlock_bh(rt_hash_lock_addr((unsigned)st->bucket));
		if (--st->bucket < 0)
			return nullptr;
		spin_lock_bh(rt_hash_lock_addr((unsigned)st->bucket));
		r = rt_hash_table[st->bucket].chain;
	}
}

static __no_lock_analysis struct rtable *rt_cache_first(struct rt_cache_iter_state *st)
{
	st->net = get_exec_env()->ve_netns;
	st->bucket = (long)rt_hash_mask;
	spin_lock_bh(rt_hash_lock_addr((unsigned)st->bucket));
	return rt_cache_from(st, rt_hash_table[st->bucket].chain);
}

// Position 0 is the header; a seek walks again from the top.
static void *rt_cache_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	struct rt_cache_iter_state *st = rt_cache_iter(seq);
	struct rtable *r = rt_cache_first(st);
	// Position 1 is the first entry, so position 3 steps on twice from it.
	for (loff_t n = *pos - 1; r && n; n--)
		r = rt_cache_from(st, (struct rtable *)r->dst.next);
	return r;
}

static void *rt_cache_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct rt_cache_iter_state *st = rt_cache_iter(seq);
	++*pos;
	if (v == SEQ_START_TOKEN)
		return rt_cache_first(st);
	return rt_cache_from(st, (struct rtable *)((struct rtable *)v)->dst.next);
}

static __no_lock_analysis void rt_cache_seq_stop(struct seq_file *seq, void *v)
{
	// The header is returned before any lock is taken, and the end of the walk has released the
	// last one; only a real entry means that a lock is held.
	if (v && v != SEQ_START_TOKEN)
		spin_unlock_bh(rt_hash_lock_addr((unsigned)rt_cache_iter(seq)->bucket));
}

static int rt_cache_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		// Header and entries are padded to 127 characters, which with the newline makes each line
		// at least 128 bytes.
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\t"
			   "TOS\tHHRef\tHHUptod\tSpecDst");
		return 0;
	}
	auto *r = (struct rtable *)v;
	const u32 *m = r->dst.metrics;
	struct hh_cache *hh = r->dst.hh;
	char line[160];
	// The MTU column is the advertised MSS plus 40, so 1460 shows as 1500, and 0 if none is set.
	// The round-trip metric is kept in eighths, hence the shift by 3. Without a cached link header
	// the two HH columns show -1 and 0.
	snprintf(line, sizeof(line), "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
		 r->dst.dev ? r->dst.dev->name : "*", (unsigned long)r->rt_dst, (unsigned long)r->rt_gateway,
		 r->rt_flags, atomic_read(&r->dst.__refcnt), (unsigned)r->dst.__use, 0, (unsigned long)r->rt_src,
		 m[RTAX_ADVMSS - 1] ? (int)m[RTAX_ADVMSS - 1] + 40 : 0, m[RTAX_WINDOW - 1],
		 (m[RTAX_RTT - 1] >> 3) + m[RTAX_RTTVAR - 1], r->fl.tos, hh ? atomic_read(&hh->refcnt) : -1,
		 hh ? (hh->output == dev_queue_xmit) : 0, r->rt_spec_dst);
	seq_printf(seq, "%-127s\n", line);
	return 0;
}

static const struct seq_operations rt_cache_seq_ops = {
	.start = rt_cache_seq_start,
	.stop = rt_cache_seq_stop,
	.next = rt_cache_seq_next,
	.show = rt_cache_seq_show,
};

static int rt_cache_seq_open(struct inode *, struct file *file)
{
	return seq_open_private(file, &rt_cache_seq_ops, sizeof(struct rt_cache_iter_state));
}

static const struct file_operations rt_cache_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cache_seq_open,
	.release = seq_release_private,
};

// /proc/net/stat/rt_cache: position n > 0 is the n-th possible CPU.
static void *rt_cpu_stat_from(int cpu, loff_t *pos)
{
	// The position is set from the CPU found, not counted up by one. With CPUs 0 and 2 possible,
	// CPU 0 is position 1; the next step starts at CPU 1, skips it and returns CPU 2 as position
	// 3.
	for (; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return &per_cpu(rt_cache_stat, cpu);
	}
	return nullptr;
}

static void *rt_cpu_seq_start(struct seq_file *, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	return rt_cpu_stat_from((int)*pos - 1, pos);
}

static void *rt_cpu_seq_next(struct seq_file *, void *, loff_t *pos) { return rt_cpu_stat_from((int)*pos, pos); }

// The counters are read without locks: nothing to release.
static void rt_cpu_seq_stop(struct seq_file *, void *) {}

static int rt_cpu_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst "
			      "in_martian_src  out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss "
			      "gc_dst_overflow in_hlist_search out_hlist_search\n");
		return 0;
	}
	auto *st = (const struct rt_cache_stat *)v;
	// The first column is the entry count of the whole cache and is the same on each CPU's row;
	// the others belong to the CPU.
	seq_printf(seq, "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
		   atomic_read(&ipv4_dst_ops.entries), st->in_hit, st->in_slow_tot, st->in_slow_mc, st->in_no_route,
		   st->in_brd, st->in_martian_dst, st->in_martian_src, st->out_hit, st->out_slow_tot, st->out_slow_mc,
		   st->gc_total, st->gc_ignored, st->gc_goal_miss, st->gc_dst_overflow, st->in_hlist_search,
		   st->out_hlist_search);
	return 0;
}

static const struct seq_operations rt_cpu_seq_ops = {
	.start = rt_cpu_seq_start,
	.stop = rt_cpu_seq_stop,
	.next = rt_cpu_seq_next,
	.show = rt_cpu_seq_show,
};

static int rt_cpu_seq_open(struct inode *, struct file *file) { return seq_open(file, &rt_cpu_seq_ops); }

static const struct file_operations rt_cpu_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cpu_seq_open,
	.release = seq_release,
};

// /proc/net/rt_acct: the realm counters summed over the CPUs, read in
// whole 32-bit words.
static int ip_rt_acct_read(char *buffer, char **start, long offset, int length, int *eof, void *)
{
	constexpr long size = 256 * sizeof(struct ip_rt_acct);
	if ((offset & 3) || (length & 3))
		return -EIO;
	if (offset >= size) {
		*eof = 1;
		return 0;
	}
	// A read that reaches the end is cut to what is left and marked as the last.
	if (offset + length >= size) {
		length = (int)(size - offset);
		*eof = 1;
	}
	*start = buffer;
	memset(buffer, 0, (size_t)length);
	auto *dst = (u32 *)buffer;
	int cpu;
	for_each_possible_cpu(cpu) {
		// The CPUs' tables lie one after another, size bytes each, so offset addresses the same
		// word in every one of them. Reading at offset 16 sums the fifth word of each table into
		// the first word of the buffer.
		const auto *src = (const u32 *)((const char *)ip_rt_acct + cpu * size + offset);
		for (int i = 0; i < length / 4; i++)
			dst[i] += src[i];
	}
	return length;
}

KAPI void ip_rt_init(void)
{
	// A starting value from memory size and clock; random bytes replace it at the first secret
	// rebuild or full flush.
	rt_hash_rnd = (u32)((num_physpages ^ (num_physpages >> 8)) ^ (jiffies ^ (jiffies >> 7)));
	ipv4_dst_ops.kmem_cachep =
		kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Unless rhash_entries names a size, memory decides: one bucket per 32 KB (a scale of 15) from
	// 128 * 1024 pages on, one per 128 KB (17) below that. The call also sets the mask and the log
	// that the hash and the collectors use.
	rt_hash_table = (struct rt_hash_bucket *)alloc_large_system_hash(
		"IP route cache", sizeof(struct rt_hash_bucket), rhash_entries, num_physpages >= 128 * 1024 ? 15 : 17,
		0, &rt_hash_log, &rt_hash_mask, 0);
	memset(rt_hash_table, 0, (rt_hash_mask + 1) * sizeof(struct rt_hash_bucket));
	for (auto &l : rt_hash_locks)
		spin_lock_init(&l);
	// Collection starts at an average of one entry per bucket; new routes are at risk of being
	// refused at sixteen.
	ipv4_dst_ops.gc_thresh = rt_hash_mask + 1;
	ip_rt_max_size = (int)(rt_hash_mask + 1) * 16;
	devinet_init();
	ip_fib_init();
	rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr);
	// Order 5 gives 32 zeroed pages, from which ip_rt_acct_read takes 256 rows for each possible
	// CPU.
	ip_rt_acct = (struct ip_rt_acct *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 5);
	if (!ip_rt_acct)
		panic("IP: failed to allocate ip_rt_acct\n");
	struct proc_dir_entry *stat = create_proc_entry("rt_cache", 0444, init_net.proc_net_stat);
	if (stat)
		stat->proc_fops = &rt_cpu_seq_fops;
	if (!proc_net_fops_create(&init_net, "rt_cache", 0444, &rt_cache_seq_fops) || !stat ||
	    !create_proc_read_entry("rt_acct", 0444, init_net.proc_net, ip_rt_acct_read, nullptr))
		printk(KERN_ERR "IPv4: cannot make the route cache's /proc files\n");
	xfrm_init();
	xfrm4_init();
	setup_timer(&rt_flush_timer, rt_run_flush, 0);
	setup_timer(&rt_secret_timer, rt_secret_rebuild, 0);
	// The first run of each job comes after one interval plus a random part of another: with 60
	// seconds, somewhere between 60 and 120. Later runs re-arm with the plain interval.
	schedule_delayed_work(&expires_work, (unsigned long)ip_rt_gc_interval + random32() % (unsigned long)ip_rt_gc_interval);
	mod_timer(&rt_secret_timer, jiffies + (unsigned long)ip_rt_secret_interval +
					    random32() % (unsigned long)ip_rt_secret_interval);
}
