// Ethernet: the defaults of an Ethernet device, the receive classifier that
// tells a frame's kind and protocol, and the link-header operations
// neighbour resolution and packet sockets use.
#include <kavix/etherdevice.h>
#include <kavix/netdevice.h>
#include <kavix/if_arp.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <net/neighbour.h>
#include <net/ip.h>

// Builds, reads and caches the Ethernet link header, and classifies received frames by destination
// and protocol. ether_setup puts the operations table and the defaults on a device, and the stack
// then reaches the header functions through header_ops. A negative length from eth_header says the
// destination is still unknown, and eth_rebuild_header can fill it in later through ARP. For a
// resolved neighbour, eth_header_cache prepares a ready header, and eth_header_cache_update
// changes its destination when the neighbour's address changes.
KAPI int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		    const void *saddr, unsigned len)
{
	struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
	eth->h_proto = type != ETH_P_802_3 ? htons(type) : htons((u16)len);
	memcpy(eth->h_source, saddr ? saddr : dev->address, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	// Devices that resolve nothing send to no one in particular.
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}

KAPI int eth_rebuild_header(struct sk_buff *skb)
{
	struct ethhdr *eth = (struct ethhdr *)skb->data;
	struct net_device *dev = skb->dev;
	// For IP the result of arp_find is passed on. Any other protocol gets its source address and
	// 0, with the destination left as it was.
	if (eth->h_proto == htons(ETH_P_IP))
		return arp_find(eth->h_dest, skb);
	printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name, (int)eth->h_proto);
	memcpy(eth->h_source, dev->address, ETH_ALEN);
	return 0;
}

KAPI __be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	// Recorded before the pull, so the header can still be read through link_header once the data
	// has moved past it.
	skb_reset_link_header(skb);
	if (skb->len >= ETH_HLEN)
		__skb_pull(skb, ETH_HLEN);
	const struct ethhdr *eth = (const struct ethhdr *)skb->link_header;
	// Broadcast is itself a multicast address, so it is told apart inside this branch. A frame for
	// this device leaves packet_kind untouched, so the buffer must arrive marked for the host.
	if (is_multicast_ether_addr(eth->h_dest)) {
		skb->packet_kind = !compare_ether_addr(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
	} else if (compare_ether_addr(eth->h_dest, dev->address)) {
		skb->packet_kind = PACKET_OTHERHOST;
	}
	// Types and 802.3 lengths share one field, and the size of the value tells which it is: 0x0800
	// is the type of IPv4.
	if (ntohs(eth->h_proto) >= ETH_P_802_3_MIN)
		return eth->h_proto;
	// An 802.3 length: raw IPX begins 0xFFFF, everything else is 802.2.
	if (*(const unsigned short *)skb->data == 0xFFFF)
		return htons(ETH_P_802_3);
	return htons(ETH_P_802_2);
}

KAPI int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct ethhdr *eth = (const struct ethhdr *)skb->link_header;
	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}

KAPI int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh)
{
	__be16 type = hh->type;
	// An 802.3 header carries the length of its own packet, so it cannot be reused for the next
	// one.
	if (type == htons(ETH_P_802_3))
		return -1;
	struct ethhdr *eth = (struct ethhdr *)((u8 *)hh->data + HH_DATA_OFF(sizeof(*eth)));
	const struct net_device *dev = neigh->dev;
	eth->h_proto = type;
	memcpy(eth->h_source, dev->address, ETH_ALEN);
	memcpy(eth->h_dest, neigh->hw_addr, ETH_ALEN);
	hh->len = ETH_HLEN;
	return 0;
}

KAPI void eth_header_cache_update(struct hh_cache *hh, const struct net_device *, const unsigned char *haddr)
{
	// Relies on h_dest being the first field, and on the same offset as in eth_header_cache.
	memcpy((u8 *)hh->data + HH_DATA_OFF(sizeof(struct ethhdr)), haddr, ETH_ALEN);
}

KAPI int eth_mac_addr(struct net_device *dev, void *p)
{
	const struct sockaddr *addr = (const struct sockaddr *)p;
	if (netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	memcpy(dev->address, addr->sa_data, ETH_ALEN);
	return 0;
}

KAPI int eth_change_mtu(struct net_device *dev, int new_mtu)
{
	// 68 bytes is the smallest MTU that IPv4 permits.
	if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
		return -EINVAL;
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

KAPI int eth_validate_addr(struct net_device *dev)
{
	return is_valid_ether_addr(dev->address) ? 0 : -EINVAL;
}

const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = eth_rebuild_header,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
};

// Runs as the setup callback of alloc_netdev_mq, so a driver's own values have to be set after the
// allocation.
KAPI void ether_setup(struct net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->change_mtu = eth_change_mtu;
	dev->set_mac_address = eth_mac_addr;
	dev->validate_addr = eth_validate_addr;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}

KAPI struct net_device *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count)
{
	return alloc_netdev_mq(sizeof_priv, "eth%d", ether_setup, queue_count);
}

// buf needs 18 bytes: twelve digits, five colons and the NUL.
KAPI char *print_mac(char *buf, const u8 *addr)
{
	sprintf(buf, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
	return buf;
}
