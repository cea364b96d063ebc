// The rate estimator of queueing disciplines and actions: exponentially
// weighted byte and packet rates, sampled by one timer per interval class
// (250 ms to 8 s). The sampler walks its class under RCU and takes each
// owner's statistics lock, then est_lock for reading; removal detaches the
// counters under est_lock written and frees after a grace period.
#include <net/gen_stats.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/rculist.h>
#include <kavix/rcupdate.h>
#include <kavix/slab.h>
#include <kavix/errno.h>

// Each estimator remembers the counter values of its previous sample and two scaled moving
// averages. A timer tick turns the growth since then into a per-second rate, moves the averages
// towards it and writes rounded results into the owner's rate record. The first estimator added to
// an interval class starts that class's timer, which rearms itself while the class has members.
// Replacing an estimator removes the old one and adds a new one, which starts from the rates
// already published.
#define EST_MAX_INTERVAL 5

struct gen_estimator {
	struct list_head list;
	struct gnet_stats_basic *bstats; // none once detached
	struct gnet_stats_rate_est *rate_est;
	spinlock_t *stats_lock;
	int ewma_shift;
	u64 last_bytes;
	u32 last_packets;
	u32 avg_packets; // packets per second x 1024
	u32 avg_bytes;	 // bytes per second x 32
	struct rcu_head e_rcu;
};

struct gen_estimator_head {
	struct timer_list timer;
	struct list_head list;
};

static struct gen_estimator_head elist[EST_MAX_INTERVAL + 1];
static DEFINE_RWLOCK(est_lock);

// Index 0 gives HZ / 4, a quarter second; each step doubles it, so index 2 is one second and index
// 5 eight.
static unsigned long est_period(int idx) { return ((unsigned long)HZ << idx) / 4; }

static void est_timer(unsigned long arg)
{
	int idx = (int)arg;
	rcu_read_lock();
	struct gen_estimator *e;
	list_for_each_entry(e, &elist[idx].list, list) {
		SpinGuard stats(e->stats_lock);
		ReadGuard detach(&est_lock);
		if (!e->bstats)
			continue;
		u64 nbytes = e->bstats->bytes;
		u32 npackets = e->bstats->packets;
		// The shift both scales by 32 and divides by the interval: at index 0 there are four
		// samples a second, so growth is multiplied by 4 x 32 = 128, a shift of 7; at index 5 by
		// 32 / 8 = 4, a shift of 2.
		u32 rate = (u32)(nbytes - e->last_bytes) << (7 - idx);
		e->last_bytes = nbytes;
		// The signed difference lets the average fall as well as rise, by 1 / 2^ewma_shift of the
		// gap.
		e->avg_bytes += (u32)(((s32)rate - (s32)e->avg_bytes) >> e->ewma_shift);
		e->rate_est->bps = (e->avg_bytes + 0xF) >> 5;
		rate = (npackets - e->last_packets) << (12 - idx);
		e->last_packets = npackets;
		e->avg_packets += (u32)(((s32)rate - (s32)e->avg_packets) >> e->ewma_shift);
		e->rate_est->pps = (e->avg_packets + 0x1FF) >> 10;
	}
	if (!list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + est_period(idx));
	rcu_read_unlock();
}

KAPI int gen_new_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
			   spinlock_t *stats_lock, struct nlattr *opt)
{
	const struct gnet_estimator *parm = (const struct gnet_estimator *)nla_data(opt);
	if (nla_len(opt) < (int)sizeof(*parm))
		return -EINVAL;
	// -2 to 3 map to the indexes 0 to 5 of elist.
	if (parm->interval < -2 || parm->interval > 3)
		return -EINVAL;
	struct gen_estimator *est = (struct gen_estimator *)kzalloc(sizeof(*est), GFP_KERNEL);
	if (!est)
		return -ENOBUFS;
	int idx = parm->interval + 2;
	est->bstats = bstats;
	est->rate_est = rate_est;
	est->stats_lock = stats_lock;
	est->ewma_shift = parm->ewma_shift;
	est->last_bytes = bstats->bytes;
	est->avg_bytes = rate_est->bps << 5;
	est->last_packets = bstats->packets;
	est->avg_packets = rate_est->pps << 10;
	// A class is set up on first use; a null timer function marks one that never was, which
	// gen_kill_estimator skips.
	if (!elist[idx].timer.function) {
		INIT_LIST_HEAD(&elist[idx].list);
		setup_timer(&elist[idx].timer, est_timer, (unsigned long)idx);
	}
	if (list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + est_period(idx));
	list_add_rcu(&est->list, &elist[idx].list);
	return 0;
}

static void __gen_kill_estimator(struct rcu_head *head)
{
	kfree(container_of(head, struct gen_estimator, e_rcu));
}

KAPI void gen_kill_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est)
{
	for (int idx = 0; idx <= EST_MAX_INTERVAL; idx++) {
		if (!elist[idx].timer.function)
			continue;
		struct gen_estimator *e, *n;
		list_for_each_entry_safe(e, n, &elist[idx].list, list) {
			if (e->rate_est != rate_est || e->bstats != bstats)
				continue;
			write_lock_bh(&est_lock);
			// A sampler that still reaches the entry through RCU sees the null and skips it, so
			// the owner's counters are not touched after this.
			e->bstats = nullptr;
			write_unlock_bh(&est_lock);
			list_del_rcu(&e->list);
			call_rcu(&e->e_rcu, __gen_kill_estimator);
		}
		// An empty class samples no more.
		if (list_empty(&elist[idx].list))
			del_timer(&elist[idx].timer);
	}
}

KAPI int gen_replace_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
			       spinlock_t *stats_lock, struct nlattr *opt)
{
	gen_kill_estimator(bstats, rate_est);
	return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}
