// Data-link clients (of IPX-like protocols): 802.2 clients on a SAP of
// their own, SNAP clients by their 5-byte descriptor behind SAP 0xAA, and
// the Ethernet II client.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>

struct sk_buff;
struct net_device;
struct packet_type;
struct llc_sap;

struct datalink_proto {
	unsigned char type[8]; // the SAP, or the SNAP descriptor
	struct llc_sap *sap;
	unsigned short header_length;
	int (*rcvfunc)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		       struct net_device *orig_dev);
	int (*request)(struct datalink_proto *dl, struct sk_buff *skb, const unsigned char *dest);
	struct list_head node;
};

using datalink_rcv = int (*)(struct sk_buff *, struct net_device *, struct packet_type *, struct net_device *);

KAPI struct datalink_proto *register_8022_client(unsigned char type, datalink_rcv func);
KAPI void unregister_8022_client(struct datalink_proto *proto);
KAPI struct datalink_proto *register_snap_client(const unsigned char *desc, datalink_rcv rcvfunc);
KAPI void unregister_snap_client(struct datalink_proto *proto);
KAPI struct datalink_proto *make_EII_client(void);
KAPI void destroy_EII_client(struct datalink_proto *dl);
KAPI struct packet_type snap_packet_type;
KAPI int snap_init(void);
