// The simple FIFO kinds "pfifo" (a limit in packets) and "bfifo" (a limit
// in bytes): one queue, tail drop. Their data, the limit, is guarded by the
// device's queue lock like the queue itself.
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/netlink.h>
#include <kavix/netdevice.h>
#include <kavix/errno.h>

namespace {

// Two queue kinds share one private limit and differ in how enqueue measures against it: one adds
// the packet's length to the byte backlog, the other compares the number of queued packets.
// fifo_init sets the limit at creation and again on a change, and fifo_dump reports it in the same
// tc_fifo_qopt layout. A packet over the limit goes to qdisc_reshape_fail instead of the queue.
struct fifo_sched_data {
	u32 limit;
};

fifo_sched_data *fifo_data(struct Qdisc *sch) { return (fifo_sched_data *)qdisc_priv(sch); }

int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	// An exact fit is taken: with a limit of 3000 and 1500 bytes queued, one more 1500-byte packet
	// goes in.
	if (likely(sch->qstats.backlog + skb->len <= fifo_data(sch)->limit))
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_reshape_fail(skb, sch);
}

int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	if (likely(skb_queue_len(&sch->q) < fifo_data(sch)->limit))
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_reshape_fail(skb, sch);
}

int fifo_init(struct Qdisc *sch, struct nlattr *opt)
{
	if (!opt) {
		// Without options the device decides. A zero queue length becomes 1, so that one packet
		// still fits; for bfifo, 1000 packets at an MTU of 1500 give 1500000 bytes.
		u32 limit = sch->dev->tx_queue_len ? (u32)sch->dev->tx_queue_len : 1;
		if (sch->ops == &bfifo_qdisc_ops)
			limit *= sch->dev->mtu;
		fifo_data(sch)->limit = limit;
		return 0;
	}
	if (nla_len(opt) < (int)sizeof(struct tc_fifo_qopt))
		return -EINVAL;
	fifo_data(sch)->limit = ((const struct tc_fifo_qopt *)nla_data(opt))->limit;
	return 0;
}

int fifo_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct tc_fifo_qopt opt = {fifo_data(sch)->limit};
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return (int)skb->len;
}

struct sk_buff *fifo_dequeue(struct Qdisc *sch) { return qdisc_dequeue_head(sch); }
unsigned int fifo_drop(struct Qdisc *sch) { return qdisc_queue_drop(sch); }
void fifo_reset(struct Qdisc *sch) { qdisc_reset_queue(sch); }

} // namespace

struct Qdisc_ops pfifo_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "pfifo",
	.priv_size = sizeof(fifo_sched_data),
	.enqueue = pfifo_enqueue,
	.dequeue = fifo_dequeue,
	.requeue = qdisc_requeue,
	.drop = fifo_drop,
	.init = fifo_init,
	.reset = fifo_reset,
	.destroy = nullptr,
	.change = fifo_init,
	.dump = fifo_dump,
	.dump_stats = nullptr,
	.owner = nullptr,
};

struct Qdisc_ops bfifo_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "bfifo",
	.priv_size = sizeof(fifo_sched_data),
	.enqueue = bfifo_enqueue,
	.dequeue = fifo_dequeue,
	.requeue = qdisc_requeue,
	.drop = fifo_drop,
	.init = fifo_init,
	.reset = fifo_reset,
	.destroy = nullptr,
	.change = fifo_init,
	.dump = fifo_dump,
	.dump_stats = nullptr,
	.owner = nullptr,
};
