// Block-layer SCSI generic devices: a character device per registered
// queue taking pass-through commands with the 160-byte header, by ioctl
// or by write and read.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// The command header (64-bit pointers on every machine).
struct sg_io_v4 {
	s32 guard; // 'Q'
	u32 protocol;
	u32 subprotocol;
	u32 request_len;
	u64 request;
	u64 request_tag;
	u32 request_attr;
	u32 request_priority;
	u32 request_extra;
	u32 max_response_len;
	u64 response;
	u32 dout_iovec_count;
	u32 dout_xfer_len;
	u32 din_iovec_count;
	u32 din_xfer_len;
	u64 dout_xferp;
	u64 din_xferp;
	u32 timeout; // ms
	u32 flags;
	u64 usr_ptr;
	u32 spare_in;
	u32 driver_status;
	u32 transport_status;
	u32 device_status;
	u32 retry_delay;
	u32 info;
	u32 duration; // ms
	u32 response_len;
	s32 din_resid;
	s32 dout_resid;
	u64 generated_tag;
	u32 spare_out;
	u32 padding;
};
static_assert(sizeof(struct sg_io_v4) == 160);
static_assert(__builtin_offsetof(struct sg_io_v4, dout_xferp) == 72);
static_assert(__builtin_offsetof(struct sg_io_v4, driver_status) == 108);
static_assert(__builtin_offsetof(struct sg_io_v4, generated_tag) == 144);

#define BSG_PROTOCOL_SCSI 0
#define BSG_SUB_PROTOCOL_SCSI_CMD 0
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2

struct request_queue;
struct device;
struct class_device;

// A queue's registration, embedded in the queue.
struct bsg_class_device {
	struct class_device *class_dev;
	struct device *parent;
	int minor;
	struct request_queue *queue;
};

// 0 (also for a queue without a request function, which is skipped) or
// a negative error.
KAPI [[nodiscard]] int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name);
KAPI void bsg_unregister_queue(struct request_queue *q);
