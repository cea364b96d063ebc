// Generic netlink from the test programs: a bound socket, requests built
// attribute by attribute, the round trip to the kernel, and the walk over
// a reply's attributes.
#pragma once

#include "ulib.h"
#include <kavix/socket.h>
#include <kavix/netlink_abi.h>
#include <kavix/genetlink.h>

// A socket of unit 16 bound to an automatic port and the given groups.
static inline long genl_socket(u32 groups = 0)
{
	long fd = usock(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
	if (fd < 0 || usock(SYS_BIND, fd, (long)&a, sizeof(a)) != 0)
		return -1;
	return fd;
}

// A request: headers, then attributes appended with genl_add_attr.
struct genl_req {
	struct nlmsghdr nlh;
	struct genlmsghdr genl;
	u8 attrs[512];
};

static inline struct genl_req genl_request(u16 type, u8 cmd, u16 flags, u32 seq)
{
	struct genl_req r = {};
	r.nlh = {(u32)(NLMSG_HDRLEN + GENL_HDRLEN), type, (u16)(NLM_F_REQUEST | flags), seq, 0};
	r.genl = {cmd, 1, 0};
	return r;
}

static inline void genl_add_attr(struct genl_req *r, u16 type, const void *data, u16 len)
{
	u8 *p = (u8 *)r + r->nlh.nlmsg_len;
	*(u16 *)p = (u16)(4 + len);
	*(u16 *)(p + 2) = type;
	umemcpy(p + 4, data, len);
	r->nlh.nlmsg_len += (u32)((4 + len + 3) & ~3);
}

// The kernel's side of the unit.
static const struct sockaddr_nl genl_kernel = {AF_NETLINK, 0, 0, 0};

// Sends r to the kernel and takes the next message into buf: its length.
static inline long genl_ask(long fd, const struct genl_req *r, void *buf, long size)
{
	if (usock(SYS_SENDTO, fd, (long)r, r->nlh.nlmsg_len, 0, (long)&genl_kernel, sizeof(genl_kernel)) !=
	    (long)r->nlh.nlmsg_len)
		return -1;
	return usock(SYS_RECVFROM, fd, (long)buf, size, 0, 0, 0);
}

// The error of the n-byte acknowledgement in buf; 1 when it is none.
static inline long genl_error(const void *buf, long n)
{
	auto *nlh = (const struct nlmsghdr *)buf;
	if (n != 36 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	return ((const struct nlmsgerr *)NLMSG_DATA(nlh))->error;
}

// The attribute of that type among len bytes at p, or none.
static inline const u8 *genl_find_attr(const u8 *p, long len, u16 type, int *alen)
{
	while (len >= 4) {
		u16 l = *(const u16 *)p, t = *(const u16 *)(p + 2);
		if (l < 4 || l > len)
			break;
		if ((t & 0x3fff) == type) {
			*alen = l - 4;
			return p + 4;
		}
		long step = (l + 3) & ~3;
		p += step;
		len -= step;
	}
	return nullptr;
}

// The attribute of that type after a message's generic header.
static inline const u8 *genl_msg_attr(const struct nlmsghdr *nlh, u16 type, int *alen)
{
	const u8 *p = (const u8 *)nlh + NLMSG_HDRLEN + GENL_HDRLEN;
	return genl_find_attr(p, (long)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, type, alen);
}
