// Futexes: the commands of the futex call, the bits of a priority-
// inheritance futex word, the robust-list records user space registers, and
// the kernel's records for sleepers and priority-inheritance state shared by
// the futex units (kernel/futex.cpp, kernel/futex_pi.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
// The word is private to the caller's address space.
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CMD_MASK (~FUTEX_PRIVATE_FLAG)

// FUTEX_WAKE_OP's encoded operation: op in bits 28-30 (bit 31: the argument
// is a shift count), comparison in 24-27, signed 12-bit argument and
// comparison value in 12-23 and 0-11.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5
#define FUTEX_OP(op, oparg, cmp, cmparg) \
	((((op)&0xf) << 28) | (((cmp)&0xf) << 24) | (((oparg)&0xfff) << 12) | ((cmparg)&0xfff))

// A priority-inheritance word: the owner's thread id and two flags.
#define FUTEX_WAITERS 0x80000000U    // waiters in the kernel: unlock through the call
#define FUTEX_OWNER_DIED 0x40000000U // the owner died holding it
#define FUTEX_TID_MASK 0x3fffffffU

// Robust lists, in user memory: a circular list of the locks a thread
// holds, walked when it dies. Bit 0 of every pointer marks a PI futex.
struct robust_list {
	struct robust_list *next;
};
struct robust_list_head {
	struct robust_list list;
	long futex_offset; // from an entry to its futex word
	struct robust_list *list_op_pending; // being added or removed, or null
};
static_assert(sizeof(struct robust_list_head) == 12, "the robust-list head is 12 bytes of user ABI");
static_assert(__builtin_offsetof(struct robust_list_head, list_op_pending) == 8);

// Entries walked at exit at most, so a corrupt or circular list cannot
// hold a dying thread.
#define ROBUST_LIST_LIMIT 2048

#ifndef __KAVIX_USER
#include <kavix/plist.h>
#include <kavix/list.h>
#include <kavix/wait.h>
#include <kavix/spinlock.h>
#include <kavix/rtmutex.h>
#include <kavix/ktime.h>
#include <asm/atomic.h>

struct task_struct;
struct rw_semaphore;
struct file;

// Names a futex word: (address space, page address) for private memory,
// (inode, page index) for a shared file mapping. Compared as a whole.
#define FUT_OFF_INODE 1    // ptr is an inode the key holds a reference on
#define FUT_OFF_MMSHARED 2 // ptr is an mm the key holds a reference on
union futex_key {
	struct {
		unsigned long word; // page address, or page index in the file
		void *ptr;          // the mm_struct or the inode
		int offset;         // byte offset in the page, with the FUT_OFF_ bits
	} both;
	u32 words[3];
};
static_assert(sizeof(union futex_key) == 12);

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
	return a->both.word == b->both.word && a->both.ptr == b->both.ptr && a->both.offset == b->both.offset;
}

// The kernel's side of a contended priority-inheritance futex: an rt_mutex
// held on behalf of the owner user space named in the word.
struct futex_pi_state {
	struct list_head list; // in owner->pi_state_list
	struct rt_mutex pi_mutex;
	struct task_struct *owner; // null once the owner exited
	atomic_t refcount;         // one per futex_q using it, one while cached
	union futex_key key;
};

// One per sleeper, on its stack (or allocated for a futex descriptor).
struct futex_q {
	struct plist_node list;    // in the bucket's chain
	wait_queue_head_t waiters; // the sleeper, or a poller of the descriptor
	// The bucket lock that guards this entry; set to null by the waker
	// once the entry is off the chain, the sleeper's proof of a wake-up.
	spinlock_t *lock_ptr;
	union futex_key key;
	// A waiter starts with no descriptor and no PI state.
	int fd = -1;
	struct file *filp = nullptr;
	struct futex_pi_state *pi_state = nullptr;
	struct task_struct *task;
};

struct futex_hash_bucket {
	spinlock_t lock;
	struct plist_head chain;
};

static inline struct futex_hash_bucket *futex_bucket_of(spinlock_t *lock_ptr)
{
	return container_of(lock_ptr, struct futex_hash_bucket, lock);
}

// A thread's id in a PI futex word: its number in its own pid namespace.
KAPI u32 futex_tid(struct task_struct *p);

// Set at start-up when compare-and-exchange on user memory works: the PI
// commands and robust lists need it.
KAPI int futex_cmpxchg_enabled;

// The command dispatcher of the futex call; timeout is an absolute time
// (monotonic for WAIT, real time for LOCK_PI) or null.
KAPI long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3);

// Between the futex units. fshared is the caller's mmap_sem for a shared
// key, null for a private one.
KAPI [[nodiscard]] int get_futex_key(u32 *uaddr, struct rw_semaphore *fshared, union futex_key *key);
KAPI void get_futex_key_refs(union futex_key *key);
KAPI void drop_futex_key_refs(union futex_key *key);
KAPI struct futex_hash_bucket *hash_futex(union futex_key *key);
// The bucket lock is taken by queue_lock and dropped by the other two: a
// hand-over through the returned bucket the lock analysis cannot name.
KAPI struct futex_hash_bucket *queue_lock(struct futex_q *q) __no_lock_analysis;
KAPI void __queue_me(struct futex_q *q, struct futex_hash_bucket *hb) __no_lock_analysis;
KAPI void queue_unlock(struct futex_q *q, struct futex_hash_bucket *hb) __no_lock_analysis;
// Reads the word with page faults disabled (a bucket lock is held).
KAPI [[nodiscard]] int get_futex_value_locked(u32 *dest, u32 *from);
// Faults the page of a word in for writing; gives up after a few attempts.
KAPI [[nodiscard]] int futex_handle_fault(unsigned long address, struct rw_semaphore *fshared, int attempt);
// After the word at uaddr faulted under a bucket lock, which the caller has
// dropped: FUTEX_RETRY_KEY (the mm lock and key kept), FUTEX_RETRY_ALL (all
// dropped: look the key up again), or an error with all dropped.
enum { FUTEX_RETRY_ALL = 0, FUTEX_RETRY_KEY = 1 };
KAPI [[nodiscard]] int futex_fault_in_word(u32 *uaddr, struct rw_semaphore *fshared, int *attempt);
KAPI [[nodiscard]] int cmpxchg_futex_value_locked(u32 *curval, u32 *uaddr, u32 uval, u32 newval);
KAPI void futex_lock_mm(struct rw_semaphore *fshared);
KAPI void futex_unlock_mm(struct rw_semaphore *fshared);

// Wakes up to nr_wake sleepers of the word: the number woken, or -EINVAL
// when a priority-inheritance waiter is met.
KAPI int futex_wake(u32 *uaddr, struct rw_semaphore *fshared, int nr_wake);

// Priority inheritance (kernel/futex_pi.cpp).
KAPI int futex_lock_pi(u32 *uaddr, struct rw_semaphore *fshared, int detect, ktime_t *time, int trylock);
KAPI int futex_unlock_pi(u32 *uaddr, struct rw_semaphore *fshared);
KAPI void free_pi_state(struct futex_pi_state *pi_state);

// At thread exit: the robust list, then the PI states still owned.
KAPI void exit_robust_list(struct task_struct *curr);
KAPI void exit_pi_state_list(struct task_struct *curr);
KAPI [[nodiscard]] int handle_futex_death(u32 *uaddr, struct task_struct *curr, int pi);
#endif
