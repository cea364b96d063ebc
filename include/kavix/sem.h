// System V semaphores as user space sees them (the operation and control
// records, the commands), and for the kernel the per-task undo lists that
// process creation and exit keep.
#pragma once

#include <kavix/ipc.h>

#define SEM_UNDO 0x1000 // an operation's flag: reversed at exit

#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19

#define SEMMSL 250   // semaphores per set by default
#define SEMMNS 32000 // semaphores in a namespace by default
#define SEMOPM 32    // operations per call by default
#define SEMMNI 128   // sets in a namespace by default
#define SEMVMX 32767 // largest value
#define SEMAEM SEMVMX

struct sembuf {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};
static_assert(sizeof(struct sembuf) == 6);

// The old control record.
struct semid_ds {
	struct ipc_perm sem_perm;
	u32 sem_otime, sem_ctime;
	u32 sem_base, sem_pending, sem_pending_last, undo; // kernel pointers once, now always 0
	u16 sem_nsems;
};
static_assert(sizeof(struct semid_ds) == 44);

struct semid64_ds {
	struct ipc64_perm sem_perm;
	u32 sem_otime, __unused1;
	u32 sem_ctime, __unused2;
	u32 sem_nsems;
	u32 __unused3, __unused4;
};
static_assert(sizeof(struct semid64_ds) == 64);

struct seminfo {
	int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(struct seminfo) == 40);

#ifndef __KAVIX_USER
struct task_struct;
struct sem_undo_list;

// A task's share of an undo list: tasks made with CLONE_SYSVSEM share one.
struct sysv_sem {
	struct sem_undo_list *undo_list;
};

KAPI int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
KAPI void exit_sem(struct task_struct *tsk);

// Checkpoint modules: a set made at exactly the identifier, and a walk over
// the sets of the caller's namespace, each locked.
struct sem_array;
KAPI int sysvipc_setup_sem(key_t key, int semid, int nsems, int semflg);
KAPI int sysvipc_walk_sem(int (*func)(int id, struct sem_array *sma, void *arg), void *arg);
#endif
