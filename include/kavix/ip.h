// The IPv4 header as the wire carries it (user ABI), and the protocol
// numbers the networking core looks at.
#pragma once

#include <kavix/types.h>
#include <asm/byteorder.h>

#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

struct iphdr {
	u8 ihl : 4, version : 4;
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	u8 ttl;
	u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};
static_assert(sizeof(struct iphdr) == 20);
