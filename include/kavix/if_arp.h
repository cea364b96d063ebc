// Hardware types of network devices (the `type` of a device, the family of
// its hardware address in the interface ioctls; user ABI).
#pragma once
#include <kavix/socket.h>

#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_EETHER 2
#define ARPHRD_AX25 3
#define ARPHRD_IEEE802 6
#define ARPHRD_ARCNET 7
#define ARPHRD_DLCI 15
#define ARPHRD_ATM 19
#define ARPHRD_INFINIBAND 32
#define ARPHRD_ROSE 270
#define ARPHRD_PPP 512
#define ARPHRD_TUNNEL 768
#define ARPHRD_PIMREG 779
#define ARPHRD_LOOPBACK 772
#define ARPHRD_FDDI 774
#define ARPHRD_SIT 776
#define ARPHRD_IEEE802_TR 800
#define ARPHRD_IEEE80211 801
#define ARPHRD_VOID 0xFFFF
#define ARPHRD_NONE 0xFFFE

#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

// The fixed start of an ARP packet; the addresses follow.
struct arphdr {
	unsigned short ar_hrd;
	unsigned short ar_pro;
	unsigned char ar_hln;
	unsigned char ar_pln;
	unsigned short ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

// The ARP ioctls' request (SIOCDARP, SIOCGARP, SIOCSARP).
struct arpreq {
	struct sockaddr arp_pa; // protocol address
	struct sockaddr arp_ha; // hardware address
	int arp_flags;
	struct sockaddr arp_netmask; // of a published (proxy) entry
	char arp_dev[16];
};
static_assert(sizeof(struct arpreq) == 68);

#define ATF_COM 0x02     // complete: the hardware address is known
#define ATF_PERM 0x04    // permanent
#define ATF_PUBL 0x08    // published: answered for others (proxy)
#define ATF_NETMASK 0x20 // the netmask field is given
#define ATF_DONTPUB 0x40 // do not answer
