// Descriptor tables: the 32 slots embedded in files_struct, grown tables of
// 256 * 2^k slots published under file_lock and freed after a grace period
// (large ones from a per-CPU work item, since vfree may sleep), descriptor
// reservation and installation, and the table lifetimes fork and exit use.
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/bitops.h>
#include <kavix/workqueue.h>
#include <kavix/printk.h>
#include <kavix/bottom_half.h>
#include <kavix/init.h>
#include <kavix/syscalls.h>
#include <asm/bug.h>
#include <asm/percpu.h>

// Maps descriptor numbers to open files. A number is reserved by its bit in open_fds and may get
// its file pointer later, so a set bit with an empty slot means an open in progress. Changes to a
// live table are made under file_lock, while readers may follow the table pointer under RCU, so a
// replaced table is freed through call_rcu. Growing drops file_lock, so after expand_files returns
// 1 the table pointer must be read again. Searches start at next_fd, below which no descriptor is
// free.
struct files_struct init_files;

namespace {

// Large tables wait here for the work item after their grace period.
struct fdtable_defer {
	spinlock_t lock;
	struct work_struct wq;
	struct fdtable *next;
};

} // namespace

static DEFINE_PER_CPU(struct fdtable_defer, fdtable_defer_list);

namespace {

void *alloc_fdmem(unsigned int size)
{
	if (size <= PAGE_SIZE)
		return kmalloc(size, GFP_KERNEL_UBC);
	return ub_vmalloc(size);
}

// The size must be the one given to alloc_fdmem, since it alone decides between kfree and vfree.
void free_fdmem(void *p, unsigned int size)
{
	if (size <= PAGE_SIZE)
		kfree(p);
	else
		vfree(p);
}

// Bytes for both bitmaps together, nr / 8 each, with a floor of 128: 256 slots need 64 and get
// 128, 2048 slots get 512.
unsigned int fdset_bytes(unsigned int nr) { return nr / 4 < 128 ? 128 : nr / 4; }

// Frees without waiting, so it is only for a table that was never published or whose grace period
// is over.
void free_fdtable_now(struct fdtable *fdt)
{
	free_fdmem(fdt->fd, fdt->max_fds * sizeof(struct file *));
	free_fdmem(fdt->open_fds, fdset_bytes(fdt->max_fds));
	kfree(fdt);
}

// Picks a size that has room for index nr: 255 gives 256 slots, 256 gives 512, and 1000 (k = 3,
// then 1) gives 1024. The arrays are left uninitialised for copy_fdtable to fill.
struct fdtable *alloc_fdtable(unsigned int nr)
{
	unsigned int slots = 256;
	for (unsigned int k = nr / 256; k; k >>= 1)
		slots <<= 1;
	if (slots > NR_OPEN)
		slots = NR_OPEN;
	struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL_UBC);
	if (!fdt)
		return nullptr;
	fdt->max_fds = slots;
	fdt->fd = (struct file **)alloc_fdmem(slots * sizeof(struct file *));
	void *sets = alloc_fdmem(fdset_bytes(slots));
	if (!fdt->fd || !sets) {
		if (fdt->fd)
			free_fdmem(fdt->fd, slots * sizeof(struct file *));
		if (sets)
			free_fdmem(sets, fdset_bytes(slots));
		kfree(fdt);
		return nullptr;
	}
	fdt->open_fds = (unsigned long *)sets;
	// Both bitmaps share one block, so freeing open_fds frees close_on_exec too.
	fdt->close_on_exec = (unsigned long *)((char *)sets + slots / 8);
	fdt->next = nullptr;
	return fdt;
}

// Copies the old table into the new, larger one and clears the rest.
void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
	unsigned int cpy = ofdt->max_fds * sizeof(struct file *);
	unsigned int set = nfdt->max_fds * sizeof(struct file *) - cpy;
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset((char *)nfdt->fd + cpy, 0, set);
	// One bit per slot: growing from 256 to 512 slots copies 32 bytes of each bitmap and clears
	// the next 32.
	cpy = ofdt->max_fds / 8;
	set = nfdt->max_fds / 8 - cpy;
	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset((char *)nfdt->open_fds + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset((char *)nfdt->close_on_exec + cpy, 0, set);
}

// Called with file_lock held; drops and retakes it around the allocation.
int expand_fdtable(struct files_struct *files, int nr) __requires(files->file_lock)
{
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = alloc_fdtable(nr);
	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	struct fdtable *cur_fdt = files_fdtable(files);
	if (nr >= (int)cur_fdt->max_fds) {
		// The copy must be complete before the pointer is published, or lockless readers could see
		// unfilled slots.
		copy_fdtable(new_fdt, cur_fdt);
		rcu_assign_pointer(files->fdt, new_fdt);
		// The embedded table is part of files_struct and stays; passing it to this callback would
		// free the whole record.
		if (cur_fdt->max_fds > NR_OPEN_DEFAULT)
			call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
	} else {
		// Another thread grew it meanwhile.
		free_fdtable_now(new_fdt);
	}
	// Returned even if another thread did the growing: the lock was dropped, so the caller's table
	// pointer may be stale.
	return 1;
}

// Gives an upper bound in whole words, not a count: with 32-bit words and descriptors 0, 1 and 40
// open, the result is 64.
unsigned count_open_files(struct fdtable *fdt)
{
	unsigned words = fdt->max_fds / BITS_PER_LONG;
	while (words > 0 && !fdt->open_fds[words - 1])
		words--;
	return words * BITS_PER_LONG;
}

unsigned long nofile_limit(void) { return current->signal->rlim[RLIMIT_NOFILE].rlim_cur; }

} // namespace

KAPI void init_files_struct(struct files_struct *f)
{
	spin_lock_init(&f->file_lock);
	atomic_set(&f->count, 1);
	f->fdt = &f->fdtab;
	f->fdtab.max_fds = NR_OPEN_DEFAULT;
	f->fdtab.fd = f->fd_array;
	f->fdtab.close_on_exec = f->close_on_exec_init;
	f->fdtab.open_fds = f->open_fds_init;
	f->fdtab.next = nullptr;
	f->close_on_exec_init[0] = 0;
	f->open_fds_init[0] = 0;
	memset(f->fd_array, 0, sizeof(f->fd_array));
	// Nobody else sees the table yet; the lock costs nothing and keeps the
	// search start's rule without an exception.
	SpinGuard g(&f->file_lock);
	f->next_fd = 0;
}

KAPI void free_fdtable_work(struct work_struct *work)
{
	struct fdtable_defer *f = container_of(work, struct fdtable_defer, wq);
	struct fdtable *fdt;
	// Bottom halves are off because the RCU callback takes this lock too; one running on this CPU
	// while it is held would spin forever.
	spin_lock_bh(&f->lock);
	fdt = f->next;
	f->next = nullptr;
	spin_unlock_bh(&f->lock);
	while (fdt) {
		struct fdtable *next = fdt->next;
		vfree(fdt->fd);
		// The bitmaps outgrow a page later than the pointers do: 16384 slots need 16384 / 4 = 4096
		// bytes, which with 4096-byte pages still came from kmalloc.
		if (fdt->max_fds > 16384)
			vfree(fdt->open_fds);
		else
			kfree(fdt->open_fds);
		kfree(fdt);
		fdt = next;
	}
}

// max_fds alone tells the cases apart: grown tables start at 256 slots, while an embedded one
// holds NR_OPEN_DEFAULT or the 0 that dup_fd writes.
KAPI void free_fdtable_rcu(struct rcu_head *rcu)
{
	struct fdtable *fdt = container_of(rcu, struct fdtable, rcu);
	if (fdt->max_fds <= NR_OPEN_DEFAULT) {
		// The embedded table: the whole files_struct goes with it.
		kmem_cache_free(files_cachep, container_of(fdt, struct files_struct, fdtab));
		return;
	}
	// With 4-byte pointers and 4096-byte pages, 1024 slots fill exactly one page, so everything
	// came from kmalloc and can be freed in the callback.
	if (fdt->max_fds <= 1024) {
		free_fdtable_now(fdt);
		return;
	}
	struct fdtable_defer *fddef = &__get_cpu_var(fdtable_defer_list);
	spin_lock(&fddef->lock);
	fdt->next = fddef->next;
	fddef->next = fdt;
	schedule_work(&fddef->wq);
	spin_unlock(&fddef->lock);
}

// Returns 0 if nr already fits and the lock was held throughout, 1 if the table must be read
// again, or a negative error.
KAPI int expand_files(struct files_struct *files, int nr) __requires(files->file_lock)
{
	struct fdtable *fdt = files_fdtable(files);
	if (nr < (int)fdt->max_fds)
		return 0;
	if (nr >= NR_OPEN)
		return -EMFILE;
	return expand_fdtable(files, nr);
}

KAPI struct file *fcheck_files(struct files_struct *files, unsigned int fd) { return __fcheck_files(files, fd); }

KAPI int get_unused_fd_flags(int flags)
{
	struct files_struct *files = current->files;
	SpinGuard g(&files->file_lock);
	int fd;
	for (;;) {
		struct fdtable *fdt = files_fdtable(files);
		// If no bit is clear the result is max_fds, which makes expand_files grow the table and
		// the loop search again.
		fd = (int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, files->next_fd);
		if ((unsigned long)fd >= nofile_limit())
			return -EMFILE;
		int error = expand_files(files, fd);
		if (error < 0)
			return error;
		if (!error)
			break;
	}
	struct fdtable *fdt = files_fdtable(files);
	__set_bit(fd, fdt->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
	files->next_fd = fd + 1;
	// A leftover pointer would trip the BUG_ON in fd_install, so the slot is emptied here.
	if (fdt->fd[fd]) {
		printk("<4>get_unused_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
	}
	return fd;
}

KAPI int get_unused_fd(void) { return get_unused_fd_flags(0); }

static void __put_unused_fd(struct files_struct *files, unsigned int fd) __requires(files->file_lock)
{
	struct fdtable *fdt = files_fdtable(files);
	__clear_bit(fd, fdt->open_fds);
	// Without this, searches would start above the freed number and miss it.
	if ((int)fd < files->next_fd)
		files->next_fd = fd;
}

KAPI void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	SpinGuard g(&files->file_lock);
	__put_unused_fd(files, fd);
}

// There is no range check: sys_fcntl looks the descriptor up first, and a table is replaced only
// by a larger one.
KAPI void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;
	SpinGuard g(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (flag)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
}

KAPI int get_close_on_exec(unsigned int fd)
{
	struct fdtable *fdt = rcu_dereference(current->files->fdt);
	return test_bit(fd, fdt->close_on_exec) ? 1 : 0;
}

// Fills a slot reserved earlier; the caller's file reference passes to the table.
KAPI void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = current->files;
	SpinGuard g(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
}

KAPI long sys_close(unsigned int fd)
{
	struct files_struct *files = current->files;
	struct file *filp;
	{
		SpinGuard g(&files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		if (fd >= fdt->max_fds || !(filp = fdt->fd[fd]))
			return -EBADF;
		// Slot, flag and reservation go in one locked section, so of two racing closes one gets
		// the file and the other -EBADF.
		rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
		__clear_bit(fd, fdt->close_on_exec);
		__put_unused_fd(files, fd);
	}
	// Runs outside the spinlock because flush may sleep; another thread may already have reused
	// the number.
	int retval = filp_close(filp, files);
	// The descriptor is gone whatever flush said: no restart.
	if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
	    retval == -ERESTART_RESTARTBLOCK)
		retval = -EINTR;
	return retval;
}

// Under file_lock: the lowest free descriptor at or above start.
static int locate_fd(struct files_struct *files, struct file *, unsigned int orig_start) __requires(files->file_lock)
{
	if (orig_start >= nofile_limit())
		return -EINVAL;
	for (;;) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int start = orig_start < (unsigned)files->next_fd ? files->next_fd : orig_start;
		// A start beyond the table needs no search; expand_files then makes room for it.
		unsigned int newfd = start < fdt->max_fds ? find_next_zero_bit(fdt->open_fds, fdt->max_fds, start)
							  : start;
		if (newfd >= nofile_limit())
			return -EMFILE;
		int error = expand_files(files, newfd);
		if (error < 0)
			return error;
		if (error)
			continue;
		// next_fd may rise only if the search left no gap above it. With orig_start 100 and
		// next_fd 5, numbers 5 to 99 were not examined, and raising it would hide free ones.
		if (start <= (unsigned)files->next_fd)
			files->next_fd = newfd + 1;
		return (int)newfd;
	}
}

// Consumes the caller's reference either way: success moves it into the table, failure drops it.
KAPI int dupfd(struct file *file, unsigned int start, int cloexec)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	int fd = locate_fd(files, file, start);
	if (fd >= 0) {
		struct fdtable *fdt = files_fdtable(files);
		// Setting the bit before unlocking reserves the number until fd_install fills the slot.
		__set_bit(fd, fdt->open_fds);
		if (cloexec)
			__set_bit(fd, fdt->close_on_exec);
		else
			__clear_bit(fd, fdt->close_on_exec);
		spin_unlock(&files->file_lock);
		fd_install(fd, file);
	} else {
		spin_unlock(&files->file_lock);
		fput(file);
	}
	return fd;
}

KAPI long sys_dup(unsigned int fildes)
{
	struct file *file = fget(fildes);
	if (!file)
		return -EBADF;
	return dupfd(file, 0, 0);
}

KAPI long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	struct file *file = fcheck_files(files, oldfd);
	if (!file) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (newfd == oldfd) {
		spin_unlock(&files->file_lock);
		return newfd;
	}
	if (newfd >= nofile_limit()) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	// Taken before expand_files, which may drop the lock and let another thread close oldfd.
	get_file(file);
	int err = expand_files(files, newfd);
	if (err < 0) {
		spin_unlock(&files->file_lock);
		fput(file);
		return err;
	}
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[newfd];
	// The number is reserved by a thread that has yet to call fd_install; taking it would trip the
	// BUG_ON there.
	if (!tofree && test_bit(newfd, fdt->open_fds)) {
		spin_unlock(&files->file_lock);
		fput(file);
		return -EBUSY;
	}
	rcu_assign_pointer(fdt->fd[newfd], file);
	__set_bit(newfd, fdt->open_fds);
	__clear_bit(newfd, fdt->close_on_exec);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return newfd;
}

// ---- the table's lifetime, for fork and exit ---------------------------------------

KAPI struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	struct files_struct *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return nullptr;
	init_files_struct(newf);
	struct fdtable *new_fdt = &newf->fdtab;

	spin_lock(&oldf->file_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	unsigned open_files = count_open_files(old_fdt);
	if (open_files > new_fdt->max_fds) {
		// With a size of 0, copy_fdtable copies nothing and clears the whole new table.
		new_fdt->max_fds = 0;
		spin_unlock(&oldf->file_lock);
		spin_lock(&newf->file_lock);
		int err = expand_files(newf, open_files - 1);
		spin_unlock(&newf->file_lock);
		if (err < 0) {
			*errorp = err;
			kmem_cache_free(files_cachep, newf);
			return nullptr;
		}
		new_fdt = files_fdtable(newf);
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = count_open_files(old_fdt); // it may have grown meanwhile
		// Keeps the copy loops inside the new arrays.
		if (open_files > new_fdt->max_fds)
			open_files = new_fdt->max_fds;
	}
	memcpy(new_fdt->open_fds, old_fdt->open_fds, open_files / 8);
	memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
	for (unsigned i = 0; i < open_files; i++) {
		struct file *f = old_fdt->fd[i];
		if (f)
			get_file(f);
		else // being opened by another thread: not open in the copy
			__clear_bit(i, new_fdt->open_fds);
		new_fdt->fd[i] = f;
	}
	spin_unlock(&oldf->file_lock);
	for (unsigned i = open_files; i < new_fdt->max_fds; i++)
		new_fdt->fd[i] = nullptr;
	// open_files is a whole number of words, so no partly used word is skipped.
	for (unsigned w = open_files / BITS_PER_LONG; w < new_fdt->max_fds / BITS_PER_LONG; w++)
		new_fdt->open_fds[w] = new_fdt->close_on_exec[w] = 0;
	return newf;
}

// Out of line, as are the last put's release below: sharing the table
// then saves no registers for the copy.
static noinline int copy_files_private(struct files_struct *oldf, struct task_struct *tsk)
{
	// If the copy fails, tsk is left with no table; unshare_files, which passes current, puts the
	// old pointer back itself.
	tsk->files = nullptr;
	int error;
	struct files_struct *newf = dup_fd(oldf, &error);
	if (!newf)
		return error;
	tsk->files = newf;
	return 0;
}

KAPI int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	if (!oldf)
		return 0;
	if (!(clone_flags & CLONE_FILES))
		return copy_files_private(oldf, tsk);
	atomic_inc(&oldf->count);
	tsk->files = oldf;
	return 0;
}

KAPI struct files_struct *get_files_struct(struct task_struct *task)
{
	// Keeps reset_files_struct from swapping the table out and dropping its last reference between
	// the read and the increment.
	task_lock(task);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	task_unlock(task);
	return files;
}

static noinline void free_files_struct(struct files_struct *files)
{
	BUG_ON(files == &init_files);
	// The last reference is gone, so the table is read without file_lock.
	struct fdtable *fdt = files_fdtable(files);
	for (unsigned w = 0; w < fdt->max_fds / BITS_PER_LONG; w++) {
		unsigned long set = fdt->open_fds[w];
		for (unsigned i = w * BITS_PER_LONG; set; set >>= 1, i++) {
			if (!(set & 1))
				continue;
			struct file *f = __atomic_exchange_n(&fdt->fd[i], nullptr, __ATOMIC_SEQ_CST);
			if (f) {
				filp_close(f, files);
				cond_resched();
			}
		}
	}
	// A grown table goes after its grace period; the record itself goes
	// with the embedded table's callback.
	if (fdt != &files->fdtab)
		call_rcu(&fdt->rcu, free_fdtable_rcu);
	call_rcu(&files->fdtab.rcu, free_fdtable_rcu);
}

KAPI void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count))
		free_files_struct(files);
}

// Undoes unshare_files by handing the caller's reference on files back to the task. If nothing was
// copied, old and files are the same record and its count simply falls from 2 to 1.
KAPI void reset_files_struct(struct task_struct *tsk, struct files_struct *files)
{
	task_lock(tsk);
	struct files_struct *old = tsk->files;
	tsk->files = files;
	task_unlock(tsk);
	put_files_struct(old);
}

// On success the caller holds a reference on the old table besides the task's own, to be given to
// put_files_struct or reset_files_struct. A shared table is copied and the task's old reference
// becomes the caller's; an unshared one just has its count raised, so both cases end alike.
KAPI int unshare_files(void)
{
	struct files_struct *files = current->files;
	BUG_ON(!files);
	if (atomic_read(&files->count) == 1) {
		atomic_inc(&files->count);
		return 0;
	}
	int rc = copy_files(0, current);
	if (rc)
		current->files = files;
	return rc;
}

// Must run before a table of more than 1024 slots is retired, since free_fdtable_rcu then uses the
// lock and work item set up here.
KAPI void __init fdtable_defer_init(void)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct fdtable_defer *fddef = &per_cpu(fdtable_defer_list, cpu);
		spin_lock_init(&fddef->lock);
		INIT_WORK(&fddef->wq, free_fdtable_work);
		fddef->next = nullptr;
	}
}
