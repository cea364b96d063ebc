// IEEE 802.2 LLC: the service access points clients open, the receive
// road that gives a frame to the station (DSAP 0), to its SAP's own
// function and to the handler of its class, and UI-frame output with the
// link header of an Ethernet or Token Ring device.
#include <net/llc.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/trdevice.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/skbuff.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/bug.h>
#include <kavix/init.h>
#include <net/net_namespace.h>

// Receives frames of both packet types through llc_rcv, which strips the LLC header, finds the SAP
// by the frame's DSAP and holds a reference to it while the SAP's function and the class handler
// run. Clients enter llc_sap_list through llc_sap_open and register class handlers with
// llc_add_pack. On output, llc_build_and_send_ui_pkt prepends the LLC header, has llc_mac_hdr_init
// add the link header and queues the frame. The list and its lookups are guarded by
// llc_sap_list_lock.
LIST_HEAD(llc_sap_list);
DEFINE_RWLOCK(llc_sap_list_lock);
unsigned char llc_station_mac_sa[6];

static void (*llc_station_handler)(struct sk_buff *skb);
// Indexed by class minus one, which leaves 0 free for llc_pdu_type to report an unknown command.
static void (*llc_type_handlers[2])(struct llc_sap *sap, struct sk_buff *skb);

// Control-field commands of U-format frames (the poll/final bit masked).
enum : u8 {
	LLC_UI = 0x00, LLC_XID = 0xAC, LLC_TEST = 0xE0, LLC_SABME = 0x6C, LLC_DISC = 0x40, LLC_UA = 0x60,
	LLC_DM = 0x0C, LLC_FRMR = 0x84,
};

static bool llc_u_format(u8 ctrl) { return (ctrl & 3) == 3; }
static unsigned llc_header_len(u8 ctrl) { return llc_u_format(ctrl) ? 3 : 4; }

// Takes no reference: the result holds only as long as the caller keeps the lock.
static struct llc_sap *__llc_sap_find(unsigned char lsap) __requires_shared(llc_sap_list_lock)
{
	struct llc_sap *sap;
	list_for_each_entry(sap, &llc_sap_list, node)
		if (sap->laddr.lsap == lsap)
			return sap;
	return nullptr;
}

// The reference is taken before the lock is dropped, and the caller gives it back with
// llc_sap_put.
KAPI struct llc_sap *llc_sap_find(unsigned char lsap)
{
	ReadBhGuard g(&llc_sap_list_lock);
	struct llc_sap *sap = __llc_sap_find(lsap);
	if (sap)
		atomic_inc(&sap->refcnt);
	return sap;
}

KAPI struct llc_sap *llc_sap_open(unsigned char lsap,
				  int (*rcv)(struct sk_buff *, struct net_device *, struct packet_type *,
					     struct net_device *))
{
	auto *sap = (struct llc_sap *)kzalloc(sizeof(struct llc_sap), GFP_ATOMIC);
	if (!sap)
		return nullptr;
	sap->state = LLC_SAP_STATE_ACTIVE;
	atomic_set(&sap->refcnt, 1);
	// Copied at open time, so a later change of the station address does not reach this SAP.
	memcpy(sap->laddr.mac, llc_station_mac_sa, sizeof(sap->laddr.mac));
	sap->laddr.lsap = lsap;
	sap->rcv_func = rcv;
	rwlock_init(&sap->sk_list.lock);
	INIT_LIST_HEAD(&sap->sk_list.list);
	WriteBhGuard g(&llc_sap_list_lock);
	// The duplicate test and the insertion share one write lock, so two opens of the same LSAP
	// cannot both succeed.
	if (__llc_sap_find(lsap)) {
		kfree(sap);
		return nullptr;
	}
	list_add_tail(&sap->node, &llc_sap_list);
	return sap;
}

KAPI void llc_sap_close(struct llc_sap *sap)
{
	WARN_ON(!list_empty(&sap->sk_list.list));
	{
		WriteBhGuard g(&llc_sap_list_lock);
		list_del(&sap->node);
	}
	kfree(sap);
}

KAPI void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct sk_buff *skb))
{
	if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
		llc_type_handlers[type - 1] = handler;
}

KAPI void llc_remove_pack(int type)
{
	if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
		llc_type_handlers[type - 1] = nullptr;
}

KAPI void llc_set_station_handler(void (*handler)(struct sk_buff *skb)) { llc_station_handler = handler; }

// The class of a frame by its control field; 0 for an unknown command.
static int llc_pdu_type(u8 ctrl)
{
	if (!llc_u_format(ctrl))
		return LLC_DEST_CONN; // I and S formats
	// The mask clears the two format bits and the poll/final bit: 0x6F and 0x7F both become 0x6C,
	// LLC_SABME.
	switch (ctrl & 0xEC) {
	case LLC_SABME:
	case LLC_DISC:
	case LLC_UA:
	case LLC_DM:
	case LLC_FRMR:
		return LLC_DEST_CONN;
	case LLC_UI:
	case LLC_XID:
	case LLC_TEST:
		return LLC_DEST_SAP;
	default:
		return 0;
	}
}

// Moves past the LLC header; for frames behind an 802.3 length, cuts
// what the length field does not cover (the minimum-size padding).
static bool llc_fixup_skb(struct sk_buff *skb)
{
	// The third byte is the control field, which must be readable before the full header length is
	// known.
	if (!pskb_may_pull(skb, 3))
		return false;
	unsigned hlen = llc_header_len(skb->data[2]);
	if (!pskb_may_pull(skb, hlen))
		return false;
	// Set after the last pull, which may move the data; llc_rcv reads the header through this
	// pointer.
	skb->transport_header = skb->data;
	skb_pull(skb, hlen);
	if (skb->protocol == htons(ETH_P_802_2)) {
		const struct ethhdr *eth = (const struct ethhdr *)skb->link_header;
		// The length counts the LLC header too. With length 7 and a 3-byte header, 4 data bytes
		// remain, so a 60-byte Ethernet frame is trimmed from 43 bytes to 4.
		int data_size = (int)ntohs(eth->h_proto) - (int)hlen;
		if (data_size >= 0 && data_size < (int)skb->len) {
			// The device's sum also covered the bytes about to be cut, so it no longer fits.
			if (skb->checksum_state == CHECKSUM_COMPLETE)
				skb->checksum_state = CHECKSUM_NONE;
			if (pskb_trim(skb, (unsigned)data_size))
				return false;
		}
	}
	return true;
}

KAPI int llc_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	if (dev_net(dev) != &init_net || skb->packet_kind == PACKET_OTHERHOST)
		goto drop;
	// The header pull changes the buffer's own fields, so a shared one is replaced by a private
	// clone. Our reference to the original is dropped even if cloning fails.
	if (skb_shared(skb)) {
		struct sk_buff *own = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!own)
			return 0;
		skb = own;
	}
	if (!llc_fixup_skb(skb))
		goto drop;
	{
		const u8 *pdu = skb->transport_header;
		u8 dsap = pdu[0];
		if (!dsap) {
			if (!llc_station_handler)
				goto drop;
			llc_station_handler(skb);
			return 0;
		}
		struct llc_sap *sap = llc_sap_find(dsap);
		if (!sap)
			goto drop;
		// The SAP's function gets a clone because the original still goes to the class handler; a
		// failed clone skips only this delivery.
		if (sap->rcv_func) {
			struct sk_buff *cskb = skb_clone(skb, GFP_ATOMIC);
			if (cskb)
				sap->rcv_func(cskb, dev, pt, orig_dev);
		}
		int type = llc_pdu_type(pdu[2]);
		// The class handler takes over the frame; without one it is freed here.
		if (type && llc_type_handlers[type - 1])
			llc_type_handlers[type - 1](sap, skb);
		else
			kfree_skb(skb);
		llc_sap_put(sap);
		return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
}

struct packet_type llc_packet_type = {
	.type = htons(ETH_P_802_2),
	.dev = nullptr,
	.func = llc_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

// The length-based trim in llc_fixup_skb does not apply to this protocol.
struct packet_type llc_tr_packet_type = {
	.type = htons(ETH_P_TR_802_2),
	.dev = nullptr,
	.func = llc_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

KAPI int llc_mac_hdr_init(struct sk_buff *skb, const unsigned char *sa, const unsigned char *da)
{
	struct net_device *dev = skb->dev;
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_LOOPBACK: {
		int rc = dev_hard_header(skb, dev, ETH_P_802_3, da, sa, skb->len);
		// A positive header length means success and becomes 0, since callers take any nonzero
		// result as an error.
		return rc > 0 ? 0 : rc;
	}
	case ARPHRD_IEEE802_TR: {
		auto *trh = (struct trh_hdr *)skb_push(skb, sizeof(struct trh_hdr));
		skb_reset_link_header(skb);
		trh->ac = AC;
		trh->fc = LLC_FRAME;
		if (sa)
			memcpy(trh->saddr, sa, TR_ALEN);
		else
			memset(trh->saddr, 0, TR_ALEN);
		memcpy(trh->daddr, da, TR_ALEN);
		tr_source_route(skb, trh, dev);
		return 0;
	}
	default:
		printk(KERN_WARNING "device type not supported: %d\n", dev->type);
		return -EINVAL;
	}
}

KAPI int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct sk_buff *skb, const unsigned char *dmac,
				   unsigned char dsap)
{
	u8 *pdu = (u8 *)skb_push(skb, 3);
	pdu[0] = dsap;
	pdu[1] = sap->laddr.lsap;
	pdu[2] = 0x03; // UI
	skb_reset_network_header(skb);
	// The source is the sending device's address, not the one stored in the SAP. On failure the
	// frame is freed here, so the caller must not touch it again.
	int rc = llc_mac_hdr_init(skb, skb->dev->address, dmac);
	if (rc) {
		kfree_skb(skb);
		return rc;
	}
	return dev_queue_xmit(skb);
}

KAPI int __init llc_init(void)
{
	// The station's address is the first real device's (the loopback
	// device comes first).
	{
		ReadGuard g(&dev_base_lock);
		struct net_device *dev;
		int n = 0;
		for_each_netdev(&init_net, dev) {
			// With fewer than two devices at this point the station address stays all zero.
			if (++n == 2) {
				memcpy(llc_station_mac_sa, dev->address, sizeof(llc_station_mac_sa));
				break;
			}
		}
	}
	dev_add_pack(&llc_packet_type);
	dev_add_pack(&llc_tr_packet_type);
	return 0;
}
device_initcall(llc_init);
