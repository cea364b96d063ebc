// IPv4 socket addresses, the reserved address ranges and the protocol
// numbers of the Internet family (user ABI).
#pragma once

#include <kavix/types.h>
#include <kavix/ip.h>
#include <asm/byteorder.h>

#define IPPROTO_IP 0
#define IPPROTO_IGMP 2
#define IPPROTO_IPIP 4
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255

struct in_addr {
	__be32 s_addr;
};

struct sockaddr_in {
	unsigned short sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	unsigned char sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16);

#define INADDR_ANY ((u32)0x00000000)
#define INADDR_BROADCAST ((u32)0xffffffff)
#define INADDR_LOOPBACK ((u32)0x7f000001)

static inline bool ipv4_is_loopback(__be32 a) { return (a & htonl(0xff000000)) == htonl(0x7f000000); }
static inline bool ipv4_is_multicast(__be32 a) { return (a & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_local_multicast(__be32 a) { return (a & htonl(0xffffff00)) == htonl(0xe0000000); }
static inline bool ipv4_is_lbcast(__be32 a) { return a == htonl(INADDR_BROADCAST); }
static inline bool ipv4_is_zeronet(__be32 a) { return (a & htonl(0xff000000)) == 0; }
static inline bool ipv4_is_badclass(__be32 a) { return (a & htonl(0xf0000000)) == htonl(0xf0000000); }
// The mask of a prefix length 0..32, in network order.
static inline __be32 inet_make_mask(int len) { return len ? htonl(~((1u << (32 - len)) - 1)) : 0; }
// The four bytes of an address in network order, for "%u.%u.%u.%u".
#define NIPQUAD(addr)                                                                              \
	((const unsigned char *)&(addr))[0], ((const unsigned char *)&(addr))[1],                  \
		((const unsigned char *)&(addr))[2], ((const unsigned char *)&(addr))[3]
