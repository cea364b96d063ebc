// The connector, a message bus over netlink unit 11: user ABI of its
// messages and control requests, and for the kernel the callbacks units
// register under an identifier and the multicast they send
// (drivers/connector/connector.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define CN_IDX_PROC 0x1
#define CN_VAL_PROC 0x1
#define CONNECTOR_MAX_MSG_SIZE 16384

struct cb_id {
	u32 idx;
	u32 val;
};

// User ABI: after the netlink header.
struct cn_msg {
	struct cb_id id;
	u32 seq;
	u32 ack;
	u16 len; // bytes of data
	u16 flags;
	// len bytes of data follow
};
static_assert(sizeof(struct cn_msg) == 20);
static inline void *cn_msg_data(struct cn_msg *msg) { return msg + 1; }

// A request to hear of callbacks coming and going: the counts, the group
// to tell, then idx ranges and val ranges.
struct cn_notify_req {
	u32 first;
	u32 range;
};
struct cn_ctl_msg {
	u32 idx_notify_num;
	u32 val_notify_num;
	u32 group;
	u32 len; // bytes of the requests, which follow
};
static_assert(sizeof(struct cn_ctl_msg) == 16);

#ifndef __KAVIX_USER
KAPI [[nodiscard]] int cn_add_callback(const struct cb_id *id, const char *name, void (*callback)(void *));
KAPI void cn_del_callback(const struct cb_id *id);
KAPI int cn_netlink_send(struct cn_msg *msg, u32 group, gfp_t gfp_mask);
#endif
