// Multicast routing: the daemon's socket declares virtual interfaces and
// (source, group) entries; packets arriving on a vif are copied out of
// every vif whose threshold their TTL beats, and those without an entry
// wait briefly while the daemon is asked.  PIM registers are unwrapped
// and received again on "pimreg".
//
// There is one table for the system: only the host environment may drive
// it, since a daemon's exit wipes every entry it made.
#include <kavix/mroute.h>
#include <kavix/igmp.h>
#include <kavix/inetdevice.h>
#include <kavix/netdevice.h>
#include <kavix/netfilter.h>
#include <kavix/notifier.h>
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/net_ratelimit.h>
#include <kavix/capability.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/jiffies.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/in.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/raw.h>
#include <net/netlink.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>

namespace {

// The number of hash lines in mfc_cache_array; mfc_hash has to return values below it.
constexpr int MFC_LINES = 64;
constexpr int MAX_UNRESOLVED = 10;
// Together with MAX_UNRESOLVED this bounds what waits for the daemon: 10 entries of 4 packets, 40
// packets at most.
constexpr unsigned MAX_HELD = 4;
constexpr unsigned long UNRES_LIFE = 10 * HZ;
constexpr unsigned long ASSERT_GAP = 3 * HZ;

// A slot is in use exactly when dev is set. vif_delete leaves the other fields as they were, so
// they mean nothing until dev has been tested.
struct vif_device {
	struct net_device *dev; // null: the slot is free
	unsigned long bytes_in, bytes_out, pkt_in, pkt_out;
	unsigned long rate_limit;
	u8 threshold;
	u16 flags;
	__be32 local, remote;
	// The interface index used for the route lookup on output.
	int link;
};

// One type for two places: resolved entries hang in mfc_cache_array, pending ones in
// mfc_unres_queue, both through next. The held queue is used just while an entry is pending.
struct mfc_cache {
	struct mfc_cache *next;
	__be32 mfc_mcastgrp, mfc_origin;
	vifi_t mfc_parent;
	int mfc_flags;
	// Resolved entries.
	unsigned long last_assert;
	struct mfc_outputs out;
	unsigned long bytes, pkt, wrong_if;
	// Unresolved ones.
	unsigned long expires;
	struct sk_buff_head held;
};

struct vif_device vif_table[MAXVIFS];
// One past the highest slot in use, the bound of the loops over the table. Free slots may lie
// below it, so those loops still test dev.
int maxvif;
int reg_vif_num = -1;
struct mfc_cache *mfc_cache_array[MFC_LINES];
// Set without a reference of its own: the router-alert entry made by ip_ra_control holds one, and
// mrtsock_destruct clears this pointer before that reference is dropped.
struct sock *mroute_socket;
int mroute_do_assert, mroute_do_pim;
// Interfaces, resolved entries and mroute_socket are changed with the RTNL held and this lock
// taken for writing. A holder of the RTNL may therefore read them without it, while the packet
// path takes it for reading.
DEFINE_RWLOCK(mrt_lock);

struct mfc_cache *mfc_unres_queue;
atomic_t cache_resolve_queue_len;
// Guards the pending queue. It is taken inside mrt_lock when a packet finds no entry, so code
// holding it must not go on to take mrt_lock.
DEFINE_SPINLOCK(mfc_unres_lock);
struct timer_list ipmr_expire_timer;

struct kmem_cache *mrt_cachep;

bool vif_used(int v) { return vif_table[v].dev != nullptr; }

struct net *exec_net() { return get_exec_env()->ve_netns; }

// The entry comes back without a reference, so the caller must hold mrt_lock or the RTNL for as
// long as it uses it.
struct mfc_cache *ipmr_cache_find(__be32 origin, __be32 group)
{
	for (struct mfc_cache *c = mfc_cache_array[mfc_hash(group, origin)]; c; c = c->next)
		if (c->mfc_origin == origin && c->mfc_mcastgrp == group)
			return c;
	return nullptr;
}

int ipmr_find_vif(struct net_device *dev)
{
	for (int v = maxvif - 1; v >= 0; v--)
		if (vif_table[v].dev == dev)
			return v;
	return -1;
}

void ipmr_update_thresholds(struct mfc_cache *c, const u8 *ttls)
{
	mfc_set_outputs(&c->out, ttls, maxvif, vif_used);
}

// ---- upcalls ----

int ipmr_cache_report(struct sk_buff *pkt, vifi_t vifi, int assert)
{
	const struct iphdr *piph = ip_hdr(pkt);
	struct sk_buff *skb;
	if (assert == IGMPMSG_WHOLEPKT) {
		// The daemon gets the whole packet behind an extra IP header, and the message fields are
		// laid over that header. The copy leaves pkt untouched and still owned by the caller.
		skb = skb_realloc_headroom(pkt, sizeof(struct iphdr));
		if (!skb)
			return -ENOBUFS;
		skb_push(skb, sizeof(struct iphdr));
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		auto *msg = (struct igmpmsg *)skb->data;
		memcpy(msg, piph, sizeof(struct iphdr));
		msg->im_msgtype = IGMPMSG_WHOLEPKT;
		msg->im_mbz = 0;
		msg->im_vif = (u8)reg_vif_num;
		ip_hdr(skb)->ihl = sizeof(struct iphdr) >> 2;
		// The new header is counted in: a packet of 100 bytes is reported with a total length of
		// 120.
		ip_hdr(skb)->tot_len = htons((u16)(ntohs(piph->tot_len) + sizeof(struct iphdr)));
	} else {
		skb = alloc_skb(128, GFP_ATOMIC);
		if (!skb)
			return -ENOBUFS;
		// Here just the packet's header and a small IGMP header are sent. Even with the longest IP
		// header that is 60 + 8 = 68 bytes, well within the 128 allocated.
		unsigned ihl = piph->ihl * 4u;
		skb_reset_network_header(skb);
		memcpy(skb_put(skb, ihl), piph, ihl);
		// Protocol 0 lets the daemon tell this message from real IGMP packets, which reach it on
		// the same socket.
		ip_hdr(skb)->protocol = 0;
		auto *msg = (struct igmpmsg *)skb->network_header;
		msg->im_vif = (u8)vifi;
		if (pkt->dst) {
			// Both packets will release the route when they are freed, so the second needs a
			// reference of its own.
			dst_hold(pkt->dst);
			skb->dst = pkt->dst;
		}
		auto *igmp = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
		skb->transport_header = (unsigned char *)igmp;
		*igmp = {};
		igmp->type = (u8)assert;
		msg->im_msgtype = (u8)assert;
		ip_hdr(skb)->tot_len = htons((u16)skb->len);
	}
	// The callers hold mrt_lock for reading, so the socket cannot be cleared between this test and
	// its use below.
	if (!mroute_socket) {
		kfree_skb(skb);
		return -EINVAL;
	}
	int ret = sock_queue_rcv_skb(mroute_socket, skb);
	if (ret < 0) {
		if (net_ratelimit())
			printk(KERN_WARNING "mroute: pending queue full, dropping entries.\n");
		// A refused packet is still ours to free. The error goes back so that
		// ipmr_cache_unresolved does not keep an entry the daemon was never told of.
		kfree_skb(skb);
	}
	return ret;
}

// ---- route reports waiting for an entry ----

// A held route request is the reply being built, behind a header whose
// version is 0.
bool is_route_request(const struct sk_buff *skb) { return ip_hdr(skb)->version == 0; }

// Returns 1, or -EMSGSIZE with the message cut back to its length on entry. The interfaces are
// read without a lock here: the caller holds mrt_lock or, when a waiting request is answered, the
// RTNL.
int ipmr_fill_mroute(struct sk_buff *skb, struct mfc_cache *c, struct rtmsg *rtm)
{
	unsigned char *b = skb->tail;
	struct net_device *in = c->mfc_parent < MAXVIFS ? vif_table[c->mfc_parent].dev : nullptr;
	if (in) {
		u32 iif = (u32)in->ifindex;
		if (skb_tailroom(skb) < 8 || nla_put(skb, RTA_IIF, 4, &iif) < 0)
			goto trim;
	}
	{
		struct nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
		if (!mp)
			goto trim;
		for (int v = c->out.minvif; v < c->out.maxvif; v++) {
			// A threshold of 255 marks a vif that is no output of this entry; a vif deleted since
			// the entry was made is skipped as well.
			if (c->out.ttls[v] >= 255 || !vif_table[v].dev)
				continue;
			if (skb_tailroom(skb) < 12)
				goto trim;
			auto *nh = (struct rtnexthop *)skb_put(skb, sizeof(struct rtnexthop));
			*nh = {sizeof(struct rtnexthop), 0, c->out.ttls[v], vif_table[v].dev->ifindex};
		}
		nla_nest_end(skb, mp);
	}
	rtm->rtm_type = RTN_MULTICAST;
	return 1;
trim:
	nlmsg_trim(skb, b);
	return -EMSGSIZE;
}

// The waiting request's answer: the filled route, or an error message.
void answer_route_request(struct sk_buff *skb, struct mfc_cache *c, int err)
{
	// Removes the placeholder IP header that ipmr_get_route put in front, so the data starts at
	// the netlink header again.
	__skb_pull(skb, sizeof(struct iphdr));
	auto *nlh = (struct nlmsghdr *)skb->data;
	u32 pid = nlh->nlmsg_pid;
	// The route attributes are added after what the message already holds, hence the length is
	// taken again from the tail. If they do not fit, the requester gets -EMSGSIZE in place of the
	// route.
	if (c && ipmr_fill_mroute(skb, c, (struct rtmsg *)nlmsg_data(nlh)) > 0) {
		nlh->nlmsg_len = (u32)(skb->tail - (unsigned char *)nlh);
	} else {
		if (c)
			err = -EMSGSIZE;
		nlh->nlmsg_type = NLMSG_ERROR;
		nlh->nlmsg_len = NLMSG_LENGTH(sizeof(struct nlmsgerr));
		__skb_trim(skb, (unsigned)((unsigned char *)nlh - skb->data) + nlh->nlmsg_len);
		auto *e = (struct nlmsgerr *)nlmsg_data(nlh);
		e->error = err;
		memset(&e->msg, 0, sizeof(e->msg));
	}
	(void)rtnl_unicast(skb, &init_net, pid);
}

// ---- the unresolved queue ----

void ipmr_destroy_unres(struct mfc_cache *c)
{
	// The entry must already be off the queue, since it is freed here. Waiting route requests are
	// answered with -ETIMEDOUT so that the asker is not left hanging; packets are just dropped.
	atomic_dec(&cache_resolve_queue_len);
	while (struct sk_buff *skb = __skb_dequeue(&c->held)) {
		if (is_route_request(skb))
			answer_route_request(skb, nullptr, -ETIMEDOUT);
		else
			kfree_skb(skb);
	}
	kmem_cache_free(mrt_cachep, c);
}

void ipmr_expire_process(unsigned long)
{
	// A lock in use is not waited for in the timer; the work is put off by a tenth of a second.
	if (!spin_trylock(&mfc_unres_lock)) {
		mod_timer(&ipmr_expire_timer, jiffies + HZ / 10);
		return;
	}
	if (atomic_read(&cache_resolve_queue_len)) {
		unsigned long now = jiffies, next = UNRES_LIFE;
		for (struct mfc_cache **cp = &mfc_unres_queue; *cp;) {
			struct mfc_cache *c = *cp;
			if (time_after(c->expires, now)) {
				// Keeps the shortest remaining life for rearming: with entries that have 3 and 7
				// seconds left, the timer runs again in 3. If no entry remains it is not armed at
				// all.
				next = min(next, c->expires - now);
				cp = &c->next;
				continue;
			}
			*cp = c->next;
			ipmr_destroy_unres(c);
		}
		if (atomic_read(&cache_resolve_queue_len))
			mod_timer(&ipmr_expire_timer, jiffies + next);
	}
	spin_unlock(&mfc_unres_lock);
}

struct mfc_cache *ipmr_cache_alloc(gfp_t gfp)
{
	auto *c = (struct mfc_cache *)kmem_cache_zalloc(mrt_cachep, gfp);
	if (c) {
		// With minvif at its largest and maxvif at 0 the range of outputs is empty, so loops over
		// a new entry do nothing until its thresholds are set.
		c->out.minvif = MAXVIFS;
		skb_queue_head_init(&c->held);
	}
	return c;
}

// Takes over the packet whatever it returns: it is queued on the entry or freed. 0 means that it
// waits, either for ipmr_mfc_add or for the timeout.
int ipmr_cache_unresolved(vifi_t vifi, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	SpinBhGuard g(&mfc_unres_lock);
	struct mfc_cache *c = mfc_unres_queue;
	while (c && !(c->mfc_mcastgrp == iph->daddr && c->mfc_origin == iph->saddr))
		c = c->next;
	if (!c) {
		// The limit is tested under the lock, so two packets cannot both take the last place. The
		// allocation is atomic because a spinlock is held.
		if (atomic_read(&cache_resolve_queue_len) >= MAX_UNRESOLVED || !(c = ipmr_cache_alloc(GFP_ATOMIC))) {
			kfree_skb(skb);
			return -ENOBUFS;
		}
		c->mfc_parent = 0xffff;
		c->mfc_origin = iph->saddr;
		c->mfc_mcastgrp = iph->daddr;
		c->expires = jiffies + UNRES_LIFE;
		// The daemon is asked once, when the entry is made; later packets of the same pair just
		// join the queue. If the question cannot be delivered the entry is dropped before it is
		// linked, so the next packet asks again.
		if (int err = ipmr_cache_report(skb, vifi, IGMPMSG_NOCACHE); err < 0) {
			kmem_cache_free(mrt_cachep, c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&cache_resolve_queue_len);
		c->next = mfc_unres_queue;
		mfc_unres_queue = c;
		mod_timer(&ipmr_expire_timer, c->expires);
	}
	// A full queue refuses the newcomer and keeps the older packets. The fifth packet of a pair is
	// therefore dropped, while the entry goes on waiting.
	if (skb_queue_len(&c->held) >= MAX_HELD) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	__skb_queue_tail(&c->held, skb);
	return 0;
}

// ---- the register device ----

int reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
	{
		// Held for the report, which reads both reg_vif_num and mroute_socket. The daemon receives
		// a copy, so the packet itself is freed below whether or not the report went through.
		ReadGuard g(&mrt_lock);
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		(void)ipmr_cache_report(skb, (vifi_t)reg_vif_num, IGMPMSG_WHOLEPKT);
	}
	kfree_skb(skb);
	return 0;
}

struct net_device_stats *reg_vif_get_stats(struct net_device *dev) { return &dev->stats; }

void reg_vif_setup(struct net_device *dev)
{
	dev->type = ARPHRD_PIMREG;
	// Room is left for the outer IP header and the 8 bytes of the PIM register: 1500 - 20 - 8 =
	// 1472.
	dev->mtu = ETH_DATA_LEN - sizeof(struct iphdr) - 8;
	dev->flags = IFF_NOARP;
	dev->hard_start_xmit = reg_vif_xmit;
	dev->get_stats = reg_vif_get_stats;
	// The device is freed by its destructor when it is unregistered, so after a successful
	// registration nobody calls free_netdev on it directly.
	dev->destructor = free_netdev;
}

struct net_device *ipmr_reg_vif(void)
{
	struct net_device *dev = alloc_netdev(0, "pimreg", reg_vif_setup);
	if (!dev)
		return nullptr;
	if (register_netdevice(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	dev->iflink = 0;
	struct in_device *idev = __in_dev_get(dev);
	if (idev) {
		// Packets unwrapped from registers carry distant source addresses that are not routed
		// through this device, and source validation would drop them.
		idev->cnf.rp_filter = 0;
		if (!dev_open(dev))
			return dev;
	}
	// Unregistering waits for the device's users, who may need the lock.
	rtnl_unlock();
	// The RTNL was let go for a moment, so what the caller read before may have changed. vif_add
	// returns at once on the null result.
	rtnl_lock();
	unregister_netdevice(dev);
	return nullptr;
}

// A tunnel vif is a "dvmrp%d" device that the IP-in-IP driver's "tunl0"
// makes on request. No unit of this system brings that driver, so there
// are none: the request is refused (-ENOBUFS) as when "tunl0" is missing,
// and the forwarding path never meets a tunnel vif.
struct net_device *ipmr_new_tunnel(struct vifctl *) { return nullptr; }

// ---- output ----

void ipmr_queue_xmit(struct sk_buff *skb, int vifi)
{
	// Consumes the packet on every path. It runs with mrt_lock held for reading by ip_mr_forward,
	// which keeps the slot from being emptied meanwhile.
	struct vif_device *vif = &vif_table[vifi];
	struct net_device *dev = vif->dev;
	if (!dev)
		goto drop;
	// Output on the register vif means handing the packet to the daemon, which gets a copy; the
	// packet itself is then dropped and no route is looked up.
	if (vif->flags & VIFF_REGISTER) {
		vif->pkt_out++;
		vif->bytes_out += skb->len;
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		(void)ipmr_cache_report(skb, (vifi_t)vifi, IGMPMSG_WHOLEPKT);
		goto drop;
	}
	{
		struct iphdr *iph = ip_hdr(skb);
		unsigned encap = (vif->flags & VIFF_TUNNEL) ? sizeof(struct iphdr) : 0;
		struct flowi fl = {};
		fl.out_ifindex = vif->link;
		fl.tos = (u8)(iph->tos & 0x1e);
		fl.proto = IPPROTO_IPIP;
		fl.daddr = encap ? vif->remote : iph->daddr;
		fl.saddr = encap ? vif->local : 0;
		struct rtable *rt;
		struct net *net = exec_net();
		if (ip_route_output_key(net, &rt, &fl))
			goto drop;
		struct net_device *out = rt->dst.dev;
		// The packet may not be fragmented and is too big for the route, so it is counted and
		// dropped. The route's reference is returned here, as the packet has not taken it over
		// yet.
		if (skb->len + encap > rt->dst.metrics[RTAX_MTU - 1] && (iph->frag_off & htons(IP_DF))) {
			ipv4_count(net, IPSTATS_FragFails);
			ip_rt_put(rt);
			goto drop;
		}
		int need = (int)(encap + LL_RESERVED_SPACE(out) + rt->dst.header_len);
		// The header is about to be changed, and a clone shares it with other packets, so a clone
		// is given data of its own even if the headroom suffices. With 16 bytes needed and 10
		// present it grows by 6. The data may move, so iph must not be used after this.
		if ((skb_cloned(skb) || (int)skb_headroom(skb) < need) &&
		    pskb_expand_head(skb, max(0, need - (int)skb_headroom(skb)), 0, GFP_ATOMIC)) {
			ip_rt_put(rt);
			goto drop;
		}
		vif->pkt_out++;
		vif->bytes_out += skb->len;
		// The packet's old route is released, and the reference obtained by the lookup passes to
		// the packet, so no ip_rt_put follows.
		dst_release(skb->dst);
		skb->dst = &rt->dst;
		ip_decrease_ttl(ip_hdr(skb));
		// The mark makes ip_mr_input leave the packet alone if it comes round again, which would
		// otherwise forward it twice.
		IPCB(skb)->flags |= IPSKB_FORWARDED;
		NF_HOOK(PF_INET, NF_IP_FORWARD, skb, skb->dev, out, [](struct sk_buff *s) {
			ipv4_count(dev_net(s->dst->dev), IPSTATS_ForwDatagrams);
			if (unlikely(IPCB(s)->opt.opt_len))
				ip_forward_options(s);
			return dst_output(s);
		});
		return;
	}
drop:
	kfree_skb(skb);
}

// Called with mrt_lock held for reading; the packet is consumed unless
// it is also delivered here.
void ip_mr_forward(struct sk_buff *skb, struct mfc_cache *cache, int local)
{
	int vif = cache->mfc_parent;
	cache->pkt++;
	cache->bytes += skb->len;
	// The range is tested first because the parent may lie outside the table. Then the packet must
	// have come in by the entry's own interface, or forwarding it could feed a loop.
	if (vif >= MAXVIFS || vif_table[vif].dev != skb->dev) {
		// Our own packets, looped back, come by an output route.
		if (skb_rtable(skb)->fl.in_ifindex == 0)
			goto done;
		cache->wrong_if++;
		int true_vif = ipmr_find_vif(skb->dev);
		// The daemon hears of a wrong arrival if asserts are on, the interface is a known vif, and
		// it is an output of this entry or PIM is on. Reports for one entry are spaced by
		// ASSERT_GAP, so a steady stream does not flood its socket.
		if (true_vif >= 0 && mroute_do_assert &&
		    (mroute_do_pim || cache->out.ttls[true_vif] < 255) &&
		    time_after(jiffies, cache->last_assert + ASSERT_GAP)) {
			cache->last_assert = jiffies;
			(void)ipmr_cache_report(skb, (vifi_t)true_vif, IGMPMSG_WRONGVIF);
		}
		goto done;
	}
	vif_table[vif].pkt_in++;
	vif_table[vif].bytes_in += skb->len;
	{
		// Every output but the last gets a copy; the last takes the
		// packet itself unless it is also delivered here.
		int prev = -1;
		mfc_for_each_output(&cache->out, ip_hdr(skb)->ttl, [&](int v) {
			// Sending lags one output behind. For outputs 1, 3 and 5, a clone goes to 1 when 3 is
			// seen and another to 3 when 5 is seen; 5 is left for the code after the loop.
			if (prev >= 0)
				if (struct sk_buff *c2 = skb_clone(skb, GFP_ATOMIC))
					ipmr_queue_xmit(c2, prev);
			prev = v;
		});
		if (prev >= 0) {
			if (local) {
				if (struct sk_buff *c2 = skb_clone(skb, GFP_ATOMIC))
					ipmr_queue_xmit(c2, prev);
			} else {
				ipmr_queue_xmit(skb, prev);
				// The packet went out with the last output, so the free at the end must not be
				// reached.
				return;
			}
		}
	}
done:
	if (!local)
		kfree_skb(skb);
}

void ipmr_cache_resolve(struct mfc_cache *uc, struct mfc_cache *c)
{
	while (struct sk_buff *skb = __skb_dequeue(&uc->held)) {
		// The queue mixes route requests with real packets. The former are answered from the new
		// entry; the latter are forwarded as if they had just arrived, and are consumed because
		// local is 0.
		if (is_route_request(skb)) {
			answer_route_request(skb, c, 0);
			continue;
		}
		ReadBhGuard g(&mrt_lock);
		ip_mr_forward(skb, c, 0);
	}
}

// ---- virtual interfaces ----

void mroute_change(struct in_device *idev, int delta)
{
	// A count, not a switch: one device may carry more than one vif, and removing one of them must
	// not turn off forwarding for the others.
	idev->cnf.mc_forwarding += delta;
	ip_rt_multicast_event(idev);
}

// notify: the device is going already, so it is not unregistered here.
int vif_delete(int vifi, bool notify)
{
	if (vifi < 0 || vifi >= maxvif)
		return -EADDRNOTAVAIL;
	struct vif_device *v = &vif_table[vifi];
	struct net_device *dev;
	{
		WriteBhGuard g(&mrt_lock);
		dev = v->dev;
		// The slot is emptied under the lock, so packets stop finding the device before the rest
		// is undone outside it. It also has to be empty before vif_top asks vif_used for the new
		// bound.
		v->dev = nullptr;
		if (!dev)
			return -EADDRNOTAVAIL;
		if (vifi == reg_vif_num)
			reg_vif_num = -1;
		if (vifi + 1 == maxvif)
			maxvif = vif_top(vifi, vif_used);
	}
	dev_set_allmulti(dev, -1);
	if (struct in_device *idev = __in_dev_get(dev))
		mroute_change(idev, -1);
	// A device made for the vif goes with it. Unregistering calls ipmr_device_event, which finds
	// the slot already empty and so does not delete it a second time.
	if ((v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify)
		unregister_netdevice(dev);
	// Gives back the reference taken by vif_add, last because the steps above still use the
	// device.
	dev_put(dev);
	return 0;
}

int vif_add(struct vifctl *vifc, bool mrtsock)
{
	// The caller has checked the number against MAXVIFS and holds the RTNL; the table is indexed
	// here without another test.
	int vifi = vifc->vifc_vifi;
	struct vif_device *v = &vif_table[vifi];
	if (vif_used(vifi))
		return -EADDRINUSE;
	struct net_device *dev;
	switch (vifc->vifc_flags) {
	case VIFF_REGISTER:
		if (reg_vif_num >= 0)
			return -EADDRINUSE;
		dev = ipmr_reg_vif();
		if (!dev)
			return -ENOBUFS;
		break;
	case VIFF_TUNNEL:
		dev = ipmr_new_tunnel(vifc);
		if (!dev)
			return -ENOBUFS;
		break;
	case 0:
		dev = ip_dev_find(exec_net(), vifc->vifc_lcl_addr);
		if (!dev)
			return -EADDRNOTAVAIL;
		// The lookup's reference is dropped at once. The RTNL keeps the device from being
		// unregistered until dev_hold below takes the lasting one.
		dev_put(dev);
		break;
	default:
		return -EINVAL;
	}
	struct in_device *idev = __in_dev_get(dev);
	if (!idev) {
		if (vifc->vifc_flags)
			unregister_netdevice(dev);
		return -EADDRNOTAVAIL;
	}
	mroute_change(idev, 1);
	dev_set_allmulti(dev, 1);
	v->rate_limit = vifc->vifc_rate_limit;
	v->local = vifc->vifc_lcl_addr;
	v->remote = vifc->vifc_rmt_addr;
	// Made by a socket other than the daemon's, the vif is marked static and so outlives the
	// daemon in mroute_clean_tables.
	v->flags = vifc->vifc_flags | (mrtsock ? 0 : VIFF_STATIC);
	v->threshold = vifc->vifc_threshold;
	v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
	// For a plain vif this is the device itself. For the register vif it is iflink, which
	// ipmr_reg_vif set to 0.
	v->link = (v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) ? dev->iflink : dev->ifindex;
	dev_hold(dev);
	WriteBhGuard g(&mrt_lock);
	// Setting dev opens the slot to the packet path, so it comes after the other fields are
	// filled.
	v->dev = dev;
	if (v->flags & VIFF_REGISTER)
		reg_vif_num = vifi;
	if (vifi + 1 > maxvif)
		maxvif = vifi + 1;
	return 0;
}

// ---- forwarding entries ----

int ipmr_mfc_delete(struct mfcctl *mfc)
{
	struct mfc_cache **cp = &mfc_cache_array[mfc_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin)];
	for (struct mfc_cache *c; (c = *cp); cp = &c->next) {
		if (c->mfc_origin != mfc->mfcc_origin || c->mfc_mcastgrp != mfc->mfcc_mcastgrp)
			continue;
		{
			// Readers keep mrt_lock while they use an entry. Once the write lock has been had and
			// the entry is unlinked, none of them can still hold it, and it may be freed outside
			// the lock.
			WriteBhGuard g(&mrt_lock);
			*cp = c->next;
		}
		kmem_cache_free(mrt_cachep, c);
		return 0;
	}
	return -ENOENT;
}

int ipmr_mfc_add(struct mfcctl *mfc, bool mrtsock)
{
	unsigned line = mfc_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin);
	// An existing entry is changed in place and keeps its counters. A static mark is added if a
	// socket other than the daemon's asks, but the daemon's own update does not remove one.
	if (struct mfc_cache *c = ipmr_cache_find(mfc->mfcc_origin, mfc->mfcc_mcastgrp)) {
		WriteBhGuard g(&mrt_lock);
		c->mfc_parent = mfc->mfcc_parent;
		ipmr_update_thresholds(c, mfc->mfcc_ttls);
		if (!mrtsock)
			c->mfc_flags |= MFC_STATIC;
		return 0;
	}
	if (!ipv4_is_multicast(mfc->mfcc_mcastgrp))
		return -EINVAL;
	struct mfc_cache *c = ipmr_cache_alloc(GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	c->mfc_origin = mfc->mfcc_origin;
	c->mfc_mcastgrp = mfc->mfcc_mcastgrp;
	c->mfc_parent = mfc->mfcc_parent;
	ipmr_update_thresholds(c, mfc->mfcc_ttls);
	if (!mrtsock)
		c->mfc_flags |= MFC_STATIC;
	// The first wrong arrival may assert at once, however near the
	// tick count is to its start.
	c->last_assert = jiffies - ASSERT_GAP - 1;
	{
		// Linked in before the pending queue is searched. ip_mr_input keeps mrt_lock from its
		// lookup until the packet is queued, so a packet that missed this entry is already
		// waiting, and later ones find the entry.
		WriteBhGuard g(&mrt_lock);
		c->next = mfc_cache_array[line];
		mfc_cache_array[line] = c;
	}
	// Packets that waited for this entry go out through it now.
	struct mfc_cache *uc = nullptr;
	{
		SpinBhGuard g(&mfc_unres_lock);
		for (struct mfc_cache **cp = &mfc_unres_queue; *cp; cp = &(*cp)->next) {
			if ((*cp)->mfc_origin == c->mfc_origin && (*cp)->mfc_mcastgrp == c->mfc_mcastgrp) {
				uc = *cp;
				*cp = uc->next;
				// With the last pending entry gone the timer has nothing left to do.
				if (atomic_dec_and_test(&cache_resolve_queue_len))
					del_timer(&ipmr_expire_timer);
				break;
			}
		}
	}
	if (uc) {
		// The pending entry was unlinked under the lock and belongs to this call alone, so its
		// packets are sent without mfc_unres_lock.
		ipmr_cache_resolve(uc, c);
		kmem_cache_free(mrt_cachep, uc);
	}
	return 0;
}

// The daemon gone: what it made goes with it; what other privileged
// sockets made (static) stays.
void mroute_clean_tables(void)
{
	// vif_delete lowers maxvif when the highest slot goes, which merely ends the loop sooner.
	for (int v = 0; v < maxvif; v++)
		if (vif_used(v) && !(vif_table[v].flags & VIFF_STATIC))
			(void)vif_delete(v, false);
	for (auto &line : mfc_cache_array) {
		for (struct mfc_cache **cp = &line; *cp;) {
			struct mfc_cache *c = *cp;
			if (c->mfc_flags & MFC_STATIC) {
				cp = &c->next;
				continue;
			}
			{
				WriteBhGuard g(&mrt_lock);
				*cp = c->next;
			}
			kmem_cache_free(mrt_cachep, c);
		}
	}
	while (atomic_read(&cache_resolve_queue_len)) {
		struct mfc_cache *c;
		{
			SpinBhGuard g(&mfc_unres_lock);
			c = mfc_unres_queue;
			if (!c)
				break;
			// Entries are unlinked one at a time under the lock and destroyed outside it;
			// ipmr_destroy_unres lowers the count the outer loop tests.
			mfc_unres_queue = c->next;
		}
		ipmr_destroy_unres(c);
	}
}

void mrtsock_destruct(struct sock *sk)
{
	// ip_ra_control calls this when the router-alert entry goes. It takes the RTNL itself, so
	// nobody may remove that entry with the RTNL held.
	RtnlGuard g;
	if (sk != mroute_socket)
		return;
	ipv4_devconf_all(exec_net())->mc_forwarding--;
	{
		// The write lock waits until receivers using the socket under the read lock are done. The
		// pointer is cleared before the tables go, so no further question is queued for the
		// departing daemon.
		WriteBhGuard w(&mrt_lock);
		mroute_socket = nullptr;
	}
	mroute_clean_tables();
}

} // namespace

KAPI int ip_mr_input(struct sk_buff *skb)
{
	int local = skb_rtable(skb)->rt_flags & RTCF_LOCAL;
	// A packet this router has already sent out once is not forwarded again, but it may still be
	// delivered here.
	if (IPCB(skb)->flags & IPSKB_FORWARDED)
		goto dont_forward;
	if (!local) {
		// A packet with the router-alert option goes to the sockets that asked for such packets.
		// If one took it we are done; otherwise it is routed like any other.
		if (IPCB(skb)->opt.ra_off) {
			if (ip_call_ra_chain(skb))
				return 0;
		} else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
			// The daemon hears the IGMP of links it routes for.
			read_lock(&mrt_lock);
			if (mroute_socket) {
				// Called under the lock so that the socket cannot be cleared while the packet is
				// handed to it.
				raw_rcv(mroute_socket, skb);
				read_unlock(&mrt_lock);
				return 0;
			}
			read_unlock(&mrt_lock);
		}
	}
	{
		read_lock(&mrt_lock);
		struct mfc_cache *cache = ipmr_cache_find(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
		if (!cache) {
			if (local) {
				// Local delivery consumes the packet and the pending queue needs one too. The
				// clone is made first because the original is gone after ip_local_deliver.
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
				ip_local_deliver(skb);
				if (!skb2) {
					read_unlock(&mrt_lock);
					return -ENOBUFS;
				}
				skb = skb2;
			}
			int vif = ipmr_find_vif(skb->dev);
			int err = -ENODEV;
			if (vif >= 0)
				err = ipmr_cache_unresolved((vifi_t)vif, skb);
			else
				kfree_skb(skb);
			read_unlock(&mrt_lock);
			return err;
		}
		ip_mr_forward(skb, cache, local);
		read_unlock(&mrt_lock);
		// ip_mr_forward does not consume a packet that is also for this host, so it can be
		// delivered now, with the lock released.
		if (local)
			return ip_local_deliver(skb);
		return 0;
	}
dont_forward:
	if (local)
		return ip_local_deliver(skb);
	kfree_skb(skb);
	return 0;
}

// ---- PIM registers ----

namespace {

constexpr u8 PIM_V2_REGISTER = 0x21;
constexpr u32 PIM_NULL_REGISTER = 0x40000000;
constexpr u8 PIM_V1_VERSION = 0x10;
constexpr u8 PIM_V1_REGISTER = 1;

struct pimreghdr {
	u8 type;
	u8 reserved;
	__sum16 csum;
	__be32 flags;
};
static_assert(sizeof(struct pimreghdr) == 8);

// Receives the packet the register carries after hdrlen bytes of PIM as
// if it had arrived on "pimreg".
int pim_reinject(struct sk_buff *skb, unsigned hdrlen)
{
	// Both callers have set the data to start at the PIM header and have made the inner IP header
	// readable. skb->len is therefore counted from the PIM header: an inner packet of 100 bytes
	// behind 8 bytes of PIM needs at least 108.
	auto *encap = (const struct iphdr *)(skb->transport_header + hdrlen);
	if (!ipv4_is_multicast(encap->daddr) || !encap->tot_len ||
	    ntohs(encap->tot_len) + hdrlen > skb->len)
		goto drop;
	{
		struct net_device *reg_dev = nullptr;
		{
			ReadGuard g(&mrt_lock);
			if (reg_vif_num >= 0 && (reg_dev = vif_table[reg_vif_num].dev))
				dev_hold(reg_dev);
		}
		if (!reg_dev)
			goto drop;
		skb->link_header = skb->network_header;
		skb_pull(skb, (unsigned)((const unsigned char *)encap - skb->data));
		skb_reset_network_header(skb);
		skb->dev = reg_dev;
		skb->protocol = htons(ETH_P_IP);
		skb->checksum_state = CHECKSUM_NONE;
		skb->packet_kind = PACKET_HOST;
		// The route was found for the outer packet. Without one, the inner packet is routed by its
		// own addresses.
		dst_release(skb->dst);
		skb->dst = nullptr;
		// The outer packet's options and flags would otherwise be taken for the inner packet's.
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
		// Counted before netif_rx, which takes over the packet.
		reg_dev->stats.rx_bytes += skb->len;
		reg_dev->stats.rx_packets++;
		netif_rx(skb);
		dev_put(reg_dev);
		return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
}

int pim_rcv(struct sk_buff *skb)
{
	unsigned off = (unsigned)(skb->transport_header - skb->data);
	// The PIM header and the inner IP header must both lie in linear memory, since they are read
	// through plain pointers here and in pim_reinject.
	if (!pskb_may_pull(skb, off + sizeof(struct pimreghdr) + sizeof(struct iphdr)))
		goto drop;
	{
		auto *pim = (struct pimreghdr *)skb->transport_header;
		unsigned len = skb->len - off;
		// A null register carries no packet to unwrap. The checksum may cover just the 8-byte
		// header or the whole message: the packet is dropped if both sums fail, and the longer one
		// is computed just when the shorter fails.
		if (pim->type != PIM_V2_REGISTER || (pim->flags & htonl(PIM_NULL_REGISTER)) ||
		    (csum_fold(skb_checksum(skb, (int)off, sizeof(*pim), 0)) &&
		     csum_fold(skb_checksum(skb, (int)off, (int)len, 0))))
			goto drop;
		skb_pull(skb, off);
		skb_reset_transport_header(skb);
		return pim_reinject(skb, sizeof(struct pimreghdr));
	}
drop:
	kfree_skb(skb);
	return 0;
}

const struct net_protocol pim_protocol = {.handler = pim_rcv, .err_handler = nullptr, .no_policy = 0};

} // namespace

KAPI int pim_rcv_v1(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct igmphdr) + sizeof(struct iphdr)))
		goto drop;
	{
		auto *pim = (struct igmphdr *)skb->data;
		// Version 1 arrives inside IGMP, with its version in the top byte of the group field.
		// mroute_do_pim is tested here because this handler, unlike pim_rcv, is not registered and
		// removed by MRT_PIM.
		if (!mroute_do_pim || pim->type != IGMP_PIM || pim->code != PIM_V1_REGISTER ||
		    (ntohl(pim->group) >> 24) != PIM_V1_VERSION)
			goto drop;
		skb_reset_transport_header(skb);
		return pim_reinject(skb, sizeof(struct igmphdr));
	}
drop:
	kfree_skb(skb);
	return 0;
}

// ---- the socket's options and ioctls ----

KAPI int ip_mroute_setsockopt(struct sock *sk, int optname, char *optval, int optlen)
{
	if (!ve_is_super(get_exec_env()))
		return -EACCES;
	// The daemon's own socket needs no further privilege. MRT_INIT passes this point and is judged
	// by the kind of socket in its case.
	if (optname != MRT_INIT && sk != mroute_socket && !capable(CAP_NET_ADMIN))
		return -EACCES;
	switch (optname) {
	case MRT_INIT: {
		if (sk->sk_type != SOCK_RAW || inet_sk(sk)->num != IPPROTO_IGMP)
			return -EOPNOTSUPP;
		if (optlen != sizeof(int))
			return -ENOPROTOOPT;
		RtnlGuard g;
		if (mroute_socket)
			return -EADDRINUSE;
		// The router-alert entry is made first and ties the daemon's state to it: when the entry
		// is removed, mrtsock_destruct undoes everything. If it cannot be made, nothing has been
		// changed yet.
		int ret = ip_ra_control(sk, 1, mrtsock_destruct);
		if (ret == 0) {
			{
				WriteBhGuard w(&mrt_lock);
				mroute_socket = sk;
			}
			ipv4_devconf_all(exec_net())->mc_forwarding++;
		}
		return ret;
	}
	case MRT_DONE:
		if (sk != mroute_socket)
			return -EACCES;
		// Called without the RTNL because the destructor run by ip_ra_control takes it.
		return ip_ra_control(sk, 0, nullptr);
	case MRT_ADD_VIF:
	case MRT_DEL_VIF: {
		struct vifctl vif;
		if (optlen != sizeof(vif))
			return -EINVAL;
		if (copy_from_user(&vif, optval, sizeof(vif)))
			return -EFAULT;
		// The number indexes vif_table in vif_add, so it is bounded here, before either function
		// sees it.
		if (vif.vifc_vifi >= MAXVIFS)
			return -ENFILE;
		RtnlGuard g;
		if (optname == MRT_ADD_VIF)
			return vif_add(&vif, sk == mroute_socket);
		return vif_delete(vif.vifc_vifi, false);
	}
	case MRT_ADD_MFC:
	case MRT_DEL_MFC: {
		struct mfcctl mfc;
		if (optlen != sizeof(mfc))
			return -EINVAL;
		if (copy_from_user(&mfc, optval, sizeof(mfc)))
			return -EFAULT;
		RtnlGuard g;
		if (optname == MRT_DEL_MFC)
			return ipmr_mfc_delete(&mfc);
		return ipmr_mfc_add(&mfc, sk == mroute_socket);
	}
	case MRT_ASSERT: {
		int v;
		if (get_user_val(v, (const int *)optval))
			return -EFAULT;
		mroute_do_assert = v != 0;
		return 0;
	}
	case MRT_PIM: {
		int v;
		if (get_user_val(v, (const int *)optval))
			return -EFAULT;
		v = v != 0;
		RtnlGuard g;
		if (v != mroute_do_pim) {
			// The protocol handler is added or removed first. If that fails the call returns
			// -EAGAIN with both settings unchanged; if it succeeds, asserts follow PIM on and off.
			if (v ? inet_add_protocol(&pim_protocol, IPPROTO_PIM) < 0
			      : inet_del_protocol(&pim_protocol, IPPROTO_PIM) < 0)
				return -EAGAIN;
			mroute_do_pim = v;
			mroute_do_assert = v;
		}
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

KAPI int ip_mroute_getsockopt(struct sock *, int optname, char *optval, int *optlen)
{
	if (!ve_is_super(get_exec_env()))
		return -EACCES;
	int val;
	switch (optname) {
	case MRT_VERSION:
		val = 0x0305;
		break;
	case MRT_PIM:
		val = mroute_do_pim;
		break;
	case MRT_ASSERT:
		val = mroute_do_assert;
		break;
	default:
		return -ENOPROTOOPT;
	}
	int olr;
	if (get_user_val(olr, optlen))
		return -EFAULT;
	// Taken as unsigned, a negative length would pass the room check.
	if (olr < 0)
		return -EINVAL;
	// Room for more than an integer is cut to its size, and less room gets the leading bytes; the
	// length written back is what was copied.
	unsigned len = min((unsigned)olr, (unsigned)sizeof(int));
	if (put_user_val((int)len, optlen) || copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

KAPI int ipmr_ioctl(struct sock *, int cmd, unsigned long arg)
{
	if (cmd != SIOCGETVIFCNT && cmd != SIOCGETSGCNT)
		return -ENOIOCTLCMD;
	if (!ve_is_super(get_exec_env()))
		return -EACCES;
	if (cmd == SIOCGETVIFCNT) {
		struct sioc_vif_req vr;
		if (copy_from_user(&vr, (void *)arg, sizeof(vr)))
			return -EFAULT;
		if (vr.vifi >= maxvif)
			return -EINVAL;
		{
			ReadBhGuard g(&mrt_lock);
			// The test against maxvif was made without the lock, but maxvif stays within the
			// table's size, so the index is valid. Whether the slot is in use is decided here,
			// under the lock.
			struct vif_device *v = &vif_table[vr.vifi];
			if (!v->dev)
				return -EADDRNOTAVAIL;
			vr.icount = v->pkt_in;
			vr.ocount = v->pkt_out;
			vr.ibytes = v->bytes_in;
			vr.obytes = v->bytes_out;
		}
		// Copied after the lock is released, since writing to user memory may fault and sleep.
		return copy_to_user((void *)arg, &vr, sizeof(vr)) ? -EFAULT : 0;
	}
	struct sioc_sg_req sr;
	if (copy_from_user(&sr, (void *)arg, sizeof(sr)))
		return -EFAULT;
	{
		ReadBhGuard g(&mrt_lock);
		struct mfc_cache *c = ipmr_cache_find(sr.src, sr.grp);
		if (!c)
			return -EADDRNOTAVAIL;
		sr.pktcnt = c->pkt;
		sr.bytecnt = c->bytes;
		sr.wrong_if = c->wrong_if;
	}
	return copy_to_user((void *)arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---- route reports ----

KAPI int ipmr_get_route(struct sk_buff *skb, struct rtmsg *rtm, int nowait)
{
	struct rtable *rt = skb_rtable(skb);
	// Held across the lookup and the queueing, as in ip_mr_input, so that ipmr_mfc_add cannot slip
	// in between and leave the request waiting. The result is 1 when the route was filled in, 0
	// when the request waits for the daemon, and negative on failure.
	read_lock(&mrt_lock);
	struct mfc_cache *cache = ipmr_cache_find(rt->rt_src, rt->rt_dst);
	if (!cache) {
		if (nowait) {
			read_unlock(&mrt_lock);
			return -EAGAIN;
		}
		struct net_device *dev = skb->dev;
		int vif = dev ? ipmr_find_vif(dev) : -1;
		if (vif < 0) {
			read_unlock(&mrt_lock);
			return -ENODEV;
		}
		// The reply under construction is copied with room for an IP header, whose addresses make
		// it wait beside real packets of the pair. Zeroing that header leaves version 0, the mark
		// is_route_request looks for.
		struct sk_buff *skb2 = skb_realloc_headroom(skb, sizeof(struct iphdr));
		if (!skb2) {
			read_unlock(&mrt_lock);
			return -ENOMEM;
		}
		skb_push(skb2, sizeof(struct iphdr));
		skb_reset_network_header(skb2);
		struct iphdr *iph = ip_hdr(skb2);
		memset(iph, 0, sizeof(*iph));
		iph->ihl = sizeof(struct iphdr) >> 2;
		iph->saddr = rt->rt_src;
		iph->daddr = rt->rt_dst;
		int err = ipmr_cache_unresolved((vifi_t)vif, skb2);
		read_unlock(&mrt_lock);
		return err;
	}
	if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
		cache->mfc_flags |= MFC_NOTIFY;
	int err = ipmr_fill_mroute(skb, cache, rtm);
	read_unlock(&mrt_lock);
	return err;
}

// ---- device events ----

namespace {

int ipmr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	// One device may serve several vifs, so the loop goes on after a match. Passing true keeps
	// vif_delete from unregistering a device that is already on its way out.
	for (int v = 0; v < maxvif; v++)
		if (vif_table[v].dev == dev)
			(void)vif_delete(v, true);
	return NOTIFY_DONE;
}

struct notifier_block ip_mr_notifier = {.notifier_call = ipmr_device_event, .next = nullptr, .priority = 0};

// ---- /proc/net ----

int ipmr_vif_show(struct seq_file *seq, void *)
{
	seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
	ReadBhGuard g(&mrt_lock);
	for (int v = 0; v < maxvif; v++) {
		const struct vif_device *vif = &vif_table[v];
		if (!vif->dev)
			continue;
		seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", v, vif->dev->name,
			   (long)vif->bytes_in, (long)vif->pkt_in, (long)vif->bytes_out, (long)vif->pkt_out,
			   (unsigned)vif->flags, (unsigned)vif->local, (unsigned)vif->remote);
	}
	return 0;
}

// Pending entries have no counters yet: zeros, not their bookkeeping.
int ipmr_mfc_show(struct seq_file *seq, void *)
{
	seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
	{
		// The block ends before the pending queue is locked, so the two locks are not held
		// together while printing.
		ReadBhGuard g(&mrt_lock);
		for (struct mfc_cache *line : mfc_cache_array) {
			for (struct mfc_cache *c = line; c; c = c->next) {
				seq_printf(seq, "%08lX %08lX %-3d %8ld %8ld %8ld", (unsigned long)c->mfc_mcastgrp,
					   (unsigned long)c->mfc_origin, (int)c->mfc_parent, (long)c->pkt, (long)c->bytes,
					   (long)c->wrong_if);
				for (int v = c->out.minvif; v < c->out.maxvif; v++)
					if (vif_used(v) && c->out.ttls[v] < 255)
						seq_printf(seq, " %2d:%-3d", v, c->out.ttls[v]);
				seq_putc(seq, '\n');
			}
		}
	}
	SpinBhGuard g(&mfc_unres_lock);
	// A pending entry prints 65535 as its interface, the 0xffff set by ipmr_cache_unresolved, as
	// its parent is not known yet.
	for (struct mfc_cache *c = mfc_unres_queue; c; c = c->next)
		seq_printf(seq, "%08lX %08lX %-3d %8ld %8ld %8ld\n", (unsigned long)c->mfc_mcastgrp,
			   (unsigned long)c->mfc_origin, (int)c->mfc_parent, 0L, 0L, 0L);
	return 0;
}

int ipmr_vif_open(struct inode *, struct file *file) { return single_open(file, ipmr_vif_show, nullptr); }
int ipmr_mfc_open(struct inode *, struct file *file) { return single_open(file, ipmr_mfc_show, nullptr); }

const struct file_operations ipmr_vif_fops = {
	.owner = nullptr, .llseek = seq_lseek, .read = seq_read, .open = ipmr_vif_open, .release = single_release,
};
const struct file_operations ipmr_mfc_fops = {
	.owner = nullptr, .llseek = seq_lseek, .read = seq_read, .open = ipmr_mfc_open, .release = single_release,
};

} // namespace

KAPI void ip_mr_init(void)
{
	mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(struct mfc_cache), 0, SLAB_HWCACHE_ALIGN, nullptr);
	// The entry allocator depends on this cache, so the system does not go on without it. A
	// missing /proc file further down is merely logged.
	if (!mrt_cachep)
		panic("ip_mr_init: cannot make the cache of forwarding entries\n");
	setup_timer(&ipmr_expire_timer, ipmr_expire_process, 0);
	(void)register_netdevice_notifier(&ip_mr_notifier);
	if (!proc_net_fops_create(&init_net, "ip_mr_vif", 0444, &ipmr_vif_fops) ||
	    !proc_net_fops_create(&init_net, "ip_mr_cache", 0444, &ipmr_mfc_fops))
		printk(KERN_ERR "ip_mr_init: cannot make the /proc/net files\n");
}
