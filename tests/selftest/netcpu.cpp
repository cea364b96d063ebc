// Frames received on a processor that goes off line before its receive
// softirq runs: its backlog moves to a live processor, where each frame is
// delivered once, the device's references come back to where they were,
// and the processor's backlog is idle for when it comes back.
#include <kavix/selftest.h>
#include <kavix/smp.h>
#include <kavix/delay.h>
#include <kavix/netdevice.h>
#include <kavix/skbuff.h>
#include <net/net_namespace.h>
#include "cpu_dying.h"

namespace {

constexpr int NR = 3;
int queued;

// On the dying processor: the frames wait in its backlog.
void receive_three()
{
	for (int i = 0; i < NR; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
		if (!skb)
			continue;
		skb_put(skb, 32);
		skb->dev = init_net.loopback_dev;
		// No handler takes this type: each frame ends as a counted drop.
		skb->protocol = htons(0x88b5);
		if (netif_rx(skb) == NET_RX_SUCCESS)
			queued++;
	}
}

} // namespace

KSELFTEST_THREADS(netcpu)
{
	if (num_online_cpus() < 2) {
		KT_SKIP("one processor");
		return;
	}
	struct net_device *lo = init_net.loopback_dev;
	const int refs = atomic_read(&lo->refcnt);
	cpu_dying_work dying = {receive_three, NET_RX_SOFTIRQ, -1};
	KT_EXPECT_EQ(down_last_cpu_after(dying), 0);
	KT_EXPECT_EQ(queued, NR);
	for (int t = 0; t < 100 && atomic_read(&lo->refcnt) != refs; t++)
		msleep(10);
	KT_EXPECT_EQ(atomic_read(&lo->refcnt), refs);
	// Back on line, its backlog must be idle, or frames received there
	// would queue behind a schedule that never runs.
	struct softnet_data *old = &per_cpu(softnet_data, dying.cpu);
	KT_EXPECT_EQ(old->input_pkt_queue.qlen, 0u);
	KT_EXPECT(list_empty(&old->poll_list));
	KT_EXPECT(!test_bit(NAPI_STATE_SCHED, &old->backlog.state));
	KT_EXPECT_EQ(cpu_up((unsigned)dying.cpu), 0);
}
