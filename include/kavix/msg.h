// System V message queues as user space sees them (the control records and
// flags), and for the kernel the message record that POSIX message queues
// share, its copy routines and the hooks of checkpoint modules.
#pragma once

#include <kavix/ipc.h>
#ifndef __KAVIX_USER
#include <kavix/list.h>
#include <asm/page.h>
#endif

#define MSG_STAT 11
#define MSG_INFO 12
#define MSG_NOERROR 0x1000 // truncate a longer text instead of failing
#define MSG_EXCEPT 0x2000  // the first message of another type

// The old control record: 16-bit counts, 32-bit copies of two of them.
struct msqid_ds {
	struct ipc_perm msg_perm;
	u32 msg_first, msg_last; // kernel pointers once, now always 0
	u32 msg_stime, msg_rtime, msg_ctime;
	u32 msg_lcbytes, msg_lqbytes;
	u16 msg_cbytes, msg_qnum, msg_qbytes;
	u16 msg_lspid, msg_lrpid;
};
static_assert(sizeof(struct msqid_ds) == 56);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lspid) == 50);

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	u32 msg_stime, __unused1;
	u32 msg_rtime, __unused2;
	u32 msg_ctime, __unused3;
	u32 msg_cbytes, msg_qnum, msg_qbytes;
	u32 msg_lspid, msg_lrpid;
	u32 __unused4, __unused5;
};
static_assert(sizeof(struct msqid64_ds) == 88);

struct msginfo {
	int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	u16 msgseg;
};
static_assert(sizeof(struct msginfo) == 32);

#define MSGMAX 8192  // largest message text by default
#define MSGMNB 16384 // default capacity of a queue in bytes
#define MSGMNI 16    // queues in a namespace by default

#ifndef __KAVIX_USER
// One message: a head part with as much text as fits in 4096 bytes, then
// continuation parts (each a next pointer and text) for the rest.
struct msg_msgseg {
	struct msg_msgseg *next;
};
struct msg_msg {
	struct list_head m_list;
	long m_type;
	int m_ts; // text size
	struct msg_msgseg *next;
	void *security; // always null
};
#define DATALEN_MSG (PAGE_SIZE - sizeof(struct msg_msg))
#define DATALEN_SEG (PAGE_SIZE - sizeof(struct msg_msgseg))

// fill or drain gets each part's text, its length and its offset in the
// whole text; non-zero stops the copy.
typedef int (*msg_fill_t)(void *dst, unsigned long len, unsigned long offset, void *arg);
typedef int (*msg_drain_t)(const void *src, unsigned long len, unsigned long offset, void *arg);

KAPI struct msg_msg *load_msg(const void *src, int len);
KAPI int store_msg(void *dest, struct msg_msg *msg, int len);
KAPI void free_msg(struct msg_msg *msg);
KAPI struct msg_msg *sysv_msg_load(msg_fill_t fill, int len, void *arg);
KAPI int sysv_msg_store(struct msg_msg *msg, msg_drain_t drain, int len, void *arg);

KAPI long do_msgsnd(int msqid, long mtype, const void *mtext, size_t msgsz, int msgflg);
KAPI long do_msgrcv(int msqid, long *pmtype, void *mtext, size_t msgsz, long msgtyp, int msgflg);

// Checkpoint modules: a queue made at exactly the identifier, and a walk
// over the queues of the caller's namespace, each locked.
struct msg_queue;
KAPI int sysvipc_setup_msg(key_t key, int msqid, int msgflg);
KAPI int sysvipc_walk_msg(int (*func)(int id, struct msg_queue *q, void *arg), void *arg);
#endif
