// FDDI and Fibre Channel devices: their setup routines, link headers and
// (FDDI only) receive classifier. Both carry IPv4 and ARP (FDDI also
// IPv6) behind an LLC/SNAP trailer.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/skbuff.h>
#include <kavix/llc_snap.h>

#define FDDI_K_ALEN 6
#define FDDI_K_SNAP_HLEN 21
#define FDDI_K_SNAP_DLEN 4470
#define FDDI_FC_K_ASYNC_LLC_DEF 0x54
#define FDDI_8022_SAP 0xE0

struct fddihdr {
	u8 fc;
	u8 daddr[FDDI_K_ALEN];
	u8 saddr[FDDI_K_ALEN];
	struct llc_snap snap;
} __attribute__((packed));
static_assert(sizeof(struct fddihdr) == FDDI_K_SNAP_HLEN);

#define FC_ALEN 6
struct fch_hdr {
	u8 daddr[FC_ALEN];
	u8 saddr[FC_ALEN];
} __attribute__((packed));
static_assert(sizeof(struct fch_hdr) == 12);

struct net_device;
KAPI void fddi_setup(struct net_device *dev);
KAPI struct net_device *alloc_fddidev(int sizeof_priv);
KAPI __be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev);
KAPI int fddi_change_mtu(struct net_device *dev, int new_mtu);
KAPI void fc_setup(struct net_device *dev);
KAPI struct net_device *alloc_fcdev(int sizeof_priv);
