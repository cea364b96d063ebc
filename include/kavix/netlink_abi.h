// Netlink sockets, the user ABI: units, the socket address, the message
// header and its flags, acknowledgements and the socket options. The
// buffers' control block is in <kavix/netlink.h>, the kernel's services
// in <net/netlink.h>.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/socket.h>

#define NETLINK_ROUTE 0
#define NETLINK_XFRM 6
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_CONNECTOR 11
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define MAX_LINKS 32

// User ABI.
struct sockaddr_nl {
	u16 nl_family;
	u16 nl_pad;
	u32 nl_pid;
	u32 nl_groups; // bit g - 1 stands for group g
};
static_assert(sizeof(struct sockaddr_nl) == 12);

struct nlmsghdr {
	u32 nlmsg_len; // with this header
	u16 nlmsg_type;
	u16 nlmsg_flags;
	u32 nlmsg_seq;
	u32 nlmsg_pid;
};
static_assert(sizeof(struct nlmsghdr) == 16);

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

#define NLMSG_ALIGNTO 4
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_ALIGN(NLMSG_HDRLEN))
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)nlh) + NLMSG_LENGTH(0)))
#define NLMSG_GOODSIZE 3840 // a dump pass's buffer

struct nlmsgerr {
	int error;
	struct nlmsghdr msg;
};
static_assert(sizeof(struct nlmsghdr) + sizeof(struct nlmsgerr) == 36);

// Socket options at level SOL_NETLINK.
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3

struct nl_pktinfo {
	u32 group;
};

