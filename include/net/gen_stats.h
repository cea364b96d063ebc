// Generic statistics of traffic control: the attribute records a dump
// carries (basic counters, rate estimate, queue counters, application data
// and the older fixed record), the writer that fills them into a netlink
// message (net/core/gen_stats.cpp), and the rate estimator that samples
// counters by interval class (net/core/gen_estimator.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/skbuff.h>
#include <net/netlink.h>

// Attribute types inside the statistics nest.
enum {
	TCA_STATS_UNSPEC,
	TCA_STATS_BASIC,
	TCA_STATS_RATE_EST,
	TCA_STATS_QUEUE,
	TCA_STATS_APP,
};

struct gnet_stats_basic {
	u64 bytes;
	u32 packets;
} __packed;
static_assert(sizeof(struct gnet_stats_basic) == 12);

struct gnet_stats_rate_est {
	u32 bps;
	u32 pps;
};
static_assert(sizeof(struct gnet_stats_rate_est) == 8);

struct gnet_stats_queue {
	u32 qlen;
	u32 backlog;
	u32 drops;
	u32 requeues;
	u32 overlimits;
};
static_assert(sizeof(struct gnet_stats_queue) == 20);

// The older fixed record.
struct tc_stats {
	u64 bytes;
	u32 packets;
	u32 drops;
	u32 overlimits;
	u32 bps;
	u32 pps;
	u32 qlen;
	u32 backlog;
};
static_assert(sizeof(struct tc_stats) == 36);

// The estimator's request attribute: a sampling period of 2^interval
// seconds (-2..3) and the averaging weight as a power of two.
struct gnet_estimator {
	signed char interval;
	unsigned char ewma_shift;
};
static_assert(sizeof(struct gnet_estimator) == 2);

// The writer's state; the lock is held from start to finish.
struct stats_dump_state {
	spinlock_t *lock;
	struct sk_buff *skb;
	struct nlattr *tail; // the open statistics nest, or none
	int old_record_type; // 0: no older fixed record wanted
	int old_app_type;    // 0: no older application record wanted
	const void *app_data;
	int app_len;
	struct tc_stats tc_stats;
};

KAPI int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int old_record_type, int old_app_type,
				      spinlock_t *lock, struct stats_dump_state *d);
KAPI int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct stats_dump_state *d);
KAPI int gnet_stats_copy_basic(struct stats_dump_state *d, const struct gnet_stats_basic *b);
KAPI int gnet_stats_copy_rate_est(struct stats_dump_state *d, const struct gnet_stats_rate_est *r);
KAPI int gnet_stats_copy_queue(struct stats_dump_state *d, const struct gnet_stats_queue *q);
KAPI int gnet_stats_copy_app(struct stats_dump_state *d, const void *st, int len);
KAPI int gnet_stats_finish_copy(struct stats_dump_state *d);

KAPI [[nodiscard]] int gen_new_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
					 spinlock_t *stats_lock, struct nlattr *opt);
KAPI void gen_kill_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est);
KAPI [[nodiscard]] int gen_replace_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
					     spinlock_t *stats_lock, struct nlattr *opt);
