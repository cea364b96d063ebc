// Program execution: the registry of executable formats, the exec record
// (binprm) that carries a program from its open file to its first
// instruction, the argument strings built directly in the new address
// space, and the point of no return that drops what must not survive an
// exec (other threads, the old address space, close-on-exec descriptors,
// caught signals). Core dumps are driven from fs/coredump.cpp.
#include <kavix/cn_proc.h>
#include <kavix/tsacct_kern.h>
#include <kavix/binfmts.h>
#include <kavix/module.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/fs_struct.h>
#include <kavix/ptrace.h>
#include <kavix/pid_namespace.h>
#include <kavix/rculist.h>
#include <kavix/hrtimer.h>
#include <kavix/security.h>
#include <kavix/key.h>
#include <kavix/zokelan.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/futex.h>
#include <kavix/signal.h>
#include <kavix/highmem.h>
#include <kavix/beancounter.h>
#include <kavix/virtinfo.h>
#include <kavix/personality.h>
#include <kavix/resource.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <asm/tlb.h>
#include <kavix/posix-timers.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/bug.h>

char core_pattern[128] = "core";
int core_uses_pid;
int suid_dumpable;

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

KAPI int register_binfmt(struct linux_binfmt *fmt)
{
	if (!fmt)
		return -EINVAL;
	WriteGuard g(&binfmt_lock);
	list_add(&fmt->lh, &formats);
	return 0;
}

KAPI int unregister_binfmt(struct linux_binfmt *fmt)
{
	WriteGuard g(&binfmt_lock);
	list_del(&fmt->lh);
	return 0;
}

// The format registered last is tried first.
static int __init init_binfmts(void)
{
	int err = init_misc_binfmt();
	if (!err)
		err = init_script_binfmt();
	if (!err)
		err = init_elf_binfmt();
	return err;
}
core_initcall(init_binfmts);

// ---- opening and reading the program -------------------------------------------------

KAPI struct file *open_exec(const char *name)
{
	struct nameidata nd;
	int err = path_lookup_open(AT_FDCWD, name, LOOKUP_FOLLOW, &nd, FMODE_READ | FMODE_EXEC);
	if (err)
		return (struct file *)ERR_PTR(err);
	struct inode *inode = nd.dentry->d_inode;
	err = -EACCES;
	if (S_ISREG(inode->i_mode) && !(nd.mnt->mnt_flags & MNT_NOEXEC)) {
		err = vfs_permission(&nd, MAY_EXEC);
		if (!err) {
			struct file *file = nameidata_to_filp(&nd, O_RDONLY);
			if (IS_ERR(file))
				return file;
			file->f_mode |= FMODE_EXEC;
			err = deny_write_access(file);
			if (!err)
				return file;
			fput(file);
			return (struct file *)ERR_PTR(err);
		}
	}
	release_open_intent(&nd);
	path_release(&nd);
	return (struct file *)ERR_PTR(err);
}

KAPI int kernel_read(struct file *file, unsigned long offset, char *addr, unsigned long count)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	loff_t pos = offset;
	int result = (int)vfs_read(file, addr, count, &pos);
	set_fs(old_fs);
	return result;
}

// ---- the new address space and its strings --------------------------------------------

// A fresh address space with a one-page stack area just below the top of
// user space; the strings are copied down from its end.
static int bprm_mm_init(struct linux_binprm *bprm)
{
	struct mm_struct *mm = mm_alloc();
	bprm->mm = mm;
	if (!mm)
		return -ENOMEM;
	int err = init_new_context(current, mm);
	if (err)
		goto out_mm;
	{
		unsigned long flags = VM_STACK_FLAGS | mm->def_flags;
		if (current->personality & READ_IMPLIES_EXEC)
			flags |= VM_EXEC;
		if (ub_memory_charge(mm, PAGE_SIZE, flags, nullptr, UB_HARD)) {
			err = -ENOMEM;
			goto out_mm;
		}
		struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL_UBC);
		if (!vma) {
			err = -ENOMEM;
			goto out_charge;
		}
		vma->vm_mm = mm;
		vma->vm_end = STACK_TOP_MAX - PAGE_SIZE;
		vma->vm_start = vma->vm_end - PAGE_SIZE;
		vma->vm_flags = flags;
		vma->vm_page_prot = protection_map[vma->vm_flags & 0x7];
		down_write(&mm->mmap_sem);
		err = insert_vm_struct(mm, vma);
		if (err) {
			up_write(&mm->mmap_sem);
			kmem_cache_free(vm_area_cachep, vma);
			goto out_charge;
		}
		mm->stack_vm = mm->total_vm = 1;
		up_write(&mm->mmap_sem);
		bprm->vma = vma;
		bprm->p = vma->vm_end - sizeof(void *);
		return 0;
	}
out_charge:
	ub_memory_uncharge(mm, PAGE_SIZE, VM_STACK_FLAGS | mm->def_flags, nullptr);
out_mm:
	bprm->mm = nullptr;
	mmdrop(mm);
	return err;
}

// The page of the new stack at pos, faulted in; the stack area may grow
// to a quarter of the stack limit for the strings.
static struct page *get_arg_page(struct linux_binprm *bprm, unsigned long pos, int write)
{
	struct page *page;
	int ret;
	{
		// The new address space is not the current one yet: take its
		// semaphore as the fault path would.
		down_read(&bprm->mm->mmap_sem);
		ret = get_user_pages(current, bprm->mm, pos, 1, write, 1, &page, nullptr);
		up_read(&bprm->mm->mmap_sem);
	}
	if (ret <= 0)
		return nullptr;
	if (write) {
		unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
		if (size > rlimit_cur(RLIMIT_STACK) / 4) {
			put_page(page);
			return nullptr;
		}
	}
	return page;
}

static int count(const char *const *argv, int max)
{
	int i = 0;
	if (!argv)
		return 0;
	for (;;) {
		const char *p;
		if (get_user(p, argv))
			return -EFAULT;
		if (!p)
			break;
		argv++;
		if (++i > max)
			return -E2BIG;
		cond_resched();
	}
	return i;
}

KAPI int copy_strings(int argc, const char *const *argv, struct linux_binprm *bprm)
{
	struct page *kmapped_page = nullptr;
	char *kaddr = nullptr;
	unsigned long kpos = 0;
	int ret = 0;
	while (argc-- > 0) {
		const char *str;
		if (get_user(str, argv + argc)) {
			ret = -EFAULT;
			break;
		}
		long len = strnlen_user(str, MAX_ARG_STRLEN);
		if (!len) {
			ret = -EFAULT;
			break;
		}
		if (len > MAX_ARG_STRLEN) {
			ret = -E2BIG;
			break;
		}
		unsigned long pos = bprm->p;
		str += len;
		bprm->p -= len;
		// From the string's end backwards, a destination page at a time.
		while (len > 0) {
			unsigned offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			unsigned bytes_to_copy = offset;
			if ((long)bytes_to_copy > len)
				bytes_to_copy = (unsigned)len;
			offset -= bytes_to_copy;
			pos -= bytes_to_copy;
			str -= bytes_to_copy;
			len -= bytes_to_copy;
			if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
				struct page *page = get_arg_page(bprm, pos, 1);
				if (!page) {
					ret = -E2BIG;
					goto out;
				}
				if (kmapped_page) {
					kunmap(kmapped_page);
					put_page(kmapped_page);
				}
				kmapped_page = page;
				kaddr = (char *)kmap(kmapped_page);
				kpos = pos & PAGE_MASK;
			}
			if (copy_from_user(kaddr + offset, str, bytes_to_copy)) {
				ret = -EFAULT;
				goto out;
			}
		}
	}
out:
	if (kmapped_page) {
		kunmap(kmapped_page);
		put_page(kmapped_page);
	}
	return ret;
}

KAPI int copy_strings_kernel(int argc, const char *const *argv, struct linux_binprm *bprm)
{
	mm_segment_t oldfs = get_fs();
	set_fs(KERNEL_DS);
	int r = copy_strings(argc, argv, bprm);
	set_fs(oldfs);
	return r;
}

KAPI int remove_arg_zero(struct linux_binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	int ret = 0;
	do {
		unsigned long offset = bprm->p & ~PAGE_MASK;
		struct page *page = get_arg_page(bprm, bprm->p, 0);
		if (!page)
			return -EFAULT;
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
			;
		kunmap_atomic(kaddr, KM_USER0);
		put_page(page);
		if (offset == PAGE_SIZE)
			continue;
		bprm->p++; // past the zero
		break;
	} while (true);
	bprm->argc--;
	return ret;
}

// Moves the stack area down by shift bytes, page tables and all.
static int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	BUG_ON(new_start > new_end);
	if (vma != find_vma(mm, new_start))
		return -EFAULT;
	vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr);
	if (length != move_page_tables(vma, old_start, vma, new_start, length))
		return -ENOMEM;
	struct mmu_gather *tlb = tlb_gather_mmu(mm, 0);
	unsigned long next = vma->vm_next ? vma->vm_next->vm_start : 0;
	if (new_end > old_start)
		free_pgd_range(&tlb, new_end, old_end, new_end, next);
	else
		free_pgd_range(&tlb, old_start, old_end, new_end, next);
	tlb_finish_mmu(tlb, new_end, old_end);
	vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
	return 0;
}

KAPI int setup_arg_pages(struct linux_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;
	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	unsigned long stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	down_write(&mm->mmap_sem);
	unsigned long vm_flags = vma->vm_flags;
	if (executable_stack == EXSTACK_ENABLE_X)
		vm_flags |= VM_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VM_EXEC;
	vm_flags |= mm->def_flags;
	struct vm_area_struct *prev = nullptr;
	int ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
	if (!ret) {
		BUG_ON(prev != vma);
		if (stack_shift)
			ret = shift_arg_pages(vma, stack_shift);
	}
	if (!ret) {
		// Room below the strings; failing to get it is not an error.
		unsigned long stack_base = vma->vm_start - EXTRA_STACK_VM_PAGES * PAGE_SIZE;
		(void)expand_stack(vma, stack_base);
	}
	up_write(&mm->mmap_sem);
	return ret;
}

// ---- the point of no return ----------------------------------------------------------

static int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = current->mm;
	// The robust list lies in the space being dropped: the locks on it
	// die with the old image, and the new one starts with none, or its
	// exit would walk whatever the new image keeps at that address. The
	// PI locks the old image held go to their waiters now, not when the
	// new image exits.
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
	mm_release(tsk, old_mm);
	if (old_mm) {
		// A dump collecting the old space's users must find them.
		down_read(&old_mm->mmap_sem);
		if (unlikely(old_mm->core_waiters)) {
			up_read(&old_mm->mmap_sem);
			return -EINTR;
		}
	}
	// Dumps and tracing inside a container are for what was executed there.
	mm->dumpable = 1;
	struct mm_struct *active_mm;
	task_lock(tsk);
	active_mm = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	activate_mm(active_mm, mm);
	task_unlock(tsk);
	arch_pick_mmap_layout(mm);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		BUG_ON(active_mm != old_mm);
		mmput(old_mm);
		return 0;
	}
	mmdrop(active_mm);
	return 0;
}

// Makes the caller the only thread of its group, under the group's pid,
// and gives it signal actions of its own. The other threads are killed
// and reaped by the exit path, which wakes us as each one goes; a thread
// that is not the leader then takes the leader's place once it is a
// zombie, and releases it.
static int de_thread(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *oldsighand = tsk->sighand;
	spinlock_t *lock = &oldsighand->siglock;
	struct task_struct *leader = nullptr;

	if (!thread_group_empty(tsk)) {
		read_lock(&tasklist_lock);
		spin_lock_irq(lock);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			// Another group action is under way: its signal is taken first.
			spin_unlock_irq(lock);
			read_unlock(&tasklist_lock);
			return -EAGAIN;
		}
		struct pid_namespace *ns = task_active_pid_ns(tsk);
		if (unlikely(ns->child_reaper == tsk->group_leader))
			ns->child_reaper = tsk;
		zap_other_threads(tsk);
		read_unlock(&tasklist_lock);

		// The old leader stays counted until it is released below.
		int count = 1;
		if (!thread_group_leader(tsk)) {
			count = 2;
			// The alarm signals the group through its leader, which we
			// are about to become; one already firing has picked the old.
			sig->tsk = tsk;
			spin_unlock_irq(lock);
			if (hrtimer_cancel(&sig->real_timer))
				hrtimer_start(&sig->real_timer, sig->real_timer.expires, HRTIMER_MODE_ABS);
			spin_lock_irq(lock);
		}
		while (atomic_read(&sig->count) > count) {
			sig->group_exit_task = tsk;
			sig->notify_count = count;
			__set_current_state(TASK_UNINTERRUPTIBLE);
			spin_unlock_irq(lock);
			schedule();
			spin_lock_irq(lock);
		}
		spin_unlock_irq(lock);

		if (!thread_group_leader(tsk)) {
			leader = tsk->group_leader;
			// A negative count asks the leader's exit to wake us.
			sig->group_exit_task = tsk;
			sig->notify_count = -1;
			for (;;) {
				write_lock_irq(&tasklist_lock);
				if (likely(leader->exit_state))
					break;
				__set_current_state(TASK_UNINTERRUPTIBLE);
				write_unlock_irq(&tasklist_lock);
				schedule();
			}
			__set_current_state(TASK_RUNNING);
			// The process keeps its age, its pid, its group and session
			// and its places in the task lists; the old leader, now one
			// of our threads, goes with our own pid at its release.
			tsk->start_time = leader->start_time;
			detach_pid(tsk, PIDTYPE_PID);
			tsk->pid = leader->pid;
			attach_pid(tsk, PIDTYPE_PID, task_pid(leader));
			transfer_pid(leader, tsk, PIDTYPE_PGID);
			transfer_pid(leader, tsk, PIDTYPE_SID);
			list_replace_rcu(&leader->tasks, &tsk->tasks);
			if (!list_empty(&leader->ve_task_info.vetask_list))
				list_replace_rcu(&leader->ve_task_info.vetask_list, &tsk->ve_task_info.vetask_list);
			tsk->group_leader = tsk;
			leader->group_leader = tsk;
			tsk->exit_signal = SIGCHLD;
			BUG_ON(leader->exit_state != EXIT_ZOMBIE);
			leader->exit_state = EXIT_DEAD;
			// A tracer of the old leader no longer waits for it.
			if (leader->ptrace)
				__ptrace_unlink(leader);
			write_unlock_irq(&tasklist_lock);
		}
		sig->group_exit_task = nullptr;
		sig->notify_count = 0;
		// A thread still on its way out needs no more telling.
		sig->flags = 0;
	}
	// The new program starts without the old one's timers.
	exit_itimers(sig);
	if (leader)
		release_task(leader);
	if (atomic_read(&oldsighand->count) != 1) {
		struct sighand_struct *newsighand = alloc_sighand();
		if (!newsighand)
			return -ENOMEM;
		atomic_set(&newsighand->count, 1);
		memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
		write_lock_irq(&tasklist_lock);
		spin_lock(&oldsighand->siglock);
		rcu_assign_pointer(tsk->sighand, newsighand);
		spin_unlock(&oldsighand->siglock);
		write_unlock_irq(&tasklist_lock);
		__cleanup_sighand(oldsighand);
	}
	BUG_ON(!thread_group_leader(tsk));
	return 0;
}

static void flush_old_files(struct files_struct *files)
{
	long j = -1;
	spin_lock(&files->file_lock);
	for (;;) {
		j++;
		unsigned long i = (unsigned long)j * BITS_PER_LONG;
		struct fdtable *fdt = files_fdtable(files);
		if (i >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[j];
		if (!set)
			continue;
		fdt->close_on_exec[j] = 0;
		spin_unlock(&files->file_lock);
		for (; set; i++, set >>= 1)
			if (set & 1)
				(void)sys_close((unsigned int)i);
		spin_lock(&files->file_lock);
	}
	spin_unlock(&files->file_lock);
}

// Bit 1 is cleared before bit 0 is set (and set before bit 0 when both
// are wanted) so that a reader never sees a mode more permissive than
// either the old or the new one.
KAPI void set_dumpable(struct mm_struct *mm, int value)
{
	switch (value) {
	case SUID_DUMP_DISABLE:
		clear_bit(MMF_DUMPABLE, &mm->flags);
		smp_wmb();
		clear_bit(MMF_DUMP_SECURELY, &mm->flags);
		break;
	case SUID_DUMP_USER:
		set_bit(MMF_DUMPABLE, &mm->flags);
		smp_wmb();
		clear_bit(MMF_DUMP_SECURELY, &mm->flags);
		break;
	case SUID_DUMP_ROOT:
		set_bit(MMF_DUMP_SECURELY, &mm->flags);
		smp_wmb();
		set_bit(MMF_DUMPABLE, &mm->flags);
		break;
	}
}

KAPI int get_dumpable(struct mm_struct *mm)
{
	int ret = (int)(mm->flags & 3);
	return ret >= 2 ? 2 : ret;
}

KAPI int flush_old_exec(struct linux_binprm *bprm)
{
	struct task_struct *tsk = current;
	int retval = de_thread(tsk);
	if (retval)
		return retval;
	struct files_struct *files = tsk->files;
	retval = unshare_files();
	if (retval)
		return retval;
	retval = exec_mmap(bprm->mm);
	if (retval) {
		reset_files_struct(tsk, files);
		return retval;
	}
	bprm->mm = nullptr; // the task owns it now
	put_files_struct(files);
	tsk->sas_ss_sp = tsk->sas_ss_size = 0;

	if (tsk->euid == tsk->uid && tsk->egid == tsk->gid)
		set_dumpable(tsk->mm, SUID_DUMP_USER);
	else
		set_dumpable(tsk->mm, suid_dumpable);

	const char *name = bprm->filename;
	const char *tail = name;
	for (; *name; name++)
		if (*name == '/')
			tail = name + 1;
	char tcomm[sizeof(tsk->comm)];
	strlcpy(tcomm, tail, sizeof(tcomm));
	set_task_comm(tsk, tcomm);

	tsk->flags &= ~PF_RANDOMIZE;
	flush_thread();
	tsk->mm->task_size = TASK_SIZE;

	if (bprm->e_uid != (int)tsk->euid || bprm->e_gid != (int)tsk->egid) {
		set_dumpable(tsk->mm, suid_dumpable);
		tsk->pdeath_signal = 0;
	} else if (file_permission(bprm->file, MAY_READ) || (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)) {
		set_dumpable(tsk->mm, suid_dumpable);
	}

	tsk->self_exec_id++;
	flush_signal_handlers(tsk, 0);
	flush_old_files(tsk->files);
	return 0;
}

KAPI void compute_creds(struct linux_binprm *bprm)
{
	struct task_struct *tsk = current;
	if (bprm->e_uid != (int)tsk->uid) {
		(void)suid_keys(tsk);
		tsk->pdeath_signal = 0;
	}
	(void)exec_keys(tsk);
	task_lock(tsk);
	int unsafe = 0;
	if (atomic_read(&tsk->fs->count) > 1 || atomic_read(&tsk->files->count) > 1 ||
	    atomic_read(&tsk->sighand->count) > 1)
		unsafe |= LSM_UNSAFE_SHARE;
	if (tsk->ptrace & PT_PTRACED)
		unsafe |= tsk->ptrace & PT_PTRACE_CAP ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
	cap_bprm_apply_creds(bprm, unsafe);
	task_unlock(tsk);
}

KAPI int set_binfmt(struct linux_binfmt *new_fmt)
{
	current->binfmt = new_fmt;
	return 0;
}

// ---- the exec itself ------------------------------------------------------------------

KAPI int prepare_binprm(struct linux_binprm *bprm)
{
	struct inode *inode = bprm->file->f_path.dentry->d_inode;
	if (!bprm->file->f_op)
		return -EACCES;
	umode_t mode = inode->i_mode;
	bprm->e_uid = (int)current->euid;
	bprm->e_gid = (int)current->egid;
	if (!(bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID)) {
		if (mode & S_ISUID) {
			current->personality &= ~PER_CLEAR_ON_SETID;
			bprm->e_uid = (int)inode->i_uid;
		}
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			current->personality &= ~PER_CLEAR_ON_SETID;
			bprm->e_gid = (int)inode->i_gid;
		}
	}
	int retval = cap_bprm_set_security(bprm);
	if (retval)
		return retval;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

static bool printable(char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f); }

// Offers the file to each format in turn until one takes it or fails
// with more than "not mine".
static int walk_binary_handlers(struct linux_binprm *bprm, struct pt_regs *regs)
{
	int retval = -ENOENT;
	set_fs(USER_DS);
	for (int pass = 0; pass < 2; pass++) {
		read_lock(&binfmt_lock);
		struct linux_binfmt *fmt;
		list_for_each_entry(fmt, &formats, lh) {
			if (!fmt->load_binary)
				continue;
			read_unlock(&binfmt_lock);
			retval = fmt->load_binary(bprm, regs);
			if (retval >= 0) {
				allow_write_access(bprm->file);
				if (bprm->file)
					fput(bprm->file);
				bprm->file = nullptr;
				current->did_exec = 1;
				proc_exec_connector(current);
				return retval;
			}
			read_lock(&binfmt_lock);
			if (retval != -ENOEXEC || !bprm->mm)
				break;
			if (!bprm->file) {
				read_unlock(&binfmt_lock);
				return retval;
			}
		}
		read_unlock(&binfmt_lock);
		if (retval != -ENOEXEC || !bprm->mm)
			break;
		// Text is no binary a module could know; anything else asks the
		// module loader for its format by bytes 2 and 3, and walks again.
		if (printable(bprm->buf[0]) && printable(bprm->buf[1]) && printable(bprm->buf[2]) &&
		    printable(bprm->buf[3]))
			break;
		if (pass == 0)
			request_module("binfmt-%04x", (unsigned)(u8)bprm->buf[2] | (unsigned)(u8)bprm->buf[3] << 8);
	}
	return retval;
}

KAPI int search_binary_handler(struct linux_binprm *bprm, struct pt_regs *regs)
{
	if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
		return -ELOOP;
	bprm->recursion_depth++;
	int retval = walk_binary_handlers(bprm, regs);
	bprm->recursion_depth--;
	return retval;
}

// An old-style shared library loaded into the caller: each format that
// knows libraries is offered the open file until one answers other than
// "not mine".
KAPI long sys_uselib(const char *library)
{
	struct nameidata nd;
	int error = __user_path_lookup_open(library, LOOKUP_FOLLOW, &nd, FMODE_READ | FMODE_EXEC);
	if (error)
		return error;
	if (!S_ISREG(nd.dentry->d_inode->i_mode))
		error = -EINVAL;
	else
		error = vfs_permission(&nd, MAY_READ | MAY_EXEC);
	if (error) {
		release_open_intent(&nd);
		path_release(&nd);
		return error;
	}
	struct file *file = nameidata_to_filp(&nd, O_RDONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	error = -ENOEXEC;
	if (file->f_op) {
		read_lock(&binfmt_lock);
		struct linux_binfmt *fmt;
		list_for_each_entry(fmt, &formats, lh) {
			if (!fmt->load_shlib)
				continue;
			read_unlock(&binfmt_lock);
			error = fmt->load_shlib(file);
			read_lock(&binfmt_lock);
			if (error != -ENOEXEC)
				break;
		}
		read_unlock(&binfmt_lock);
	}
	fput(file);
	return error;
}

KAPI int do_execve(const char *filename, const char *const *argv, const char *const *envp, struct pt_regs *regs)
{
	int hook = virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_EXEC_START, nullptr);
	if (hook & VIRTNOTIFY_FAIL)
		return -ENOBUFS;
	if (hook & VIRTNOTIFY_CHANGE)
		return -ERESTARTNOINTR;

	struct linux_binprm *bprm = (struct linux_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
	if (!bprm)
		return -ENOMEM;
	struct file *file = open_exec(filename);
	int retval = (int)PTR_ERR(file);
	if (IS_ERR(file))
		goto out_kfree;
	bprm->file = file;
	bprm->filename = filename;
	bprm->interp = filename;

	retval = bprm_mm_init(bprm);
	if (retval)
		goto out_file;
	bprm->argc = count(argv, MAX_ARG_STRINGS);
	if ((retval = bprm->argc) < 0)
		goto out_mm;
	bprm->envc = count(envp, MAX_ARG_STRINGS);
	if ((retval = bprm->envc) < 0)
		goto out_mm;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		goto out;
	retval = copy_strings_kernel(1, &bprm->filename, bprm);
	if (retval < 0)
		goto out;
	bprm->exec = bprm->p;
	retval = copy_strings(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out;
	{
		unsigned long env_p = bprm->p;
		retval = copy_strings(bprm->argc, argv, bprm);
		if (retval < 0)
			goto out;
		bprm->argv_len = env_p - bprm->p;
	}
	retval = -EACCES;
	if (!zk_tpe_allow(file))
		goto out;
	retval = search_binary_handler(bprm, regs);
	if (retval >= 0) {
		// The old program's integrals end here.
		acct_update_integrals(current);
		kfree(bprm);
		return retval;
	}
out:
out_mm:
	if (bprm->mm)
		mmput(bprm->mm);
out_file:
	if (bprm->file) {
		allow_write_access(bprm->file);
		fput(bprm->file);
	}
out_kfree:
	kfree(bprm);
	return retval;
}
