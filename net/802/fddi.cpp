// FDDI: the defaults of an FDDI device, its link header (an 802.2 frame
// whose LLC/SNAP trailer names IPv4, IPv6 or ARP) and the receive
// classifier, which tells plain 802.2 frames from SNAP ones by their SAP.
#include <kavix/fddidevice.h>
#include <kavix/netdevice.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <net/ip.h>

static bool fddi_uses_snap(unsigned short type) { return type == ETH_P_IP || type == ETH_P_IPV6 || type == ETH_P_ARP; }

static int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		       const void *saddr, unsigned)
{
	int hl = fddi_uses_snap(type) ? FDDI_K_SNAP_HLEN : FDDI_K_SNAP_HLEN - (int)sizeof(struct llc_snap);
	auto *fddi = (struct fddihdr *)skb_push(skb, (unsigned)hl);
	fddi->fc = FDDI_FC_K_ASYNC_LLC_DEF;
	if (fddi_uses_snap(type))
		llc_snap_fill(&fddi->snap, type);
	memcpy(fddi->saddr, saddr ? saddr : dev->address, FDDI_K_ALEN);
	if (daddr) {
		memcpy(fddi->daddr, daddr, FDDI_K_ALEN);
		return hl;
	}
	return -hl;
}

static int fddi_rebuild_header(struct sk_buff *skb)
{
	auto *fddi = (struct fddihdr *)skb->data;
	if (fddi->snap.ethertype == htons(ETH_P_IP))
		return arp_find(fddi->daddr, skb);
	printk("%s: Don't know how to resolve type %04X addresses.\n", skb->dev->name, ntohs(fddi->snap.ethertype));
	return 0;
}

static const struct header_ops fddi_header_ops = {
	.create = fddi_header,
	.parse = nullptr,
	.rebuild = fddi_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

KAPI __be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	auto *fddi = (struct fddihdr *)skb->data;
	skb->dev = dev;
	skb_reset_link_header(skb);
	__be16 type;
	// A frame too short for the trailer cannot be a SNAP frame: its bytes
	// past the end are not read as one.
	if (fddi->snap.dsap == FDDI_8022_SAP || skb->len < FDDI_K_SNAP_HLEN) {
		if (skb->len >= FDDI_K_SNAP_HLEN - sizeof(struct llc_snap))
			skb_pull(skb, FDDI_K_SNAP_HLEN - sizeof(struct llc_snap));
		type = htons(ETH_P_802_2);
	} else {
		skb_pull(skb, FDDI_K_SNAP_HLEN);
		type = fddi->snap.ethertype;
	}
	if (fddi->daddr[0] & 0x01) {
		skb->packet_kind = !memcmp(fddi->daddr, dev->broadcast, FDDI_K_ALEN) ? PACKET_BROADCAST : PACKET_MULTICAST;
	} else if ((dev->flags & IFF_PROMISC) && memcmp(fddi->daddr, dev->address, FDDI_K_ALEN)) {
		skb->packet_kind = PACKET_OTHERHOST;
	}
	return type;
}

KAPI int fddi_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < FDDI_K_SNAP_HLEN || new_mtu > FDDI_K_SNAP_DLEN)
		return -EINVAL;
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

KAPI void fddi_setup(struct net_device *dev)
{
	dev->header_ops = &fddi_header_ops;
	dev->change_mtu = fddi_change_mtu;
	dev->type = ARPHRD_FDDI;
	dev->hard_header_len = 24;
	dev->mtu = FDDI_K_SNAP_DLEN;
	dev->addr_len = FDDI_K_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, FDDI_K_ALEN);
}

KAPI struct net_device *alloc_fddidev(int sizeof_priv) { return alloc_netdev(sizeof_priv, "fddi%d", fddi_setup); }
