// Asynchronous I/O as user space sees it (user ABI): the request and event
// records, the operation codes and the header of the completion ring.
#pragma once

#include <kavix/types.h>

#define IOCB_CMD_PREAD 0
#define IOCB_CMD_PWRITE 1
#define IOCB_CMD_FSYNC 2
#define IOCB_CMD_FDSYNC 3
#define IOCB_CMD_PREADV 7
#define IOCB_CMD_PWRITEV 8
#define IOCB_FLAG_RESFD 1

#define AIO_RING_MAGIC 0xa10a10a1

struct io_event {
	u64 data;
	u64 obj;
	s64 res;
	s64 res2;
};
static_assert(sizeof(struct io_event) == 32);

struct iocb {
	u64 aio_data;
	u32 aio_key;
	u32 aio_reserved1;
	u16 aio_lio_opcode;
	s16 aio_reqprio;
	u32 aio_fildes;
	u64 aio_buf;
	u64 aio_nbytes;
	s64 aio_offset;
	u64 aio_reserved2;
	u32 aio_flags;
	u32 aio_resfd;
};
static_assert(sizeof(struct iocb) == 64 && __builtin_offsetof(struct iocb, aio_flags) == 56);

// The header at the start of the ring's first page; events follow.
struct aio_ring {
	u32 id;
	u32 nr;
	u32 head;
	u32 tail;
	u32 magic;
	u32 compat_features;
	u32 incompat_features;
	u32 header_length;
};
static_assert(sizeof(struct aio_ring) == 32);
