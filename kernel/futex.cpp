// Futexes: threads sleep on a 32-bit word of user memory and are woken by
// others that changed it. The kernel keeps no object per futex: sleepers sit
// in one of 256 hash buckets under a key naming the word, by address space
// and address for private memory, by file and page for shared mappings, so
// that every mapper of a shared page meets on the same futex. This unit has
// the keys and buckets, wait, wake, requeue and wake-op, the old futex
// descriptor and the system call; priority inheritance and robust lists are
// in futex_pi.cpp.
//
// Locks: the caller's mmap_sem (read, for shared keys) around key lookups
// and the read of the word, then a bucket lock; the word is read or changed
// under a bucket lock only with page faults disabled, and a fault means
// dropping everything, faulting the page in and starting again.
#include <kavix/futex.h>
#include <kavix/sched.h>
#include <kavix/mm.h>
#include <kavix/mm_types.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/err.h>
#include <kavix/fdtable.h>
#include <kavix/libfs.h>
#include <kavix/mount.h>
#include <kavix/poll.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/signal.h>
#include <kavix/rwsem.h>
#include <kavix/jhash.h>
#include <kavix/hrtimer.h>
#include <kavix/syscalls.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/uaccess.h>
#include <asm/futex.h>
#include <asm/bug.h>

#define FUTEX_HASHBITS 8

int futex_cmpxchg_enabled;

static struct futex_hash_bucket futex_queues[1 << FUTEX_HASHBITS];

// ---- keys and buckets --------------------------------------------------------------

KAPI int get_futex_key(u32 *uaddr, struct rw_semaphore *fshared, union futex_key *key)
{
	unsigned long address = (unsigned long)uaddr;
	struct mm_struct *mm = current->mm;

	key->both.offset = address % PAGE_SIZE;
	if (unlikely((address % sizeof(u32)) != 0))
		return -EINVAL;
	address -= key->both.offset;

	// A private futex is named by our address space alone: nothing to
	// look up, nothing to hold.
	if (!fshared) {
		if (unlikely(!access_ok(VERIFY_WRITE, uaddr, sizeof(u32))))
			return -EFAULT;
		key->both.word = address;
		key->both.ptr = mm;
		return 0;
	}

	struct vm_area_struct *vma = find_extend_vma(mm, address);
	if (unlikely(!vma))
		return -EFAULT;
	if (unlikely((vma->vm_flags & (VM_IO | VM_READ)) != VM_READ))
		return (vma->vm_flags & VM_IO) ? -EPERM : -EACCES;

	// Memory no other address space can map: the mm names it, and the
	// key holds the mm while a sleeper uses it.
	if (likely(!(vma->vm_flags & VM_MAYSHARE)) || !vma->vm_file) {
		key->both.word = address;
		key->both.ptr = mm;
		key->both.offset |= FUT_OFF_MMSHARED;
		return 0;
	}
	// Shared memory (shared anonymous memory included: a tmpfs file) is
	// named by its file's inode and the page's index in the file, so that
	// every address space mapping it meets on the same futex.
	key->both.ptr = vma->vm_file->f_path.dentry->d_inode;
	key->both.offset |= FUT_OFF_INODE;
	if (likely(!(vma->vm_flags & VM_NONLINEAR))) {
		key->both.word = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		return 0;
	}
	struct page *page;
	int err = get_user_pages(current, mm, address, 1, 0, 0, &page, nullptr);
	if (err < 0)
		return err;
	key->both.word = page->index;
	put_page(page);
	return 0;
}

KAPI void get_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr)
		return;
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		atomic_inc(&((struct inode *)key->both.ptr)->i_count);
		break;
	case FUT_OFF_MMSHARED:
		atomic_inc(&((struct mm_struct *)key->both.ptr)->mm_count);
		break;
	}
}

KAPI void drop_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr)
		return;
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		iput((struct inode *)key->both.ptr);
		break;
	case FUT_OFF_MMSHARED:
		mmdrop((struct mm_struct *)key->both.ptr);
		break;
	}
}

KAPI struct futex_hash_bucket *hash_futex(union futex_key *key)
{
	// The word and the pointer, seeded with the offset.
	u32 hash = jhash2(key->words, 2, (u32)key->both.offset);
	return &futex_queues[hash & ((1 << FUTEX_HASHBITS) - 1)];
}

KAPI void futex_lock_mm(struct rw_semaphore *fshared)
{
	if (fshared)
		down_read(fshared);
}

KAPI void futex_unlock_mm(struct rw_semaphore *fshared)
{
	if (fshared)
		up_read(fshared);
}

KAPI int get_futex_value_locked(u32 *dest, u32 *from)
{
	if (!access_ok(VERIFY_READ, from, sizeof(u32)))
		return -EFAULT;
	PagefaultDisabledGuard nofault;
	return __copy_from_user_inatomic(dest, from, sizeof(u32)) ? -EFAULT : 0;
}

KAPI int cmpxchg_futex_value_locked(u32 *curval, u32 *uaddr, u32 uval, u32 newval)
{
	PagefaultDisabledGuard nofault;
	return futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
}

KAPI int futex_handle_fault(unsigned long address, struct rw_semaphore *fshared, int attempt)
{
	struct mm_struct *mm = current->mm;
	int ret = -EFAULT;

	if (attempt > 2 || !mm)
		return ret;
	if (!fshared)
		down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, address);
	if (vma && address >= vma->vm_start && (vma->vm_flags & VM_WRITE)) {
		int fault = handle_mm_fault(mm, vma, address, 1);
		if (!(fault & (VM_FAULT_OOM | VM_FAULT_SIGBUS))) {
			ret = 0;
			if (fault & VM_FAULT_MAJOR)
				current->maj_flt++;
			else
				current->min_flt++;
		}
	}
	if (!fshared)
		up_read(&mm->mmap_sem);
	return ret;
}

// The first time the page is faulted in by reading the word with nothing
// held; after that (a read-only page that needs a write fault) the fault is
// resolved with the key kept.
KAPI int futex_fault_in_word(u32 *uaddr, struct rw_semaphore *fshared, int *attempt)
{
	if ((*attempt)++) {
		int ret = futex_handle_fault((unsigned long)uaddr, fshared, *attempt);
		if (ret) {
			futex_unlock_mm(fshared);
			return ret;
		}
		return FUTEX_RETRY_KEY;
	}
	futex_unlock_mm(fshared);
	u32 dummy;
	int ret = get_user(dummy, uaddr);
	return ret ? ret : FUTEX_RETRY_ALL;
}

// Takes both words' keys with the mm lock held; on an error the caller
// drops the lock.
static int get_futex_keys(u32 *uaddr1, u32 *uaddr2, struct rw_semaphore *fshared, union futex_key *key1,
			  union futex_key *key2)
{
	int ret = get_futex_key(uaddr1, fshared, key1);
	if (unlikely(ret != 0))
		return ret;
	return get_futex_key(uaddr2, fshared, key2);
}

// Takes a key reference for the sleeper and locks its bucket.
KAPI struct futex_hash_bucket *queue_lock(struct futex_q *q)
{
	init_waitqueue_head(&q->waiters);
	get_futex_key_refs(&q->key);
	struct futex_hash_bucket *hb = hash_futex(&q->key);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

// Real-time sleepers are served by priority, all others first come first
// served. Unlocks the bucket.
KAPI void __queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
{
	int prio = current->normal_priority < MAX_RT_PRIO ? current->normal_priority : MAX_RT_PRIO;
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);
}

KAPI void queue_unlock(struct futex_q *q, struct futex_hash_bucket *hb)
{
	spin_unlock(&hb->lock);
	drop_futex_key_refs(&q->key);
}

namespace {

// The sleeper may return and free q as soon as lock_ptr is null: that store
// comes last, after the wake-up. Bucket lock held.
void wake_futex(struct futex_q *q)
{
	plist_del(&q->list, &futex_bucket_of(q->lock_ptr)->chain);
	if (q->filp)
		send_sigio(&q->filp->f_owner, q->fd, POLL_IN);
	wake_up_all(&q->waiters);
	smp_wmb();
	q->lock_ptr = nullptr;
}

// Wakes up to nr sleepers of key in hb: the count, or -EINVAL when a
// priority-inheritance waiter is met (those sleep on their rt_mutex and
// must be handed the lock instead). Bucket lock held.
int wake_matching(struct futex_hash_bucket *hb, const union futex_key *key, int nr)
{
	int woken = 0;
	struct futex_q *q, *n;
	list_for_each_entry_safe(q, n, &hb->chain.node_list, list.node_list) {
		if (!match_futex(&q->key, key))
			continue;
		if (q->pi_state)
			return -EINVAL;
		wake_futex(q);
		if (++woken >= nr)
			break;
	}
	return woken;
}

// Both buckets, the lower address first; one lock when they are the same.
void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
	__acquires(&hb1->lock, &hb2->lock) __no_lock_analysis
{
	if (hb1 <= hb2) {
		spin_lock(&hb1->lock);
		if (hb1 < hb2)
			spin_lock(&hb2->lock);
	} else {
		spin_lock(&hb2->lock);
		spin_lock(&hb1->lock);
	}
}

void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
	__releases(&hb1->lock, &hb2->lock) __no_lock_analysis
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

// 1 when q was still queued (no wake-up), 0 when a waker took it off. A
// requeue may move q to another bucket meanwhile: lock_ptr is re-read
// under the lock it names.
int unqueue_me(struct futex_q *q)
{
	int ret = 0;
retry:
	spinlock_t *lock_ptr = ACCESS_ONCE(q->lock_ptr);
	barrier();
	if (lock_ptr) {
		spin_lock(lock_ptr);
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		WARN_ON(plist_node_empty(&q->list));
		plist_del(&q->list, &futex_bucket_of(lock_ptr)->chain);
		BUG_ON(q->pi_state);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	drop_futex_key_refs(&q->key);
	return ret;
}

#define FLAGS_SHARED 1

static long futex_wait_restart(struct restart_block *restart);

int futex_wait(u32 *uaddr, struct rw_semaphore *fshared, u32 val, ktime_t *abs_time)
{
	struct task_struct *curr = current;
	DECLARE_WAITQUEUE(wait, curr);
	struct futex_q q;
	struct hrtimer_sleeper t;
	int rem = 0;
	u32 uval;
	int ret;

retry:
	futex_lock_mm(fshared);
	ret = get_futex_key(uaddr, fshared, &q.key);
	if (unlikely(ret != 0)) {
		futex_unlock_mm(fshared);
		return ret;
	}
	{
		struct futex_hash_bucket *hb = queue_lock(&q);
		// Read under the bucket lock, so a waker that changed the word
		// and then takes the lock finds us queued or we see its value.
		ret = get_futex_value_locked(&uval, uaddr);
		if (unlikely(ret)) {
			queue_unlock(&q, hb);
			futex_unlock_mm(fshared);
			ret = get_user(uval, uaddr);
			if (!ret)
				goto retry;
			return ret;
		}
		if (uval != val) {
			queue_unlock(&q, hb);
			futex_unlock_mm(fshared);
			return -EWOULDBLOCK;
		}
		__queue_me(&q, hb);
	}
	// Nothing here may fault while queued: the fault path could take
	// mmap_sem for writing behind our back.
	futex_unlock_mm(fshared);

	__set_current_state(TASK_INTERRUPTIBLE);
	add_wait_queue(&q.waiters, &wait);
	// A waker that came before we set our state took us off the chain.
	if (likely(!plist_node_empty(&q.list))) {
		if (!abs_time) {
			schedule();
		} else {
			hrtimer_init(&t.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
			hrtimer_init_sleeper(&t, current);
			t.timer.expires = *abs_time;
			hrtimer_start(&t.timer, t.timer.expires, HRTIMER_MODE_ABS);
			if (!hrtimer_active(&t.timer))
				t.task = nullptr;
			if (likely(t.task))
				schedule();
			hrtimer_cancel(&t.timer);
			rem = t.task == nullptr;
		}
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&q.waiters, &wait);

	// Woken counts whatever else happened.
	if (!unqueue_me(&q))
		return 0;
	if (rem)
		return -ETIMEDOUT;
	if (!abs_time)
		return -ERESTARTSYS;

	// A restarted timed wait keeps the deadline it started with.
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = futex_wait_restart;
	restart->arg0 = (unsigned long)uaddr;
	restart->arg1 = (unsigned long)val;
	restart->arg2 = (unsigned long)((u64)*abs_time & 0xffffffffUL);
	restart->arg3 = (unsigned long)((u64)*abs_time >> 32);
	restart->arg4 = fshared ? FLAGS_SHARED : 0;
	return -ERESTART_RESTARTBLOCK;
}

long futex_wait_restart(struct restart_block *restart)
{
	u32 *uaddr = (u32 *)restart->arg0;
	struct rw_semaphore *fshared = nullptr;
	ktime_t t = (ktime_t)(((u64)restart->arg3 << 32) | (u64)restart->arg2);
	restart->fn = do_no_restart_syscall;
	if (restart->arg4 & FLAGS_SHARED)
		fshared = &current->mm->mmap_sem;
	return futex_wait(uaddr, fshared, (u32)restart->arg1, &t);
}

// Wakes nr_wake sleepers of uaddr1 and moves up to nr_requeue more to
// uaddr2 (when cmpval is given, only while uaddr1 still holds it).
int futex_requeue(u32 *uaddr1, struct rw_semaphore *fshared, u32 *uaddr2, int nr_wake, int nr_requeue,
		  u32 *cmpval)
{
	union futex_key key1, key2;
	int ret, drop_count = 0;

retry:
	futex_lock_mm(fshared);
	ret = get_futex_keys(uaddr1, uaddr2, fshared, &key1, &key2);
	if (unlikely(ret != 0))
		goto out;
	{
		struct futex_hash_bucket *hb1 = hash_futex(&key1), *hb2 = hash_futex(&key2);
		double_lock_hb(hb1, hb2);

		if (cmpval) {
			u32 curval;
			ret = get_futex_value_locked(&curval, uaddr1);
			if (unlikely(ret)) {
				double_unlock_hb(hb1, hb2);
				futex_unlock_mm(fshared);
				ret = get_user(curval, uaddr1);
				if (!ret)
					goto retry;
				return ret;
			}
			if (curval != *cmpval) {
				ret = -EAGAIN;
				double_unlock_hb(hb1, hb2);
				goto out;
			}
		}

		struct futex_q *q, *n;
		list_for_each_entry_safe(q, n, &hb1->chain.node_list, list.node_list) {
			if (!match_futex(&q->key, &key1))
				continue;
			// Moving a priority-inheritance waiter would leave its
			// PI state behind: refused as a plain wake refuses it.
			if (q->pi_state) {
				ret = -EINVAL;
				break;
			}
			if (++ret <= nr_wake) {
				wake_futex(q);
				continue;
			}
			if (likely(hb1 != hb2)) {
				plist_del(&q->list, &hb1->chain);
				plist_add(&q->list, &hb2->chain);
				q->lock_ptr = &hb2->lock;
			}
			q->key = key2;
			get_futex_key_refs(&key2);
			drop_count++;
			if (ret - nr_wake >= nr_requeue)
				break;
		}
		double_unlock_hb(hb1, hb2);
	}
	// Key references may free the mm: dropped outside the bucket locks.
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);
out:
	futex_unlock_mm(fshared);
	return ret;
}

// Whether a priority-inheritance waiter sleeps on key in hb. Bucket lock
// held.
bool has_pi_waiter(struct futex_hash_bucket *hb, const union futex_key *key)
{
	struct futex_q *q;
	list_for_each_entry(q, &hb->chain.node_list, list.node_list)
		if (match_futex(&q->key, key) && q->pi_state)
			return true;
	return false;
}

// Applies op to the word at uaddr2, wakes nr_wake sleepers of uaddr1 and,
// when op's comparison held for the old value, nr_wake2 of uaddr2.
// Everything that can refuse the call is checked before the word changes:
// the encoded operation, and waiters that only an unlock may wake.
int futex_wake_op(u32 *uaddr1, struct rw_semaphore *fshared, u32 *uaddr2, int nr_wake, int nr_wake2, int op)
{
	union futex_key key1, key2;
	struct futex_hash_bucket *hb1, *hb2;
	int ret, op_ret, attempt = 0;

	ret = futex_atomic_op_check(op);
	if (ret)
		return ret;
retryfull:
	futex_lock_mm(fshared);
	ret = get_futex_keys(uaddr1, uaddr2, fshared, &key1, &key2);
	if (unlikely(ret != 0))
		goto out;
	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);
retry:
	double_lock_hb(hb1, hb2);
	if (has_pi_waiter(hb1, &key1) || has_pi_waiter(hb2, &key2)) {
		double_unlock_hb(hb1, hb2);
		ret = -EINVAL;
		goto out;
	}
	{
		PagefaultDisabledGuard nofault;
		op_ret = futex_atomic_op_inuser(op, uaddr2);
	}
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		ret = futex_fault_in_word(uaddr2, fshared, &attempt);
		if (ret == FUTEX_RETRY_KEY)
			goto retry;
		if (ret == FUTEX_RETRY_ALL)
			goto retryfull;
		return ret;
	}

	// No priority-inheritance waiter is there (checked above): these
	// cannot fail.
	ret = wake_matching(hb1, &key1, nr_wake);
	if (op_ret > 0)
		ret += wake_matching(hb2, &key2, nr_wake2);
	double_unlock_hb(hb1, hb2);
out:
	futex_unlock_mm(fshared);
	return ret;
}

// ---- the futex descriptor -------------------------------------------------------------
// An old interface kept for the programs that still use it: a descriptor
// that becomes readable (and optionally signals its owner) once a wake-up
// reaches the word it was opened on. One sleeper record per descriptor.

#define FUTEXFS_SUPER_MAGIC 0xBAD1DEA

struct vfsmount *futex_mnt;

unsigned int futex_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct futex_q *q = (struct futex_q *)filp->private_data;
	poll_wait(filp, &q->waiters, wait);
	return ACCESS_ONCE(q->lock_ptr) ? 0 : POLLIN | POLLRDNORM;
}

int futex_close(struct inode *, struct file *filp)
{
	struct futex_q *q = (struct futex_q *)filp->private_data;
	unqueue_me(q);
	kfree(q);
	return 0;
}

const struct file_operations futex_fops = {
	.poll = futex_poll,
	.release = futex_close,
};

int futex_fd(u32 *uaddr, u32 signal)
{
	static unsigned long warned;
	if (printk_timed_ratelimit(&warned, 60 * 60 * 1000))
		printk(KERN_WARNING "Process `%s' used FUTEX_FD, which will be removed from the kernel in June 2007\n",
		       current->comm);
	if (signal > _NSIG)
		return -EINVAL;
	int fd = get_unused_fd();
	if (fd < 0)
		return fd;
	struct file *filp = get_empty_filp();
	if (!filp) {
		put_unused_fd((unsigned)fd);
		return -ENFILE;
	}
	struct futex_q *q = (struct futex_q *)kzalloc(sizeof(*q), GFP_KERNEL);
	int err = -ENOMEM;
	if (q) {
		q->fd = fd;
		q->filp = filp;
		q->pi_state = nullptr;
		down_read(&current->mm->mmap_sem);
		err = get_futex_key(uaddr, &current->mm->mmap_sem, &q->key);
		if (err)
			up_read(&current->mm->mmap_sem);
	}
	if (err) {
		kfree(q);
		put_unused_fd((unsigned)fd);
		put_filp(filp);
		return err;
	}
	// Nothing fails from here on: the file is whole only once it is
	// installed, so the error path above never has a path or an owner
	// to give back.
	if (signal) {
		(void)__f_setown(filp, task_pid(current), PIDTYPE_PID, 1);
		filp->f_owner.signum = (int)signal;
	}
	init_file(filp, futex_mnt, dget(futex_mnt->mnt_root), FMODE_READ, &futex_fops);
	filp->private_data = q;
	__queue_me(q, queue_lock(q));
	up_read(&current->mm->mmap_sem);
	fd_install((unsigned)fd, filp);
	return fd;
}

int futexfs_get_sb(struct file_system_type *fs_type, int, const char *, void *, struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "futex", nullptr, FUTEXFS_SUPER_MAGIC, mnt);
}

struct file_system_type futex_fs_type = {
	.name = "futexfs",
	.get_sb = futexfs_get_sb,
	.kill_sb = kill_anon_super,
};

} // namespace

KAPI int futex_wake(u32 *uaddr, struct rw_semaphore *fshared, int nr_wake)
{
	union futex_key key;
	futex_lock_mm(fshared);
	int ret = get_futex_key(uaddr, fshared, &key);
	if (likely(ret == 0)) {
		struct futex_hash_bucket *hb = hash_futex(&key);
		spin_lock(&hb->lock);
		ret = wake_matching(hb, &key, nr_wake);
		spin_unlock(&hb->lock);
	}
	futex_unlock_mm(fshared);
	return ret;
}

// ---- the system call -------------------------------------------------------------------

KAPI long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	struct rw_semaphore *fshared = nullptr;

	// Only user threads have words to sleep on.
	if (!current->mm)
		return -EFAULT;
	if (!(op & FUTEX_PRIVATE_FLAG))
		fshared = &current->mm->mmap_sem;

	switch (cmd) {
	case FUTEX_WAIT:
		return futex_wait(uaddr, fshared, val, timeout);
	case FUTEX_WAKE:
		return futex_wake(uaddr, fshared, (int)val);
	case FUTEX_FD:
		return futex_fd(uaddr, val);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, fshared, uaddr2, (int)val, (int)val2, nullptr);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, fshared, uaddr2, (int)val, (int)val2, &val3);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, fshared, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_lock_pi(uaddr, fshared, (int)val, timeout, 0);
	case FUTEX_UNLOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_unlock_pi(uaddr, fshared);
	case FUTEX_TRYLOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_lock_pi(uaddr, fshared, 0, timeout, 1);
	default:
		return -ENOSYS;
	}
}

KAPI long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;

	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI)) {
		struct timespec ts;
		if (copy_from_user(&ts, utime, sizeof(ts)))
			return -EFAULT;
		if (!timespec_valid(&ts))
			return -EINVAL;
		t = timespec_to_ktime(ts);
		// A wait's timeout is relative; a PI lock's is an absolute
		// time on the real-time clock already.
		if (cmd == FUTEX_WAIT)
			t = ktime_add_safe(ktime_get(), t);
		tp = &t;
	}
	// These commands take a count where the others take a time.
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_WAKE_OP)
		val2 = (u32)(unsigned long)utime;
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

static int __init futex_init(void)
{
	// Compare-and-exchange on user memory works when a probe of the
	// unmapped address 0 comes back as a fault.
	u32 curval;
	if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
		futex_cmpxchg_enabled = 1;
	for (auto &hb : futex_queues) {
		plist_head_init(&hb.chain);
		spin_lock_init(&hb.lock);
	}
	int err = register_filesystem(&futex_fs_type);
	if (err)
		return err;
	futex_mnt = kern_mount(&futex_fs_type);
	if (IS_ERR(futex_mnt)) {
		unregister_filesystem(&futex_fs_type);
		return (int)PTR_ERR(futex_mnt);
	}
	return 0;
}
__initcall(futex_init);
