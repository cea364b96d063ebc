// System V IPC as user space sees it: the i386 multiplexer's call word (the
// operation in the low 16 bits, the layout version in the high ones), the
// flags and commands the three kinds share, and the two permission records;
// for the kernel, the header every IPC object starts with.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#ifndef __KAVIX_USER
#include <kavix/spinlock.h>
#endif

#define SEMOP 1
#define SEMGET 2
#define SEMCTL 3
#define SEMTIMEDOP 4
#define MSGSND 11
#define MSGRCV 12
#define MSGGET 13
#define MSGCTL 14
#define SHMAT 21
#define SHMDT 22
#define SHMGET 23
#define SHMCTL 24

#define IPC_PRIVATE ((key_t)0)
// Bits of the get calls' flag word above the nine permission bits, and of
// the operations' flags.
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
// Control commands every kind knows; IPC_64 in a command asks for the
// records with 32-bit ids.
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
#define IPC_OLD 0
#define IPC_64 0x100

// An object occupies one of this many slots of its table; its identifier
// is the slot plus this many times the table's sequence number.
#define IPCMNI 32768

// The old permission record: 16-bit ids.
struct ipc_perm {
	key_t key;
	u16 uid, gid, cuid, cgid;
	u16 mode;
	u16 seq;
};
static_assert(sizeof(struct ipc_perm) == 16);

struct ipc64_perm {
	key_t key;
	u32 uid, gid, cuid, cgid;
	u16 mode;
	u16 __pad1;
	u16 seq;
	u16 __pad2;
	u32 __unused1, __unused2;
};
static_assert(sizeof(struct ipc64_perm) == 36);
static_assert(__builtin_offsetof(struct ipc64_perm, seq) == 24);

// The record the oldest message-receive callers pass instead of two words.
struct msgbuf;
struct ipc_kludge {
	struct msgbuf *msgp;
	long msgtyp;
};
static_assert(sizeof(struct ipc_kludge) == 8);

// semctl's fourth argument: one word, read as whichever member the command
// names.
struct semid_ds;
union semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
	void *__pad;
};
static_assert(sizeof(union semun) == 4);

struct sembuf;
struct msqid_ds;
struct shmid_ds;
struct timespec;

#ifndef __KAVIX_USER
// The header every message queue, semaphore set and segment starts with.
// lock guards the object; deleted is set, under lock, once the object has
// left its table.
struct kern_ipc_perm {
	spinlock_t lock;
	int deleted;
	int id;
	key_t key;
	uid_t uid;
	gid_t gid;
	uid_t cuid;
	gid_t cgid;
	u16 mode; // permission bits; the kinds keep flags above them
	int seq;
	void *security; // always null
};

// Attaches segment shmid at shmaddr (or where the kernel chooses) and
// stores the address in *raddr; 0 or a negated error.
KAPI long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr);
#endif
