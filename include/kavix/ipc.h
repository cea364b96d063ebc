// The System V IPC call word of the i386 multiplexer and the records it
// passes through: the operation in the low 16 bits, the layout version in
// the high ones.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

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
// Attaches segment shmid at shmaddr (or where the kernel chooses) and
// stores the address in *raddr; 0 or a negated error.
KAPI long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr);
#endif
