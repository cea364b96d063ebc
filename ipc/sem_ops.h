// The records of System V semaphore sets and the two steps every change
// goes through: applying an operation array all at once or not at all, and
// retrying the sleepers of a set in their fixed order. Both run with the
// set locked.
#pragma once

#include <kavix/sem.h>
#include <kavix/sched.h>
#include <kavix/time.h>
#include <kavix/errno.h>

struct sem {
	int semval;
	int sempid; // the process that changed it last
};

struct sem_queue;
struct sem_undo;

struct sem_array {
	struct kern_ipc_perm sem_perm;
	time_t sem_otime, sem_ctime;
	struct sem *sem_base; // right after the record
	// Sleepers, linked forward; each also points at the link that points
	// at it, and sem_pending_last at the last link.
	struct sem_queue *sem_pending;
	struct sem_queue **sem_pending_last;
	struct sem_undo *undo; // the entries that refer to the set
	int sem_nsems;
};

// A sleeping operation array, on the sleeper's stack. status is -EINTR
// while it sleeps, IN_WAKEUP while a waker is between its two stores, then
// the result.
struct sem_queue {
	struct sem_queue *next;
	struct sem_queue **prev;
	struct task_struct *sleeper;
	struct sem_undo *undo;
	int pid;
	volatile int status;
	struct sem_array *sma;
	int id;
	struct sembuf *sops;
	int nsops;
	int alter;
};
#define IN_WAKEUP 1

// What a task's exit gives back to one set: semadj has nsems entries,
// stored right after the entry. semid is -1 once the set is gone.
struct sem_undo {
	struct sem_undo *proc_next; // in the task's list
	struct sem_undo *id_next;   // in the set's list
	int semid;
	short *semadj;
};

struct sem_undo_list {
	atomic_t refcnt; // tasks sharing it
	spinlock_t lock;
	struct sem_undo *proc_list;
};

static inline void append_to_queue(struct sem_array *sma, struct sem_queue *q)
{
	*(q->prev = sma->sem_pending_last) = q;
	*(sma->sem_pending_last = &q->next) = nullptr;
}

static inline void prepend_to_queue(struct sem_array *sma, struct sem_queue *q)
{
	q->next = sma->sem_pending;
	*(q->prev = &sma->sem_pending) = q;
	if (q->next)
		q->next->prev = &q->next;
	else
		sma->sem_pending_last = &q->next;
}

static inline void remove_from_queue(struct sem_array *sma, struct sem_queue *q)
{
	*(q->prev) = q->next;
	if (q->next)
		q->next->prev = q->prev;
	else
		sma->sem_pending_last = q->prev;
	q->prev = nullptr; // off the queue
}

// 0 when every operation applied; 1 when the array must sleep, or
// -EAGAIN for an IPC_NOWAIT operation that would; -ERANGE for a value or
// adjustment out of range. A failure leaves every value as it was.
static inline int try_atomic_semop(struct sem_array *sma, struct sembuf *sops, int nsops, struct sem_undo *un,
				   int pid)
{
	int result;
	struct sembuf *sop;
	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem *curr = sma->sem_base + sop->sem_num;
		int sem_op = sop->sem_op;
		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			goto out_of_range;
		if (sop->sem_flg & SEM_UNDO) {
			int undo = un->semadj[sop->sem_num] - sem_op;
			if (undo < (-SEMAEM - 1) || undo > SEMAEM)
				goto out_of_range;
		}
		curr->semval = result;
	}
	for (sop--; sop >= sops; sop--) {
		sma->sem_base[sop->sem_num].sempid = pid;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] - sop->sem_op);
	}
	sma->sem_otime = get_seconds();
	return 0;

out_of_range:
	result = -ERANGE;
	goto undo;
would_block:
	result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
	for (sop--; sop >= sops; sop--)
		sma->sem_base[sop->sem_num].semval -= sop->sem_op;
	return result;
}

// Retries the sleepers from the head. One that finishes (done or failed)
// leaves the queue and is woken with its result; after an altering one the
// walk starts again, since its change may let earlier sleepers through.
static inline void update_queue(struct sem_array *sma)
{
	struct sem_queue *q = sma->sem_pending;
	while (q) {
		int error = try_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid);
		if (error <= 0) {
			struct sem_queue *n;
			remove_from_queue(sma, q);
			q->status = IN_WAKEUP;
			// The successor is read before the wake: once woken, the
			// sleeper may return and its entry on its stack is gone.
			n = q->alter ? sma->sem_pending : q->next;
			wake_up_process(q->sleeper);
			smp_wmb();
			q->status = error;
			q = n;
		} else {
			q = q->next;
		}
	}
}
