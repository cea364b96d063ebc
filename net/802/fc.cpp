// Fibre Channel: the defaults of a Fibre Channel device and its link
// header (IPv4 and ARP behind an LLC/SNAP trailer).
#include <kavix/fddidevice.h>
#include <kavix/netdevice.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <net/ip.h>

static bool fc_uses_snap(unsigned short type) { return type == ETH_P_IP || type == ETH_P_ARP; }

static int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		     const void *saddr, unsigned)
{
	int hl = (int)sizeof(struct fch_hdr);
	if (fc_uses_snap(type)) {
		llc_snap_fill((struct llc_snap *)skb_push(skb, sizeof(struct llc_snap)), type);
		hl += (int)sizeof(struct llc_snap);
	}
	auto *fch = (struct fch_hdr *)skb_push(skb, sizeof(struct fch_hdr));
	memcpy(fch->saddr, saddr ? saddr : dev->address, FC_ALEN);
	if (daddr) {
		memcpy(fch->daddr, daddr, FC_ALEN);
		return hl;
	}
	return -hl;
}

static int fc_rebuild_header(struct sk_buff *skb)
{
	auto *fch = (struct fch_hdr *)skb->data;
	auto *snap = (struct llc_snap *)(skb->data + sizeof(struct fch_hdr));
	if (snap->ethertype == htons(ETH_P_IP))
		return arp_find(fch->daddr, skb);
	printk("fc_rebuild_header: Don't know how to resolve type %04X addresses ?\n", ntohs(snap->ethertype));
	return 0;
}

static const struct header_ops fc_header_ops = {
	.create = fc_header,
	.parse = nullptr,
	.rebuild = fc_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

KAPI void fc_setup(struct net_device *dev)
{
	dev->header_ops = &fc_header_ops;
	dev->type = ARPHRD_IEEE802;
	dev->hard_header_len = sizeof(struct fch_hdr) + sizeof(struct llc_snap);
	dev->mtu = 2024;
	dev->addr_len = FC_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST;
	memset(dev->broadcast, 0xFF, FC_ALEN);
}

KAPI struct net_device *alloc_fcdev(int sizeof_priv) { return alloc_netdev(sizeof_priv, "fc%d", fc_setup); }
