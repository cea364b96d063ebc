// "blackhole": every packet is dropped, counted and reported sent, so the
// sender sees no congestion.
#include <net/sch_generic.h>
#include <kavix/init.h>
#include <kavix/printk.h>

namespace {

int blackhole_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	(void)qdisc_drop(skb, sch);
	return NET_XMIT_SUCCESS;
}

struct sk_buff *blackhole_dequeue(struct Qdisc *) { return nullptr; }

struct Qdisc_ops blackhole_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "blackhole",
	.priv_size = 0,
	.enqueue = blackhole_enqueue,
	.dequeue = blackhole_dequeue,
	.requeue = nullptr,
	.drop = nullptr,
	.init = nullptr,
	.reset = nullptr,
	.destroy = nullptr,
	.change = nullptr,
	.dump = nullptr,
	.dump_stats = nullptr,
	.owner = nullptr,
};

int __init blackhole_module_init(void) { return register_qdisc(&blackhole_qdisc_ops); }

} // namespace

device_initcall(blackhole_module_init);
