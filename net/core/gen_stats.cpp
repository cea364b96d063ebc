// The statistics writer of traffic-control dumps: the typed records go into
// a nested attribute, and the older fixed and application records follow
// it when a dumper asks for them. A message without room ends the copy
// with -1 and the lock already dropped, so the dumper can cancel it.
#include <net/gen_stats.h>
#include <kavix/string.h>

static __no_lock_analysis int gnet_stats_copy(struct stats_dump_state *d, int type, const void *buf, int size)
{
	if (nla_put(d->skb, type, size, buf)) {
		spin_unlock_bh(d->lock);
		return -1;
	}
	return 0;
}

KAPI __no_lock_analysis int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int old_record_type, int old_app_type,
				      spinlock_t *lock, struct stats_dump_state *d)
{
	memset(d, 0, sizeof(*d));
	spin_lock_bh(lock);
	d->lock = lock;
	if (type)
		d->tail = (struct nlattr *)skb->tail;
	d->skb = skb;
	d->old_record_type = old_record_type;
	d->old_app_type = old_app_type;
	return d->tail ? gnet_stats_copy(d, type, nullptr, 0) : 0;
}

KAPI int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct stats_dump_state *d)
{
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

KAPI int gnet_stats_copy_basic(struct stats_dump_state *d, const struct gnet_stats_basic *b)
{
	if (d->old_record_type) {
		d->tc_stats.bytes = b->bytes;
		d->tc_stats.packets = b->packets;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_BASIC, b, sizeof(*b)) : 0;
}

KAPI int gnet_stats_copy_rate_est(struct stats_dump_state *d, const struct gnet_stats_rate_est *r)
{
	if (d->old_record_type) {
		d->tc_stats.bps = r->bps;
		d->tc_stats.pps = r->pps;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_RATE_EST, r, sizeof(*r)) : 0;
}

KAPI int gnet_stats_copy_queue(struct stats_dump_state *d, const struct gnet_stats_queue *q)
{
	if (d->old_record_type) {
		d->tc_stats.drops = q->drops;
		d->tc_stats.qlen = q->qlen;
		d->tc_stats.backlog = q->backlog;
		d->tc_stats.overlimits = q->overlimits;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q)) : 0;
}

KAPI int gnet_stats_copy_app(struct stats_dump_state *d, const void *st, int len)
{
	if (d->old_app_type) {
		d->app_data = st;
		d->app_len = len;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_APP, st, len) : 0;
}

KAPI __no_lock_analysis int gnet_stats_finish_copy(struct stats_dump_state *d)
{
	if (d->tail)
		d->tail->nla_len = (u16)(d->skb->tail - (unsigned char *)d->tail);
	if (d->old_record_type && gnet_stats_copy(d, d->old_record_type, &d->tc_stats, sizeof(d->tc_stats)) < 0)
		return -1;
	if (d->old_app_type && d->app_data && gnet_stats_copy(d, d->old_app_type, d->app_data, d->app_len) < 0)
		return -1;
	spin_unlock_bh(d->lock);
	return 0;
}
