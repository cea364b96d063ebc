// Hardware types of network devices (the `type` of a device, the family of
// its hardware address in the interface ioctls; user ABI).
#pragma once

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
