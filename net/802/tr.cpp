// Token Ring: the defaults of a Token Ring device, its link header with
// source routing, the receive classifier that learns the routes frames
// arrive by, and the route cache (/proc/net/tr_rif) whose entries expire
// when unused.
#include <kavix/trdevice.h>
#include <kavix/netdevice.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include <kavix/init.h>
#include <net/net_namespace.h>
#include <net/ip.h>
#include <kavix/sysctl.h>

#define RIF_TABLE_SIZE 32

struct rif_cache {
	unsigned char addr[TR_ALEN];
	int iface;
	__be16 rcf;
	__be16 rseg[8];
	struct rif_cache *next;
	unsigned long last_used;
	unsigned char local_ring;
};

static struct rif_cache *rif_table[RIF_TABLE_SIZE];
static DEFINE_SPINLOCK(rif_lock);
static struct timer_list rif_timer;
int sysctl_tr_rif_timeout = 60 * 10 * HZ;

static const unsigned char functional_all[TR_ALEN] = {0xC0, 0x00, 0x00, 0x04, 0x00, 0x00};

static unsigned rif_hash(const unsigned char *a)
{
	unsigned x = a[0];
	for (int i = 1; i < TR_ALEN; i++)
		x = (x << 2) ^ a[i];
	x ^= x >> 8;
	return x & (RIF_TABLE_SIZE - 1);
}

static struct rif_cache *rif_find(const unsigned char *addr)
{
	struct rif_cache *e = rif_table[rif_hash(addr)];
	while (e && memcmp(e->addr, addr, TR_ALEN))
		e = e->next;
	return e;
}

static bool uses_snap(unsigned short type) { return type == ETH_P_IP || type == ETH_P_IPV6 || type == ETH_P_ARP; }

KAPI void tr_source_route(struct sk_buff *skb, struct trh_hdr *trh, struct net_device *dev)
{
	unsigned riflen;
	{
		SpinIrqSaveGuard g(&rif_lock);
		struct rif_cache *entry = nullptr;
		if (memcmp(trh->daddr, dev->broadcast, TR_ALEN) && memcmp(trh->daddr, functional_all, TR_ALEN))
			entry = rif_find(trh->daddr);
		if (entry && !entry->local_ring && (ntohs(entry->rcf) & TR_RCF_LEN_MASK) >> 8) {
			trh->rcf = htons((u16)((ntohs(entry->rcf) ^ TR_RCF_DIR_BIT) & 0x1fff));
			memcpy(trh->rseg, entry->rseg, sizeof(trh->rseg));
			trh->saddr[0] |= TR_RII;
			entry->last_used = jiffies;
		} else if (!entry || !entry->local_ring) {
			// Unknown (or a group): a limited broadcast finds the way.
			trh->rcf = htons(TR_RCF_DEFAULT);
			trh->saddr[0] |= TR_RII;
		} else {
			entry->last_used = jiffies;
		}
		riflen = (trh->saddr[0] & TR_RII) ? (ntohs(trh->rcf) & TR_RCF_LEN_MASK) >> 8 : 0;
	}
	// The routing field takes only its announced length on the wire: the
	// addresses and that much of it move up against the payload.
	unsigned slack = 18 - riflen;
	memmove(skb->data + slack, skb->data, 14 + riflen);
	skb_pull(skb, slack);
	skb_reset_link_header(skb);
}

static int tr_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		     const void *saddr, unsigned)
{
	int hdr_len = (int)sizeof(struct trh_hdr);
	if (uses_snap(type)) {
		llc_snap_fill((struct llc_snap *)skb_push(skb, sizeof(struct llc_snap)), type);
		hdr_len += (int)sizeof(struct llc_snap);
	}
	auto *trh = (struct trh_hdr *)skb_push(skb, sizeof(struct trh_hdr));
	trh->ac = AC;
	trh->fc = LLC_FRAME;
	memcpy(trh->saddr, saddr ? saddr : dev->address, TR_ALEN);
	trh->saddr[0] &= ~TR_RII;
	if (daddr) {
		memcpy(trh->daddr, daddr, TR_ALEN);
		tr_source_route(skb, trh, dev);
		return hdr_len;
	}
	return -hdr_len;
}

// A header made before its IPv4 next hop was known: ARP fills the
// destination in (or keeps the frame until it can), and only then is the
// route to it known.
static int tr_rebuild_header(struct sk_buff *skb)
{
	auto *trh = (struct trh_hdr *)skb->data;
	auto *llc = (struct llc_snap *)(skb->data + sizeof(struct trh_hdr));
	if (llc->ethertype != htons(ETH_P_IP)) {
		printk(KERN_DEBUG "tr_rebuild_header: Don't know how to resolve type %04X addresses ?\n",
		       ntohs(llc->ethertype));
		return 0;
	}
	if (arp_find(trh->daddr, skb))
		return 1;
	tr_source_route(skb, trh, skb->dev);
	return 0;
}

static const struct header_ops tr_header_ops = {
	.create = tr_header,
	.parse = nullptr,
	.rebuild = tr_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

static void tr_add_rif_info(struct trh_hdr *trh, struct net_device *dev)
{
	SpinIrqSaveGuard g(&rif_lock);
	// Without the indicator there is no routing field: the bytes after
	// the addresses are the frame's own.
	u8 rii = trh->saddr[0] & TR_RII;
	trh->saddr[0] &= ~TR_RII;
	unsigned len = rii ? (ntohs(trh->rcf) & TR_RCF_LEN_MASK) >> 8 : 0;
	struct rif_cache *entry = rif_find(trh->saddr);
	if (!entry) {
		entry = (struct rif_cache *)kmalloc(sizeof(*entry), GFP_ATOMIC);
		if (!entry) {
			printk(KERN_DEBUG "tr: Couldn't malloc rif cache entry !\n");
			trh->saddr[0] |= rii;
			return;
		}
		memcpy(entry->addr, trh->saddr, TR_ALEN);
		entry->iface = dev->ifindex;
		entry->next = rif_table[rif_hash(trh->saddr)];
		entry->last_used = jiffies;
		rif_table[rif_hash(trh->saddr)] = entry;
		if (len > 2) {
			entry->rcf = trh->rcf & htons((u16)~TR_RCF_BROADCAST_MASK);
			memcpy(entry->rseg, trh->rseg, sizeof(entry->rseg));
			entry->local_ring = 0;
		} else {
			entry->rcf = 0;
			memset(entry->rseg, 0, sizeof(entry->rseg));
			entry->local_ring = 1;
		}
	} else {
		// A broadcast's route is any way round; a directed frame's is the
		// one to keep.
		if (rii && !entry->local_ring && entry->rcf != (trh->rcf & htons((u16)~TR_RCF_BROADCAST_MASK)) &&
		    !(trh->rcf & htons(TR_RCF_BROADCAST_MASK))) {
			entry->rcf = trh->rcf & htons((u16)~TR_RCF_BROADCAST_MASK);
			memcpy(entry->rseg, trh->rseg, sizeof(entry->rseg));
		}
		entry->last_used = jiffies;
	}
	trh->saddr[0] |= rii;
}

KAPI __be16 tr_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	auto *trh = (struct trh_hdr *)skb->data;
	skb_reset_link_header(skb);
	unsigned riflen = (trh->saddr[0] & TR_RII) ? (ntohs(trh->rcf) & TR_RCF_LEN_MASK) >> 8 : 0;
	skb_pull(skb, 14 + riflen);
	auto *trllc = (struct llc_snap *)skb->data;
	if (trh->daddr[0] & 0x80) {
		skb->packet_kind = !memcmp(trh->daddr, dev->broadcast, TR_ALEN) ? PACKET_BROADCAST : PACKET_MULTICAST;
	} else if ((dev->flags & IFF_PROMISC) && memcmp(trh->daddr, dev->address, TR_ALEN)) {
		skb->packet_kind = PACKET_OTHERHOST;
	}
	if (skb->packet_kind != PACKET_BROADCAST && skb->packet_kind != PACKET_MULTICAST)
		tr_add_rif_info(trh, dev);
	if (trllc->dsap == EXTENDED_SAP &&
	    (trllc->ethertype == htons(ETH_P_IP) || trllc->ethertype == htons(ETH_P_IPV6) ||
	     trllc->ethertype == htons(ETH_P_ARP))) {
		skb_pull(skb, sizeof(struct llc_snap));
		return trllc->ethertype;
	}
	return htons(ETH_P_TR_802_2);
}

static void rif_check_expire(unsigned long)
{
	unsigned long now = jiffies, next_interval = (unsigned long)sysctl_tr_rif_timeout / 2;
	{
		SpinIrqSaveGuard g(&rif_lock);
		for (auto &head : rif_table) {
			for (struct rif_cache **pentry = &head; *pentry;) {
				struct rif_cache *entry = *pentry;
				unsigned long expires = entry->last_used + (unsigned long)sysctl_tr_rif_timeout;
				if (time_before_eq(expires, now)) {
					*pentry = entry->next;
					kfree(entry);
					continue;
				}
				if (expires - now < next_interval)
					next_interval = expires - now;
				pentry = &entry->next;
			}
		}
	}
	mod_timer(&rif_timer, now + next_interval);
}

// /proc/net/tr_rif: one line per entry.
static int rif_seq_show(struct seq_file *seq, void *)
{
	seq_puts(seq, "if     TR address       TTL   rcf   routing segments\n");
	SpinIrqSaveGuard g(&rif_lock);
	for (struct rif_cache *head : rif_table) {
		for (struct rif_cache *e = head; e; e = e->next) {
			struct net_device *dev = __dev_get_by_index(&init_net, e->iface);
			long ttl = (long)(e->last_used + (unsigned long)sysctl_tr_rif_timeout) - (long)jiffies;
			const unsigned char *a = e->addr;
			seq_printf(seq, "%s %02X:%02X:%02X:%02X:%02X:%02X %7li ", dev ? dev->name : "?", a[0], a[1], a[2],
				   a[3], a[4], a[5], ttl / HZ);
			if (e->local_ring) {
				seq_puts(seq, "local\n");
				continue;
			}
			u16 rcf = ntohs(e->rcf);
			seq_printf(seq, "%04X", rcf);
			int segs = ((int)((rcf & TR_RCF_LEN_MASK) >> 8) - 2) / 2;
			for (int j = 0; j < segs && j < 8; j++) {
				u16 seg = ntohs(e->rseg[j]);
				if (j == 0)
					seq_printf(seq, "  %03X", seg >> 4);
				else
					seq_printf(seq, "-%01X-%03X", ntohs(e->rseg[j - 1]) & 0xf, seg >> 4);
			}
			seq_putc(seq, '\n');
		}
	}
	return 0;
}

static int rif_seq_open(struct inode *, struct file *file) { return single_open(file, rif_seq_show, nullptr); }

static const struct file_operations rif_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rif_seq_open,
	.release = single_release,
};

KAPI void tr_setup(struct net_device *dev)
{
	dev->header_ops = &tr_header_ops;
	dev->type = ARPHRD_IEEE802_TR;
	dev->hard_header_len = TR_HLEN + sizeof(struct llc_snap);
	dev->mtu = 2000;
	dev->addr_len = TR_ALEN;
	dev->tx_queue_len = 100;
	memset(dev->broadcast, 0xFF, TR_ALEN);
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

KAPI struct net_device *alloc_trdev(int sizeof_priv) { return alloc_netdev(sizeof_priv, "tr%d", tr_setup); }

static struct ctl_table tr_table[] = {
	{0, "rif_timeout", &sysctl_tr_rif_timeout, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{},
};
static struct ctl_table tr_net_table[] = {
	{0, "token-ring", nullptr, 0, 0555, tr_table},
	{},
};
static struct ctl_table tr_root_table[] = {
	{CTL_NET, "net", nullptr, 0, 0555, tr_net_table},
	{},
};

KAPI int __init rif_init(void)
{
	register_sysctl_table(tr_root_table);
	setup_timer(&rif_timer, rif_check_expire, 0);
	mod_timer(&rif_timer, jiffies + (unsigned long)sysctl_tr_rif_timeout);
	proc_net_fops_create(&init_net, "tr_rif", 0444, &rif_seq_fops);
	return 0;
}
device_initcall(rif_init);
