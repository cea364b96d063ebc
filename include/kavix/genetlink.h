// Generic netlink, the user ABI: the header after the netlink header,
// the controller family "nlctrl" with its commands and attributes, and
// the command flags it reports.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define GENL_NAMSIZ 16 // names of families and groups, with their zero byte
#define GENL_MIN_ID 16 // NLMSG_MIN_TYPE
#define GENL_MAX_ID 1023
#define GENL_ID_GENERATE 0
#define GENL_ID_CTRL GENL_MIN_ID

struct genlmsghdr {
	u8 cmd;
	u8 version;
	u16 reserved;
};
static_assert(sizeof(struct genlmsghdr) == 4);
#define GENL_HDRLEN ((int)sizeof(struct genlmsghdr))

#define GENL_ADMIN_PERM 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08

enum {
	CTRL_CMD_UNSPEC,
	CTRL_CMD_NEWFAMILY,
	CTRL_CMD_DELFAMILY,
	CTRL_CMD_GETFAMILY,
	CTRL_CMD_NEWOPS,
	CTRL_CMD_DELOPS,
	CTRL_CMD_GETOPS,
	CTRL_CMD_NEWMCAST_GRP,
	CTRL_CMD_DELMCAST_GRP,
};

enum {
	CTRL_ATTR_UNSPEC,
	CTRL_ATTR_FAMILY_ID,
	CTRL_ATTR_FAMILY_NAME,
	CTRL_ATTR_VERSION,
	CTRL_ATTR_HDRSIZE,
	CTRL_ATTR_MAXATTR,
	CTRL_ATTR_OPS,
	CTRL_ATTR_MCAST_GROUPS,
};
#define CTRL_ATTR_MAX CTRL_ATTR_MCAST_GROUPS

// Inside each entry of CTRL_ATTR_OPS.
#define CTRL_ATTR_OP_ID 1
#define CTRL_ATTR_OP_FLAGS 2
// Inside each entry of CTRL_ATTR_MCAST_GROUPS.
#define CTRL_ATTR_MCAST_GRP_NAME 1
#define CTRL_ATTR_MCAST_GRP_ID 2

#define GENL_CTRL_VERSION 2
#define GENL_CTRL_NOTIFY_GROUP 16 // "notify", never handed out to others
