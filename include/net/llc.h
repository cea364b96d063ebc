// IEEE 802.2 LLC: service access points, the receive road of LLC frames
// (station, SAP and per-class handlers) and UI-frame output over Ethernet
// and Token Ring links.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <asm/atomic.h>

struct sk_buff;
struct net_device;
struct packet_type;

#define LLC_SAP_STATE_ACTIVE 2
#define LLC_DEST_SAP 1  // class of UI, XID and TEST frames
#define LLC_DEST_CONN 2 // class of I, S and connection U frames

struct llc_addr {
	u8 lsap;
	u8 mac[6];
};

struct llc_sap {
	u8 state;
	u8 p_bit;
	u8 f_bit;
	atomic_t refcnt;
	int (*rcv_func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			struct net_device *orig_dev);
	struct llc_addr laddr;
	struct list_head node;
	struct {
		rwlock_t lock;
		struct list_head list; // the sockets bound to it
	} sk_list;
};

KAPI struct list_head llc_sap_list;
KAPI rwlock_t llc_sap_list_lock;
KAPI unsigned char llc_station_mac_sa[6];
KAPI struct packet_type llc_packet_type, llc_tr_packet_type;

KAPI struct llc_sap *llc_sap_open(unsigned char lsap,
				  int (*rcv)(struct sk_buff *, struct net_device *, struct packet_type *,
					     struct net_device *));
// With a reference, or null.
KAPI struct llc_sap *llc_sap_find(unsigned char lsap);
KAPI void llc_sap_close(struct llc_sap *sap);
static inline void llc_sap_put(struct llc_sap *sap)
{
	if (atomic_dec_and_test(&sap->refcnt))
		llc_sap_close(sap);
}
KAPI void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct sk_buff *skb));
KAPI void llc_remove_pack(int type);
KAPI void llc_set_station_handler(void (*handler)(struct sk_buff *skb));
KAPI int llc_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
KAPI int llc_mac_hdr_init(struct sk_buff *skb, const unsigned char *sa, const unsigned char *da);
// Sends the frame, or frees it and gives the link header's error.
KAPI int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct sk_buff *skb, const unsigned char *dmac,
				   unsigned char dsap);
KAPI int llc_init(void);
