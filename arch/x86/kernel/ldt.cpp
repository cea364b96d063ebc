// The local descriptor table of an address space: modify_ldt, the table's
// growth in 512-entry steps (charged to the caller's beancounter), its copy
// at fork and its release with the address space.
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <kavix/mutex.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <asm/desc.h>
#include <asm/mmu_context.h>
#include <asm/uaccess.h>
#include <asm/atomic.h>

KAPI void load_LDT(mm_context_t *pc) { set_ldt(pc->ldt, (unsigned)pc->size); }

static void free_ldt_array(void *ldt, int size)
{
	if ((unsigned)size * LDT_ENTRY_SIZE > PAGE_SIZE)
		vfree(ldt);
	else
		kfree(ldt);
}

// The active address space's table, reloaded on every CPU that runs it: a
// grown table is published before the old one is freed.
static void flush_ldt(void *)
{
	if (current->active_mm)
		load_LDT(&current->active_mm->context);
}

static int alloc_ldt(mm_context_t *pc, int mincount, int reload)
{
	if (mincount <= pc->size)
		return 0;
	int oldsize = pc->size;
	mincount = (mincount + 511) & ~511;
	size_t bytes = (size_t)mincount * LDT_ENTRY_SIZE;
	void *newldt = bytes > PAGE_SIZE ? ub_vmalloc(bytes) : kmalloc(bytes, GFP_KERNEL | __GFP_UBC);
	if (!newldt)
		return -ENOMEM;
	if (oldsize)
		memcpy(newldt, pc->ldt, (size_t)oldsize * LDT_ENTRY_SIZE);
	void *oldldt = pc->ldt;
	memset((char *)newldt + (size_t)oldsize * LDT_ENTRY_SIZE, 0, (size_t)(mincount - oldsize) * LDT_ENTRY_SIZE);
	wmb();
	pc->ldt = newldt;
	wmb();
	pc->size = mincount;
	wmb();
	if (reload) {
		// A thread of this address space on another CPU keeps the
		// table it loaded until told: it would miss the new entries
		// and read the old array after it is freed below.
		load_LDT(pc);
		if (!cpus_equal(current->mm->cpu_vm_mask, cpumask_of_cpu(smp_processor_id())))
			smp_call_function(flush_ldt, nullptr, 1, 1);
	}
	if (oldsize)
		free_ldt_array(oldldt, oldsize);
	return 0;
}

KAPI int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	mutex_init(&mm->context.lock);
	mm->context.size = 0;
	mm->context.ldt = nullptr;
	struct mm_struct *old_mm = current->mm;
	int retval = 0;
	if (old_mm && old_mm->context.size > 0) {
		mutex_lock(&old_mm->context.lock);
		retval = alloc_ldt(&mm->context, old_mm->context.size, 0);
		if (!retval)
			memcpy(mm->context.ldt, old_mm->context.ldt, (size_t)old_mm->context.size * LDT_ENTRY_SIZE);
		mutex_unlock(&old_mm->context.lock);
	}
	return retval;
}

KAPI void destroy_context(struct mm_struct *mm)
{
	if (mm->context.size) {
		if (mm == current->active_mm)
			clear_LDT();
		free_ldt_array(mm->context.ldt, mm->context.size);
		mm->context.ldt = nullptr;
		mm->context.size = 0;
	}
}

static int read_ldt(void *ptr, unsigned long bytecount)
{
	struct mm_struct *mm = current->mm;
	if (!mm->context.size)
		return 0;
	if (bytecount > LDT_ENTRY_SIZE * LDT_ENTRIES)
		bytecount = LDT_ENTRY_SIZE * LDT_ENTRIES;

	mutex_lock(&mm->context.lock);
	unsigned long size = (unsigned long)mm->context.size * LDT_ENTRY_SIZE;
	if (size > bytecount)
		size = bytecount;
	int err = 0;
	if (copy_to_user(ptr, mm->context.ldt, size))
		err = -EFAULT;
	mutex_unlock(&mm->context.lock);
	if (err)
		return err;
	if (size != bytecount && clear_user((char *)ptr + size, bytecount - size))
		return -EFAULT;
	return (int)bytecount;
}

static int read_default_ldt(void *ptr, unsigned long bytecount)
{
	// The default table has five entries, all zero.
	unsigned long size = 5 * LDT_ENTRY_SIZE;
	if (size > bytecount)
		size = bytecount;
	if (clear_user(ptr, size))
		return -EFAULT;
	return (int)size;
}

static int write_ldt(void *ptr, unsigned long bytecount, int oldmode)
{
	struct mm_struct *mm = current->mm;
	struct user_desc ldt_info;
	struct desc_struct d;

	if (bytecount != sizeof(ldt_info))
		return -EINVAL;
	if (copy_from_user(&ldt_info, ptr, sizeof(ldt_info)))
		return -EFAULT;
	int error = ldt_encode_write(&ldt_info, oldmode, &d);
	if (error)
		return error;

	mutex_lock(&mm->context.lock);
	if ((int)ldt_info.entry_number >= mm->context.size)
		error = alloc_ldt(&current->mm->context, (int)ldt_info.entry_number + 1, 1);
	if (!error)
		write_ldt_entry((struct desc_struct *)mm->context.ldt, (int)ldt_info.entry_number, d.a, d.b);
	mutex_unlock(&mm->context.lock);
	return error;
}

KAPI long sys_modify_ldt(int func, void *ptr, unsigned long bytecount)
{
	switch (func) {
	case 0:
		return read_ldt(ptr, bytecount);
	case 1:
		return write_ldt(ptr, bytecount, 1);
	case 2:
		return read_default_ldt(ptr, bytecount);
	case 0x11:
		return write_ldt(ptr, bytecount, 0);
	}
	return -ENOSYS;
}
