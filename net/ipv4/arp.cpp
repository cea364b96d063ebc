// ARP: next-hop IPv4 addresses to link-layer addresses on devices with
// link headers. Routes bind an entry for their next hop; a packet sent
// through an unresolved entry waits on it while requests go out, and
// the answer releases it. Requests for local addresses (and, with
// proxy_arp, for addresses routed elsewhere) are answered and teach the
// sender's address. Every environment has its own entries.
//
// Scaffolding: the neighbour tables (another unit's, not built yet) are
// to carry these entries with their full state machine; until they do,
// ARP keeps them in its own per-environment table with the states it
// needs (incomplete, reachable, failed, no-ARP, permanent).
#include <net/ip.h>
#include <net/route.h>
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/rtmsg.h>
#include <kavix/jhash.h>
#include <kavix/random32.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/notifier.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include "internal.h"

#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_STALE)

static constexpr int ARP_HASH = 32;
static constexpr int arp_mcast_solicit = 3;
static constexpr unsigned long arp_retrans_time = HZ;
static constexpr unsigned arp_queue_len = 3;
static constexpr unsigned long arp_gc_interval = 30 * HZ;
static constexpr unsigned long arp_gc_stale = 60 * HZ;

struct arp_table {
	spinlock_t lock;
	struct neighbour *hash[ARP_HASH];
	struct neighbour *dead; // unlinked but still held by routes
	u32 rnd;
	int entries;
	struct timer_list gc_timer;
};

static __be32 neigh_ip(const struct neighbour *n)
{
	__be32 ip;
	memcpy(&ip, n->key, 4);
	return ip;
}

static unsigned arp_hash(const struct arp_table *t, __be32 ip, const struct net_device *dev)
{
	return jhash_2words((u32)ip, (u32)dev->ifindex, t->rnd) & (ARP_HASH - 1);
}

static struct arp_table *arp_tbl(const struct net_device *dev) { return net_ipv4(dev_net(dev))->arp; }

static void neigh_free(struct neighbour *n)
{
	skb_queue_purge(&n->pending);
	dev_put(n->dev);
	kfree(n);
}

static int arp_connected_output(struct sk_buff *skb);
static int arp_resolve_output(struct sk_buff *skb);
static int arp_direct_output(struct sk_buff *skb) { return dev_queue_xmit(skb); }

static void arp_solicit(struct neighbour *n, __be32 src);
static void neigh_timer_handler(unsigned long data);

// The entry's link-layer address when it needs no ARP: the device's own
// on loopback and NOARP devices, broadcast for broadcast keys.
static void arp_constructor(struct neighbour *n, struct net *net)
{
	struct net_device *dev = n->dev;
	__be32 addr = neigh_ip(n);
	unsigned type = inet_addr_type(net, addr);
	if (!dev->header_ops) {
		n->state = NUD_NOARP;
		n->output = arp_direct_output;
		return;
	}
	if (type == RTN_MULTICAST && dev->addr_len == ETH_ALEN) {
		n->state = NUD_NOARP;
		unsigned char *b = n->hw_addr;
		u32 a = ntohl(addr);
		b[0] = 0x01; b[1] = 0x00; b[2] = 0x5e;
		b[3] = (u8)((a >> 16) & 0x7F); b[4] = (u8)(a >> 8); b[5] = (u8)a;
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		n->state = NUD_NOARP;
		memcpy(n->hw_addr, dev->address, dev->addr_len);
	} else if (type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		n->state = NUD_NOARP;
		memcpy(n->hw_addr, dev->broadcast, dev->addr_len);
	}
	n->output = (n->state & NUD_VALID) ? arp_connected_output : arp_resolve_output;
}

// The entry for ip on dev, made when create is set; with a reference.
static struct neighbour *arp_lookup(__be32 ip, struct net_device *dev, bool create)
{
	struct arp_table *t = arp_tbl(dev);
	if (!t)
		return nullptr;
	unsigned h = arp_hash(t, ip, dev);
	spin_lock_bh(&t->lock);
	for (struct neighbour *n = t->hash[h]; n; n = n->next) {
		if (n->dev == dev && neigh_ip(n) == ip) {
			atomic_inc(&n->refcnt);
			spin_unlock_bh(&t->lock);
			return n;
		}
	}
	spin_unlock_bh(&t->lock);
	if (!create)
		return nullptr;
	auto *n = (struct neighbour *)kzalloc(sizeof(struct neighbour) + 4, GFP_ATOMIC);
	if (!n)
		return nullptr;
	memcpy(n->key, &ip, 4);
	n->dev = dev;
	dev_hold(dev);
	rwlock_init(&n->lock);
	skb_queue_head_init(&n->pending);
	n->used = n->updated = jiffies;
	n->type = (u8)inet_addr_type(dev_net(dev), ip);
	setup_timer(&n->timer, neigh_timer_handler, (unsigned long)n);
	arp_constructor(n, dev_net(dev));
	atomic_set(&n->refcnt, 2); // the table's and the caller's
	spin_lock_bh(&t->lock);
	for (struct neighbour *o = t->hash[h]; o; o = o->next) {
		if (o->dev == dev && neigh_ip(o) == ip) {
			atomic_inc(&o->refcnt);
			spin_unlock_bh(&t->lock);
			neigh_free(n);
			return o;
		}
	}
	n->next = t->hash[h];
	t->hash[h] = n;
	t->entries++;
	spin_unlock_bh(&t->lock);
	return n;
}

static void neigh_put(struct neighbour *n) { atomic_dec(&n->refcnt); }

static int arp_connected_output(struct sk_buff *skb)
{
	struct neighbour *n = skb->dst->neighbour;
	struct net_device *dev = n->dev;
	unsigned char ha[MAX_ADDR_LEN];
	read_lock_bh(&n->lock);
	memcpy(ha, n->hw_addr, dev->addr_len);
	read_unlock_bh(&n->lock);
	skb->dev = dev;
	if (dev_hard_header(skb, dev, ntohs(skb->protocol), ha, nullptr, skb->len) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb);
}

// Unresolved: the packet waits (the oldest goes when the queue is full)
// and a request goes out if none is under way.
static int arp_resolve_output(struct sk_buff *skb)
{
	struct neighbour *n = skb->dst->neighbour;
	write_lock_bh(&n->lock);
	if (n->state & NUD_VALID) {
		write_unlock_bh(&n->lock);
		return arp_connected_output(skb);
	}
	n->used = jiffies;
	__be32 src = ip_hdr(skb)->saddr; // once queued the packet is no longer ours
	bool start = false;
	if (!(n->state & NUD_INCOMPLETE)) {
		n->state = NUD_INCOMPLETE;
		atomic_set(&n->probes, 0);
		start = true;
	}
	if (skb_queue_len(&n->pending) >= arp_queue_len)
		kfree_skb(__skb_dequeue(&n->pending));
	__skb_queue_tail(&n->pending, skb);
	if (start) {
		atomic_inc(&n->refcnt); // the timer's
		mod_timer(&n->timer, jiffies + arp_retrans_time);
	}
	write_unlock_bh(&n->lock);
	if (start) {
		atomic_inc(&n->probes);
		arp_solicit(n, src);
	}
	return 0;
}

static void neigh_release_pending(struct neighbour *n, bool deliver)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	write_lock_bh(&n->lock);
	while (struct sk_buff *skb = __skb_dequeue(&n->pending))
		__skb_queue_tail(&q, skb);
	write_unlock_bh(&n->lock);
	while (struct sk_buff *skb = __skb_dequeue(&q)) {
		struct dst_entry *dst = skb->dst;
		if (deliver && dst && dst->neighbour == n) {
			arp_connected_output(skb);
		} else {
			if (!deliver && dst && dst->ops->link_failure)
				dst->ops->link_failure(skb);
			kfree_skb(skb);
		}
	}
}

static void neigh_timer_handler(unsigned long data)
{
	auto *n = (struct neighbour *)data;
	write_lock(&n->lock);
	if (!(n->state & NUD_INCOMPLETE) || n->dead) {
		write_unlock(&n->lock);
		neigh_put(n);
		return;
	}
	if (atomic_read(&n->probes) >= arp_mcast_solicit) {
		n->state = NUD_FAILED;
		n->updated = jiffies;
		write_unlock(&n->lock);
		neigh_release_pending(n, false);
		neigh_put(n);
		return;
	}
	struct sk_buff *skb = skb_peek(&n->pending);
	__be32 src = skb ? ip_hdr(skb)->saddr : 0;
	mod_timer(&n->timer, jiffies + arp_retrans_time);
	write_unlock(&n->lock);
	atomic_inc(&n->probes);
	arp_solicit(n, src);
}

// New link-layer address for an entry (an answer or a request from it).
static void neigh_update(struct neighbour *n, const unsigned char *lladdr, u8 state)
{
	write_lock_bh(&n->lock);
	if (n->state & (NUD_NOARP | NUD_PERMANENT)) {
		write_unlock_bh(&n->lock);
		return;
	}
	memcpy(n->hw_addr, lladdr, n->dev->addr_len);
	bool was_incomplete = n->state & NUD_INCOMPLETE;
	n->state = state;
	n->updated = n->confirmed = jiffies;
	n->output = arp_connected_output;
	write_unlock_bh(&n->lock);
	if (was_incomplete) {
		if (del_timer(&n->timer))
			neigh_put(n);
	}
	neigh_release_pending(n, true);
}

KAPI int arp_bind_neighbour(struct dst_entry *dst)
{
	struct net_device *dev = dst->dev;
	if (!dev)
		return -EINVAL;
	if (!dst->neighbour) {
		__be32 nexthop = dst_rtable(dst)->rt_gateway;
		if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
			nexthop = 0;
		struct neighbour *n = arp_lookup(nexthop, dev, true);
		if (!n)
			return -ENOBUFS;
		dst->neighbour = n;
	}
	return 0;
}

// ---- packets ----

static int arp_hdr_len(const struct net_device *dev) { return (int)sizeof(struct arphdr) + (dev->addr_len + 4) * 2; }

static struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
				  const unsigned char *dest_hw, const unsigned char *src_hw,
				  const unsigned char *target_hw)
{
	struct sk_buff *skb = alloc_skb((unsigned)arp_hdr_len(dev) + LL_RESERVED_SPACE(dev), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, LL_RESERVED_SPACE(dev));
	skb_reset_network_header(skb);
	auto *arp = (struct arphdr *)skb_put(skb, (unsigned)arp_hdr_len(dev));
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->address;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	switch (dev->type) {
	case ARPHRD_FDDI:
		arp->ar_hrd = htons(ARPHRD_ETHER);
		break;
	case ARPHRD_IEEE802_TR:
		arp->ar_hrd = htons(ARPHRD_IEEE802);
		break;
	default:
		arp->ar_hrd = htons(dev->type);
	}
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons((u16)type);
	auto *p = (unsigned char *)(arp + 1);
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, dev->addr_len);
	else
		memset(p, 0, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &dest_ip, 4);
	return skb;
}

KAPI void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
		   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	if (dev->flags & IFF_NOARP)
		return;
	struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	ipv4_count(dev_net(dev), type == ARPOP_REQUEST ? ARP_Requests : ARP_Replies);
	dev_queue_xmit(skb);
}

// A request for the entry's address; src is the source of the packet
// waiting for it (0: none).
static void arp_solicit(struct neighbour *n, __be32 src)
{
	struct net_device *dev = n->dev;
	struct in_device *idev = __in_dev_get(dev);
	__be32 target = neigh_ip(n), saddr = 0;
	if (!idev)
		return;
	int announce = IN_DEV_MAXCONF(idev, arp_announce);
	if (src && announce != 2) {
		if (inet_addr_type(dev_net(dev), src) == RTN_LOCAL &&
		    (announce != 1 || inet_addr_onlink(idev, target, src)))
			saddr = src;
	}
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, nullptr, dev->address, nullptr);
}

// Whether to stay silent about tip (arp_ignore 1: only for addresses of
// the receiving device; 2: and only from a sender on their subnet).
static bool arp_ignore(struct in_device *idev, __be32 sip, __be32 tip)
{
	switch (IN_DEV_MAXCONF(idev, arp_ignore)) {
	case 0:
		return false;
	case 1:
		return inet_select_addr(idev->dev, 0, RT_SCOPE_HOST) == 0 || ![&] {
			for_ifa(idev) {
				if (ifa->ifa_local == tip)
					return true;
			}
			return false;
		}();
	case 2:
		for_ifa(idev) {
			if (ifa->ifa_local == tip && inet_ifa_match(sip, ifa))
				return false;
		}
		return true;
	case 8:
		return true;
	default:
		return false;
	}
}

static int arp_process(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *idev = in_dev_get(dev);
	auto *arp = (struct arphdr *)skb->network_header;
	if (!idev)
		goto out;
	{
		auto *p = (unsigned char *)(arp + 1);
		const unsigned char *sha = p, *tha;
		__be32 sip, tip;
		memcpy(&sip, p + dev->addr_len, 4);
		tha = p + dev->addr_len + 4;
		memcpy(&tip, tha + dev->addr_len, 4);
		u16 op = ntohs(arp->ar_op);
		if ((op != ARPOP_REQUEST && op != ARPOP_REPLY) || ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
			goto drop;
		struct net *net = dev_net(dev);
		// Address probes (sender 0.0.0.0) get an answer, nothing more.
		if (sip == 0) {
			if (op == ARPOP_REQUEST && inet_addr_type(net, tip) == RTN_LOCAL && !arp_ignore(idev, sip, tip))
				arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
			goto out;
		}
		if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
			struct rtable *rt = skb_rtable(skb);
			if (rt->rt_type == RTN_LOCAL) {
				struct neighbour *n = arp_lookup(sip, dev, true);
				if (n) {
					neigh_update(n, sha, NUD_STALE);
					if (!arp_ignore(idev, sip, tip))
						arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
					neigh_put(n);
				}
				goto out;
			}
			// Proxy: a unicast route for tip that leaves by another
			// device than the request came in on.
			if (IN_DEV_ORCONF(idev, forwarding) && rt->rt_type == RTN_UNICAST && rt->dst.dev != dev &&
			    IN_DEV_ORCONF(idev, proxy_arp)) {
				struct neighbour *n = arp_lookup(sip, dev, true);
				if (n) {
					neigh_update(n, sha, NUD_STALE);
					neigh_put(n);
				}
				arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
				goto out;
			}
			goto out;
		}
		// Anything else only updates an entry we already have.
		struct neighbour *n = arp_lookup(sip, dev, false);
		if (n) {
			neigh_update(n, sha, op == ARPOP_REPLY ? NUD_REACHABLE : NUD_STALE);
			neigh_put(n);
		}
		goto out;
	}
drop:
	ipv4_count(dev_net(dev), ARP_Dropped);
out:
	if (idev)
		in_dev_put(idev);
	kfree_skb(skb);
	return 0;
}

KAPI int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if (!pskb_may_pull(skb, (unsigned)arp_hdr_len(dev)))
		goto freeskb;
	{
		skb_reset_network_header(skb);
		auto *arp = (struct arphdr *)skb->network_header;
		if (arp->ar_hln != dev->addr_len || (dev->flags & IFF_NOARP) || skb->packet_kind == PACKET_OTHERHOST ||
		    skb->packet_kind == PACKET_LOOPBACK || arp->ar_pln != 4)
			goto freeskb;
		// Ethernet-like devices take either Ethernet or 802 hardware types.
		bool ethlike = dev->type == ARPHRD_ETHER || dev->type == ARPHRD_IEEE802 || dev->type == ARPHRD_FDDI ||
			       dev->type == ARPHRD_IEEE802_TR;
		u16 hrd = ntohs(arp->ar_hrd);
		if (arp->ar_pro != htons(ETH_P_IP) ||
		    (ethlike ? hrd != ARPHRD_ETHER && hrd != ARPHRD_IEEE802 : hrd != dev->type))
			goto freeskb;
		if (skb_shared(skb)) {
			struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
			kfree_skb(skb);
			if (!(skb = nskb))
				return NET_RX_DROP;
		}
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
		return arp_process(skb);
	}
freeskb:
	ipv4_count(dev_net(dev), ARP_Dropped);
	kfree_skb(skb);
	return 0;
}

// ---- table upkeep ----

static void arp_unlink_if(struct arp_table *t, bool (*pred)(struct neighbour *, const void *), const void *arg)
{
	struct neighbour *gone = nullptr;
	spin_lock_bh(&t->lock);
	for (auto &head : t->hash) {
		for (struct neighbour **np = &head, *n; (n = *np) != nullptr;) {
			if (pred(n, arg)) {
				*np = n->next;
				n->next = gone;
				gone = n;
				t->entries--;
			} else {
				np = &n->next;
			}
		}
	}
	// Those still held by routes wait on the dead list.
	for (struct neighbour **np = &t->dead, *n; (n = *np) != nullptr;) {
		if (atomic_read(&n->refcnt) <= 1) {
			*np = n->next;
			n->next = gone;
			gone = n;
			n->dead = 2;
		} else {
			np = &n->next;
		}
	}
	spin_unlock_bh(&t->lock);
	while (gone) {
		struct neighbour *n = gone;
		gone = n->next;
		if (n->dead != 2) {
			n->dead = 1;
			if (del_timer(&n->timer))
				neigh_put(n);
			neigh_release_pending(n, false);
		}
		if (atomic_read(&n->refcnt) <= 1) {
			neigh_free(n);
		} else {
			spin_lock_bh(&t->lock);
			n->next = t->dead;
			t->dead = n;
			spin_unlock_bh(&t->lock);
		}
	}
}

static bool neigh_idle(struct neighbour *n, const void *)
{
	return atomic_read(&n->refcnt) <= 1 && !(n->state & NUD_PERMANENT) &&
	       ((n->state & NUD_FAILED) || time_after(jiffies, n->used + arp_gc_stale));
}

static bool neigh_on_dev(struct neighbour *n, const void *dev) { return n->dev == dev; }

KAPI void arp_ifdown(struct net_device *dev)
{
	struct arp_table *t = arp_tbl(dev);
	if (t)
		arp_unlink_if(t, neigh_on_dev, dev);
}

static void arp_gc(unsigned long data)
{
	auto *t = (struct arp_table *)data;
	arp_unlink_if(t, neigh_idle, nullptr);
	mod_timer(&t->gc_timer, jiffies + arp_gc_interval);
}

// ---- /proc/net/arp ----

static int arp_seq_show(struct seq_file *seq, void *v)
{
	auto *net = (struct net *)seq->private_;
	struct arp_table *t = net_ipv4(net)->arp;
	seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	spin_lock_bh(&t->lock);
	for (auto *head : t->hash) {
		for (struct neighbour *n = head; n; n = n->next) {
			if (n->state & NUD_NOARP)
				continue;
			char hbuf[3 * 9 + 1] = "";
			read_lock(&n->lock);
			int k = 0;
			for (int j = 0; j < n->dev->addr_len && j < 9; j++)
				k += snprintf(hbuf + k, sizeof(hbuf) - (size_t)k, "%s%02X", j ? ":" : "", n->hw_addr[j]);
			unsigned flags = (n->state & NUD_PERMANENT) ? 0x06 : (n->state & NUD_VALID) ? 0x02 : 0;
			read_unlock(&n->lock);
			__be32 ip = neigh_ip(n);
			char tbuf[16];
			snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", NIPQUAD(ip));
			seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, n->dev->type, flags, hbuf,
				   n->dev->name);
		}
	}
	spin_unlock_bh(&t->lock);
	return 0;
}

static int arp_seq_open(struct inode *inode, struct file *file) { return ipv4_proc_open(inode, file, arp_seq_show); }

static const struct file_operations arp_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = arp_seq_open,
	.release = ipv4_proc_release,
};

KAPI int arp_net_init(struct net *net)
{
	auto *t = (struct arp_table *)kzalloc(sizeof(struct arp_table), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
	spin_lock_init(&t->lock);
	t->rnd = random32();
	setup_timer(&t->gc_timer, arp_gc, (unsigned long)t);
	mod_timer(&t->gc_timer, jiffies + arp_gc_interval);
	net_ipv4(net)->arp = t;
	if (!proc_net_fops_create(net, "arp", 0444, &arp_seq_fops)) {
		del_timer_sync(&t->gc_timer);
		kfree(t);
		net_ipv4(net)->arp = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static bool neigh_any(struct neighbour *, const void *) { return true; }

KAPI void arp_net_exit(struct net *net)
{
	struct arp_table *t = net_ipv4(net)->arp;
	proc_net_remove(net, "arp");
	del_timer_sync(&t->gc_timer);
	arp_unlink_if(t, neigh_any, nullptr);
	// The namespace's routes are gone by now; what is left is unheld.
	while (struct neighbour *n = t->dead) {
		t->dead = n->next;
		neigh_free(n);
	}
	net_ipv4(net)->arp = nullptr;
	kfree(t);
}

static int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	if (event == NETDEV_CHANGEADDR) {
		arp_ifdown(dev);
		rt_cache_flush(dev_net(dev), 0);
	}
	return NOTIFY_DONE;
}

static struct notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event};

static struct packet_type arp_packet_type = {
	.type = htons(ETH_P_ARP),
	.dev = nullptr,
	.func = arp_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

KAPI void arp_init(void)
{
	dev_add_pack(&arp_packet_type);
	if (register_netdevice_notifier(&arp_netdev_notifier))
		printk(KERN_ERR "ARP: cannot watch devices\n");
}
