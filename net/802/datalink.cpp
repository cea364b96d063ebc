// Data-link clients: an 802.2 client owns a SAP and sends UI frames from
// it; SNAP clients share SAP 0xAA and are told apart by the 5 bytes of
// organisation code and type behind the LLC header; the Ethernet II
// client sends IPX frames with an Ethernet type.
#include <net/datalink.h>
#include <net/llc.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/skbuff.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/rculist.h>
#include <kavix/rcupdate.h>
#include <kavix/init.h>

// ---- 802.2 clients ----

static int p8022_request(struct datalink_proto *dl, struct sk_buff *skb, const unsigned char *dest)
{
	return llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
}

KAPI struct datalink_proto *register_8022_client(unsigned char type, datalink_rcv func)
{
	auto *proto = (struct datalink_proto *)kzalloc(sizeof(struct datalink_proto), GFP_ATOMIC);
	if (!proto)
		return nullptr;
	proto->type[0] = type;
	proto->header_length = 3;
	proto->request = p8022_request;
	proto->sap = llc_sap_open(type, func);
	if (!proto->sap) {
		kfree(proto);
		return nullptr;
	}
	return proto;
}

KAPI void unregister_8022_client(struct datalink_proto *proto)
{
	llc_sap_put(proto->sap);
	kfree(proto);
}

// ---- SNAP clients ----

static LIST_HEAD(snap_list);
static DEFINE_SPINLOCK(snap_lock);
static struct llc_sap *snap_sap;

struct packet_type snap_packet_type = {
	.type = htons(ETH_P_SNAP),
	.dev = nullptr,
	.func = nullptr,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

// Under RCU or snap_lock.
static struct datalink_proto *find_snap_client(const unsigned char *desc)
{
	struct datalink_proto *p;
	list_for_each_entry_rcu(p, &snap_list, node)
		if (!memcmp(p->type, desc, 5))
			return p;
	return nullptr;
}

static int snap_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *orig_dev)
{
	int rc = 1;
	if (!pskb_may_pull(skb, 5))
		goto drop;
	{
		rcu_read_lock();
		struct datalink_proto *proto = find_snap_client(skb->transport_header + 3);
		if (proto) {
			// The client's header starts past the LLC header and the
			// descriptor.
			skb->transport_header += 5;
			skb_pull_rcsum(skb, 5);
			rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
		}
		rcu_read_unlock();
		if (proto)
			return rc;
	}
drop:
	kfree_skb(skb);
	return 1;
}

static int snap_request(struct datalink_proto *dl, struct sk_buff *skb, const unsigned char *dest)
{
	memcpy(skb_push(skb, 5), dl->type, 5);
	return llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
}

KAPI struct datalink_proto *register_snap_client(const unsigned char *desc, datalink_rcv rcvfunc)
{
	struct datalink_proto *proto = nullptr;
	{
		SpinGuard g(&snap_lock);
		if (find_snap_client(desc))
			return nullptr;
		proto = (struct datalink_proto *)kzalloc(sizeof(struct datalink_proto), GFP_ATOMIC);
		if (!proto)
			return nullptr;
		memcpy(proto->type, desc, 5);
		proto->rcvfunc = rcvfunc;
		proto->header_length = 8;
		proto->request = snap_request;
		list_add_rcu(&proto->node, &snap_list);
	}
	synchronize_net();
	return proto;
}

KAPI void unregister_snap_client(struct datalink_proto *proto)
{
	{
		SpinGuard g(&snap_lock);
		list_del_rcu(&proto->node);
	}
	synchronize_net();
	kfree(proto);
}

KAPI int __init snap_init(void)
{
	snap_sap = llc_sap_open(0xAA, snap_rcv);
	if (!snap_sap)
		printk(KERN_CRIT "SNAP - unable to register with 802.2\n");
	return 0;
}
late_initcall(snap_init);

// ---- the Ethernet II client ----

static int pEII_request(struct datalink_proto *, struct sk_buff *skb, const unsigned char *dest)
{
	struct net_device *dev = skb->dev;
	skb->protocol = htons(ETH_P_IPX);
	dev_hard_header(skb, dev, ETH_P_IPX, dest, nullptr, skb->len);
	return dev_queue_xmit(skb);
}

KAPI struct datalink_proto *make_EII_client(void)
{
	auto *proto = (struct datalink_proto *)kzalloc(sizeof(struct datalink_proto), GFP_ATOMIC);
	if (proto)
		proto->request = pEII_request;
	return proto;
}

KAPI void destroy_EII_client(struct datalink_proto *dl) { kfree(dl); }
