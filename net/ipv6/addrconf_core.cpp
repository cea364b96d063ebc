// Classification of IPv6 addresses by their prefixes.
#include <net/ipv6.h>
#include <asm/byteorder.h>

// Sorts an address by a chain of prefix tests in which each match returns at once, so later tests
// rely on the earlier ones having failed. The result joins type bits with the scope packed by
// IPV6_ADDR_SCOPE_TYPE. Masks and values go through htonl because the address words stay in
// network order.
#define IPV6_ADDR_SCOPE_TYPE_OF(scope) IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_##scope)

KAPI int __ipv6_addr_type(const struct in6_addr *addr)
{
	__be32 st = addr->s6_addr32[0];

	// Neither 000 nor 111 in the first bits: a global unicast prefix.
	if ((st & htonl(0xE0000000)) != htonl(0x00000000) && (st & htonl(0xE0000000)) != htonl(0xE0000000))
		return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE_OF(GLOBAL);

	if ((st & htonl(0xFF000000)) == htonl(0xFF000000)) {
		// The scope is the low nibble of the second byte: ff02::1 gives 2, link-local.
		unsigned scope = addr->s6_addr[1] & 0x0f;
		switch (scope) {
		case IPV6_ADDR_SCOPE_NODELOCAL:
			return IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK | IPV6_ADDR_SCOPE_TYPE(scope);
		case IPV6_ADDR_SCOPE_LINKLOCAL:
			return IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_SCOPE_TYPE(scope);
		case IPV6_ADDR_SCOPE_SITELOCAL:
			return IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL | IPV6_ADDR_SCOPE_TYPE(scope);
		default:
			return IPV6_ADDR_MULTICAST | IPV6_ADDR_SCOPE_TYPE(scope);
		}
	}

	// Ten bits are compared, so fe80 to febf match here and fec0 to feff below.
	if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
		return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE_OF(LINKLOCAL);
	if ((st & htonl(0xFFC00000)) == htonl(0xFEC00000))
		return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE_OF(SITELOCAL);
	if ((st & htonl(0xFE000000)) == htonl(0xFC000000))
		return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE_OF(GLOBAL);

	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
		if (addr->s6_addr32[2] == 0) {
			if (addr->s6_addr32[3] == 0)
				return IPV6_ADDR_ANY;
			if (addr->s6_addr32[3] == htonl(0x00000001))
				return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE_OF(LINKLOCAL);
			return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE_OF(GLOBAL);
		}
		if (addr->s6_addr32[2] == htonl(0x0000ffff))
			return IPV6_ADDR_MAPPED | IPV6_ADDR_SCOPE_TYPE_OF(GLOBAL);
	}

	// Prefixes starting with 000 that matched nothing above end here, such as 0100::.
	return IPV6_ADDR_RESERVED | IPV6_ADDR_SCOPE_TYPE_OF(GLOBAL);
}
