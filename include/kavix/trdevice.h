// Token Ring frames: the 32-byte header with its routing field (IPv4,
// IPv6 and ARP ride behind an LLC/SNAP trailer), and the device setup.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/skbuff.h>
#include <kavix/llc_snap.h>

#define TR_ALEN 6
#define TR_HLEN 32
#define AC 0x10
#define LLC_FRAME 0x40

// The routing-information indicator (in the first source byte) and the
// routing control's fields.
#define TR_RII 0x80
#define TR_RCF_DIR_BIT 0x80
#define TR_RCF_LEN_MASK 0x1f00
#define TR_RCF_BROADCAST_MASK 0xC000
#define TR_RCF_LIMITED_BROADCAST 0xC000
#define TR_RCF_FRAME2K 0x20
#define TR_RCF_DEFAULT (TR_RCF_LIMITED_BROADCAST | TR_RCF_FRAME2K | 0x0200) // 0xC220: length 2

struct trh_hdr {
	u8 ac;
	u8 fc;
	u8 daddr[TR_ALEN];
	u8 saddr[TR_ALEN];
	__be16 rcf;
	__be16 rseg[8];
} __attribute__((packed));
static_assert(sizeof(struct trh_hdr) == TR_HLEN);

struct net_device;
KAPI void tr_setup(struct net_device *dev);
KAPI struct net_device *alloc_trdev(int sizeof_priv);
KAPI __be16 tr_type_trans(struct sk_buff *skb, struct net_device *dev);
KAPI void tr_source_route(struct sk_buff *skb, struct trh_hdr *trh, struct net_device *dev);
// The route cache's start-up: its expiry timer and /proc/net/tr_rif.
KAPI int rif_init(void);
// Ticks an unused route stays (net.token-ring.rif_timeout).
KAPI int sysctl_tr_rif_timeout;
