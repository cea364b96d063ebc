// IPv4 socket addresses, the reserved address ranges and the protocol
// numbers of the Internet family (user ABI).
#pragma once

#include <kavix/types.h>
#include <kavix/ip.h>
#include <asm/byteorder.h>

// Fixes the numbers and record layouts that user programs and the kernel exchange through IPv4
// sockets, and supplies inline tests that sort addresses into ranges. Addresses and ports travel
// in network byte order (__be32, __be16), while interface indexes, filter modes and counts are in
// host order. The static_asserts pin the sizes, since a changed layout would break existing
// binaries. The two filter records end in a one-element array that stands for a variable list, so
// their length comes from the SIZE macros, not from sizeof.
#define IPPROTO_IP 0
#define IPPROTO_IGMP 2
#define IPPROTO_IPIP 4
#define IPPROTO_PIM 103
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255

// Options of level IPPROTO_IP (SOL_IP).
#define SOL_IP 0
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_PASSSEC 18
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48

// The option of level SOL_RAW: the ICMP types a raw ICMP socket drops.
#define SOL_RAW 255
#define ICMP_FILTER 1

// Path-MTU discovery modes of a socket.
#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3

struct in_addr {
	__be32 s_addr;
};

struct sockaddr_in {
	unsigned short sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	// Padding that brings the 8 bytes above up to the 16 of a generic socket address.
	unsigned char sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16);

struct in_pktinfo {
	int ipi_ifindex;
	struct in_addr ipi_spec_dst;
	struct in_addr ipi_addr;
};
static_assert(sizeof(struct in_pktinfo) == 12);

// Multicast memberships and source filters the user asks for.
struct ip_mreqn {
	struct in_addr imr_multiaddr;
	struct in_addr imr_address;
	int imr_ifindex;
};
static_assert(sizeof(struct ip_mreqn) == 12);
struct ip_mreq_source {
	// Unlike ip_mreqn, this names the interface by an address only; there is no index field.
	__be32 imr_multiaddr;
	__be32 imr_interface;
	__be32 imr_sourceaddr;
};
static_assert(sizeof(struct ip_mreq_source) == 12);
struct ip_msfilter {
	__be32 imsf_multiaddr;
	__be32 imsf_interface;
	u32 imsf_fmode;
	u32 imsf_numsrc;
	__be32 imsf_slist[1];
};
// Bytes of a filter with n sources: the struct's 20 already hold one slot, so that is taken off
// first. n = 3 gives 20 - 4 + 12 = 28. n must be bounded beforehand, as the product is not checked
// for overflow.
#define IP_MSFILTER_SIZE(n) (sizeof(struct ip_msfilter) - sizeof(u32) + (n) * sizeof(u32))
static_assert(IP_MSFILTER_SIZE(0) == 16);
// 2 + 126 = 128 bytes, room for an address of any family. The alignment of 4 lets it follow a u32
// without a gap, which the sizes 132 and 260 below rely on.
struct mc_sockaddr_storage {
	u16 ss_family;
	char data[126];
} __attribute__((aligned(4)));
struct group_req {
	u32 gr_interface;
	struct mc_sockaddr_storage gr_group;
};
static_assert(sizeof(struct group_req) == 132);
struct group_source_req {
	u32 gsr_interface;
	struct mc_sockaddr_storage gsr_group;
	struct mc_sockaddr_storage gsr_source;
};
static_assert(sizeof(struct group_source_req) == 260);
struct group_filter {
	u32 gf_interface;
	struct mc_sockaddr_storage gf_group;
	u32 gf_fmode;
	u32 gf_numsrc;
	struct mc_sockaddr_storage gf_slist[1];
};
// The fixed part is 4 + 128 + 4 + 4 = 140 bytes, then 128 per source: n = 2 gives 396.
#define GROUP_FILTER_SIZE(n) (sizeof(struct group_filter) - sizeof(struct mc_sockaddr_storage) + (n) * sizeof(struct mc_sockaddr_storage))
static_assert(GROUP_FILTER_SIZE(0) == 140);

#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

// These three are in host order, so they need htonl before being compared with or stored in an
// s_addr.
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
