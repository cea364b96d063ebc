// Ethernet devices: the setup routine and allocation of an Ethernet
// device, the receive classifier eth_type_trans, the link-header
// operations, and the address tests drivers use (net/ethernet/eth.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/random.h>
#include <kavix/string.h>

// Declares the link-header operations beside plain inline tests on the six bytes of a hardware
// address. The tests read all their input through the pointer and keep no state, so the buffer
// must hold six bytes. alloc_etherdev is the one-queue case of alloc_etherdev_mq.
KAPI const struct header_ops eth_header_ops;

KAPI __be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
KAPI int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		    const void *saddr, unsigned len);
KAPI int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
KAPI int eth_rebuild_header(struct sk_buff *skb);
KAPI int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh);
KAPI void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
KAPI int eth_mac_addr(struct net_device *dev, void *p);
KAPI int eth_change_mtu(struct net_device *dev, int new_mtu);
KAPI int eth_validate_addr(struct net_device *dev);
KAPI void ether_setup(struct net_device *dev);
KAPI struct net_device *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count);
static inline struct net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mq(sizeof_priv, 1); }

// "aa:bb:cc:dd:ee:ff" into buf, which it returns.
#define DECLARE_MAC_BUF(var) char var[18]
// buf needs 18 bytes, as DECLARE_MAC_BUF gives: 12 hex digits, 5 colons and the NUL.
KAPI char *print_mac(char *buf, const u8 *addr);

static inline bool is_zero_ether_addr(const u8 *addr)
{
	// The OR is 0 only when all six bytes are 0.
	return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
// Tests the group bit, the lowest of the first byte; broadcast passes too, since 0xff & 0x01 is 1.
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	// One clear bit anywhere spoils the AND: a last byte of 0xfe gives 0xfe, not 0xff.
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
static inline bool is_valid_ether_addr(const u8 *addr)
{
	// Broadcast needs no test of its own, being multicast.
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
// Six random bytes, unicast and locally administered.
static inline void random_ether_addr(u8 *addr)
{
	get_random_bytes(addr, ETH_ALEN);
	// Clears the group bit, then sets the local one: 0x01 becomes 0x00, then 0x02. The result is
	// therefore never all zeros.
	addr[0] &= 0xfe;
	addr[0] |= 0x02;
}
// True when the addresses differ, not when they match.
static inline bool compare_ether_addr(const u8 *a, const u8 *b) { return memcmp(a, b, ETH_ALEN) != 0; }
