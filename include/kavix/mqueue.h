// POSIX message queues as user space sees them (the attribute record, the
// limits), and for the kernel the clean-up of an environment's queues (the
// calls are in <kavix/syscalls.h>).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct mq_attr {
	long mq_flags;   // O_NONBLOCK or 0
	long mq_maxmsg;  // messages the queue holds
	long mq_msgsize; // largest message
	long mq_curmsgs; // messages queued now
	long __reserved[4];
};
static_assert(sizeof(struct mq_attr) == 32);

#define MQ_PRIO_MAX 32768
#define DFLT_QUEUESMAX 256
#define DFLT_MSGMAX 10      // messages of a queue made without attributes; least msg_max
#define HARD_MSGMAX 32768   // most messages of any queue
#define DFLT_MSGSIZEMAX 8192 // message size of a queue made without attributes; least msgsize_max
#define MQUEUE_MAGIC 0x19800202

// Netlink notification sends the registered 32-byte cookie with its last
// byte saying why.
#define NOTIFY_COOKIE_LEN 32
#define NOTIFY_NONE 0
#define NOTIFY_WOKENUP 1
#define NOTIFY_REMOVED 2

#ifndef __KAVIX_USER
struct ve_struct;

// An environment's queue names and its root directory go when it stops
// (its stop hook); queues still open live on until their last close.
KAPI void mq_fini_ve(struct ve_struct *ve);
#endif
