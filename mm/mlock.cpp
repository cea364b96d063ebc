// Locking areas in memory: mlock, munlock, mlockall, munlockall. Locked
// areas are faulted in at once and charged to lockedpages; mlockall with
// MCL_FUTURE locks every later area through def_flags. Also the per-user
// count of locked System V shared memory.
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/capability.h>
#include <kavix/beancounter.h>
#include <kavix/syscalls.h>
#include <kavix/spinlock.h>
#include <kavix/user_namespace.h>

// Sets or clears VM_LOCKED on ranges of the current address space. The system calls check
// permission and limits, take mmap_sem for writing and hand the range to do_mlock, or the whole
// area list to do_mlockall. Both walk area by area through mlock_fixup, which merges or splits so
// that the flag covers exactly the requested pages, and keeps locked_vm and the beancounter charge
// in step. The shared memory pair stands apart, with its own spinlock and per-user count.
KAPI int can_do_mlock(void)
{
	if (capable(CAP_IPC_LOCK))
		return 1;
	return rlimit_cur(RLIMIT_MEMLOCK) != 0;
}

// Every path leaves *prev at the area now covering start, or at the unchanged vma, because the
// callers continue from prev->vm_next; vma itself may be freed by a merge.
KAPI int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end, unsigned int newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	int ret = 0;
	bool lock = newflags & VM_LOCKED;

	if (newflags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	// Charged before any merge or split, so a refusal leaves the areas as they were.
	if (lock && ub_locked_charge(mm, end - start)) {
		*prev = vma;
		ret = -ENOMEM;
		goto out;
	}
	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		struct vm_area_struct *merged =
			vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
		if (merged) {
			*prev = vma = merged;
			goto success;
		}
	}
	*prev = vma;
	// The two splits trim vma to exactly [start, end): for an area 0x1000-0x5000 and a range
	// 0x2000-0x4000, the first moves 0x1000-0x2000 to a new area, the second 0x4000-0x5000.
	if (start != vma->vm_start)
		ret = split_vma(mm, vma, start, 1);
	if (!ret && end != vma->vm_end)
		ret = split_vma(mm, vma, end, 0);
	if (ret) {
		if (lock)
			ub_locked_uncharge(mm, end - start);
		goto out;
	}
success:
	vma->vm_flags = newflags;
	{
		unsigned long pages = (end - start) >> PAGE_SHIFT;
		if (lock) {
			mm->locked_vm += pages;
			// A failure to fault pages in is returned, but the area stays locked and counted.
			if (!(vma->vm_flags & VM_IO))
				ret = make_pages_present(start, end);
		} else {
			ub_locked_uncharge(mm, end - start);
			mm->locked_vm -= pages;
		}
	}
out:
	if (ret == -ENOMEM)
		ret = -EAGAIN;
	return ret;
}

static int do_mlock(unsigned long start, size_t len, int on)
{
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(current->mm, start, &prev);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	// vma_merge wants the area that start lies inside as prev, not the one below it.
	if (start > vma->vm_start)
		prev = vma;

	for (unsigned long nstart = start;;) {
		unsigned int newflags = (unsigned int)(vma->vm_flags & ~VM_LOCKED);
		if (on)
			newflags |= VM_LOCKED;
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		int error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			return error;
		nstart = tmp;
		// A merge may have swallowed the following area, which already had the new flags, so the
		// walk skips to the merged end.
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			return 0;
		vma = prev->vm_next;
		// A hole ends the walk with an error; areas already changed stay changed.
		if (!vma || vma->vm_start != nstart)
			return -ENOMEM;
	}
}

KAPI long sys_mlock(unsigned long start, size_t len)
{
	if (!can_do_mlock())
		return -EPERM;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	// Uses the offset in start, so it must precede the masking: with 4 KB pages, start 0x1ff0 and
	// len 0x20 become 0x1000 and 0x2000.
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	long error = -ENOMEM;
	unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
	if (locked <= rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT || capable(CAP_IPC_LOCK))
		error = do_mlock(start, len, 1);
	up_write(&mm->mmap_sem);
	return error;
}

KAPI long sys_munlock(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	long ret = do_mlock(start, len, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

static int do_mlockall(int flags)
{
	struct mm_struct *mm = current->mm;
	// Overwritten on each call, so MCL_CURRENT alone, or munlockall's 0, ends an earlier
	// MCL_FUTURE.
	mm->def_flags = (flags & MCL_FUTURE) ? VM_LOCKED : 0;
	if (flags == MCL_FUTURE)
		return 0;
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
		unsigned int newflags = (unsigned int)(vma->vm_flags & ~VM_LOCKED);
		if (flags & MCL_CURRENT)
			newflags |= VM_LOCKED;
		// An area whose charge is refused simply stays unlocked.
		(void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
	}
	return 0;
}

KAPI long sys_mlockall(int flags)
{
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	long ret = -ENOMEM;
	if (!(flags & MCL_CURRENT) || mm->total_vm <= rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT || capable(CAP_IPC_LOCK))
		ret = do_mlockall(flags);
	up_write(&mm->mmap_sem);
	return ret;
}

KAPI long sys_munlockall(void)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	long ret = do_mlockall(0);
	up_write(&mm->mmap_sem);
	return ret;
}

// Locked shared memory is counted per user, against RLIMIT_MEMLOCK.
static DEFINE_SPINLOCK(shmlock_user_lock);

KAPI int user_shm_lock(size_t size, struct user_struct *user)
{
	unsigned long lock_limit = rlimit_cur(RLIMIT_MEMLOCK);
	unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	SpinGuard g(&shmlock_user_lock);
	if (lock_limit != RLIM_INFINITY && pages + user->locked_shm > (lock_limit >> PAGE_SHIFT) &&
	    !capable(CAP_IPC_LOCK))
		return 0;
	// The reference keeps user alive while its pages are counted; user_shm_unlock drops it and
	// must get the same size.
	get_uid(user);
	user->locked_shm += pages;
	return 1;
}

KAPI void user_shm_unlock(size_t size, struct user_struct *user)
{
	{
		SpinGuard g(&shmlock_user_lock);
		user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	}
	free_uid(user);
}
