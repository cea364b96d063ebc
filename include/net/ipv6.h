// The IPv6 pieces the image carries without the protocol itself: address
// classification and the walk over extension headers, for an IPv6
// protocol module to build on.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/in6.h>

struct sk_buff;

// Next-header numbers of the extension headers.
#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_AUTH 51
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60

// Address type bits, and the scope above them.
#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_COMPATv4 0x0080U
#define IPV6_ADDR_SCOPE_MASK 0x00f0U
#define IPV6_ADDR_MAPPED 0x1000U
#define IPV6_ADDR_RESERVED 0x2000U

#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_ORGLOCAL 0x08
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e

#define IPV6_ADDR_SCOPE_TYPE(scope) ((scope) << 16)

KAPI int __ipv6_addr_type(const struct in6_addr *addr);
static inline int ipv6_addr_type(const struct in6_addr *addr) { return __ipv6_addr_type(addr) & 0xffff; }
static inline int ipv6_addr_scope(const struct in6_addr *addr)
{
	return (int)((unsigned)__ipv6_addr_type(addr) >> 16) & IPV6_ADDR_SCOPE_MASK;
}

KAPI int ipv6_ext_hdr(u8 nexthdr);
// Offset of the first header past the extension headers from start, its
// type through *nexthdrp; -1 when there is none or the packet is short.
KAPI int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp);
