// Test module for the two NE2000 cards on one QEMU hub (of the ne2k
// module, both up): at load it sends a 42-byte frame from the first card to
// the second and checks
// that eth1 receives it as the 60-byte minimum with the payload intact and
// zero padding. With checks=1, then the second card's receive filter as the chip core
// loads it: another station's frame only in promiscuous mode, a group's
// only while the card's multicast list holds it; and a burst larger than the transmit ring
// stops the first card's queue, which wakes to deliver every frame. With
// frames=N it then times N frames (one sent, one received) and prints the
// figure as the benchmarks do.
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/init.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/if_ether.h>
#include <kavix/skbuff.h>
#include <kavix/completion.h>
#include <kavix/jiffies.h>
#include <kavix/bench.h>
#include <asm/processor.h>
#include <asm/div64.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/rtnetlink.h>
#include <kavix/interrupt.h>
#include <kavix/delay.h>
#include "ne2k.h"

MODULE_DESCRIPTION("test: a frame between two NE2000 cards");

namespace {

constexpr u16 TEST_PROTO = 0x88b5;
constexpr unsigned FRAME = 42, PAYLOAD = FRAME - ETH_HLEN;

int frames, checks;
struct net_device *tx_dev, *rx_dev;
struct completion got;
int heard;
unsigned rx_len;
bool payload_ok, padding_ok;

int frame_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	rx_len = skb->len + ETH_HLEN;
	payload_ok = skb->len >= PAYLOAD;
	padding_ok = true;
	for (unsigned i = 0; i < skb->len; i++) {
		u8 want = i < PAYLOAD ? (u8)(i + 1) : 0;
		if (skb->data[i] != want) {
			if (i < PAYLOAD)
				payload_ok = false;
			else
				padding_ok = false;
		}
	}
	heard++;
	kfree_skb(skb);
	complete(&got);
	return 0;
}

struct packet_type frame_pt = {
	.type = htons(TEST_PROTO),
	.dev = nullptr,
	.func = frame_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

bool send_to(const u8 *dest)
{
	struct sk_buff *skb = alloc_skb(FRAME + 16, GFP_KERNEL);
	if (!skb)
		return false;
	skb_reserve(skb, 16);
	u8 *p = (u8 *)skb_put(skb, PAYLOAD);
	for (unsigned i = 0; i < PAYLOAD; i++)
		p[i] = (u8)(i + 1);
	skb->dev = tx_dev;
	skb->protocol = htons(TEST_PROTO);
	if (dev_hard_header(skb, tx_dev, TEST_PROTO, dest, tx_dev->address, skb->len) < 0) {
		kfree_skb(skb);
		return false;
	}
	return dev_queue_xmit(skb) == NET_XMIT_SUCCESS;
}

bool send_one(void) { return send_to(rx_dev->address); }

int set_flags(struct net_device *dev, unsigned flags)
{
	rtnl_lock();
	int err = dev_change_flags(dev, flags);
	rtnl_unlock();
	return err;
}

// Whether a frame to dest reaches the second card's handler.
bool heard_at(const u8 *dest)
{
	init_completion(&got);
	return send_to(dest) && wait_for_completion_interruptible_timeout(&got, HZ / 5) > 0;
}

void check_filters(void)
{
	static const u8 stranger[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99}, group[ETH_ALEN] = {0x01, 0, 0x5e, 0, 0, 0xfb};
	unsigned flags = rx_dev->flags;
	bool plain = heard_at(stranger);
	int promisc_err = set_flags(rx_dev, flags | IFF_PROMISC);
	bool promisc = heard_at(stranger);
	(void)set_flags(rx_dev, flags);
	bool after = heard_at(stranger);
	printk(KERN_INFO "ne2kframe: stranger's frame heard %s, promiscuous %s (%d), after %s\n", plain ? "yes" : "no",
	       promisc ? "yes" : "no", promisc_err, after ? "yes" : "no");
	bool unjoined = heard_at(group);
	int add_err = dev_mc_add(rx_dev, (void *)group, ETH_ALEN, 0);
	bool joined = heard_at(group);
	int del_err = dev_mc_delete(rx_dev, (void *)group, ETH_ALEN, 0);
	bool left = heard_at(group);
	printk(KERN_INFO "ne2kframe: group frame heard %s, joined %s (%d), left %s (%d)\n", unjoined ? "yes" : "no",
	       joined ? "yes" : "no", add_err, left ? "yes" : "no", del_err);
}

// Frames queued while the card's interrupt is held off (QEMU's card
// sends at once, so only then do its completions lag): the two-buffer
// ring fills and stops the queue, and the transmit interrupt, once let
// through, wakes it to send the rest.
void check_full_ring(void)
{
	constexpr int BURST = 24;
	heard = 0;
	init_completion(&got);
	bool stopped = false;
	int queued = 0;
	disable_irq(tx_dev->irq);
	for (; queued < BURST && send_one(); queued++)
		stopped |= netif_queue_stopped(tx_dev);
	enable_irq(tx_dev->irq);
	for (int i = 0; i < 100 && heard < BURST; i++)
		msleep(10);
	printk(KERN_INFO "ne2kframe: burst of %d, queue stopped %s, %d received, queue %s\n", queued,
	       stopped ? "yes" : "no", heard, netif_queue_stopped(tx_dev) ? "stopped" : "awake");
}

// The benchmarks' line (kernel/bench.cpp's form), from the processor's
// rate: under -icount one cycle is one guest instruction.
void report(unsigned long ops, u64 cycles)
{
	if (!ops)
		ops = 1;
	u64 ns = cycles * 1000;
	do_div(ns, (u32)(cpu_khz / 1000));
	u64 ns_x10 = ns * 10;
	do_div(ns_x10, (u32)ops);
	u64 rate = (u64)ops * 1000000000ULL;
	do_div(rate, ns ? (u32)ns : 1u);
	u32 v = (u32)ns_x10, whole = v / 10, tenth = v % 10;
	printk(KERN_INFO "bench ne2k frame between two cards: %lu ops, %u.%u ns/op, %llu ops/s\n", ops, whole, tenth,
	       (unsigned long long)rate);
}

int ne2kframe_init(void)
{
	tx_dev = ne2k_card(0);
	rx_dev = ne2k_card(1);
	if (!tx_dev || !rx_dev || !netif_running(tx_dev) || !netif_running(rx_dev))
		return -ENODEV;
	frame_pt.dev = rx_dev;
	dev_add_pack(&frame_pt);
	init_completion(&got);
	if (!send_one() || wait_for_completion_interruptible_timeout(&got, HZ) <= 0) {
		printk(KERN_INFO "ne2kframe: no frame arrived\n");
	} else {
		printk(KERN_INFO "ne2kframe: sent %u bytes, %s received %u, payload %s, padding %s\n", FRAME,
		       rx_dev->name, rx_len, payload_ok ? "intact" : "damaged", padding_ok ? "zero" : "not zero");
		if (checks) {
			check_filters();
			check_full_ring();
		}
		if (frames > 0) {
			u64 start = bench_cycles();
			int done = 0;
			for (; done < frames; done++) {
				init_completion(&got);
				if (!send_one() || wait_for_completion_interruptible_timeout(&got, HZ) <= 0)
					break;
			}
			report((unsigned long)done, bench_cycles() - start);
		}
	}
	dev_remove_pack(&frame_pt);
	return 0;
}

void ne2kframe_exit(void) {}

} // namespace

module_param(frames, int, 0);
module_param(checks, int, 0);
module_init(ne2kframe_init);
module_exit(ne2kframe_exit);
