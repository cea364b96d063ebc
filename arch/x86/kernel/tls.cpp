// Thread-local storage: three descriptors per thread in GDT entries 6-8,
// set and read through set_thread_area and get_thread_area and loaded at
// every switch to the thread.
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>
#include <asm/tls.h>

DEFINE_PER_CPU(u64, tls_gen_loaded);
// Per CPU, so that no lock is shared; the CPU number in the low bits keeps
// the values of different CPUs apart.
static DEFINE_PER_CPU(u64, tls_gen_next);
static_assert(NR_CPUS <= 32);

KAPI void tls_array_changed(struct thread_struct *t)
{
	IrqSaveGuard irqs;
	u64 n = ++__get_cpu_var(tls_gen_next);
	t->tls_gen = n << 5 | smp_processor_id();
}

static int get_free_idx(struct task_struct *t)
{
	for (int idx = 0; idx < GDT_ENTRY_TLS_ENTRIES; idx++) {
		const struct desc_struct *d = &t->thread.tls_array[idx];
		if (!d->a && !d->b)
			return idx + GDT_ENTRY_TLS_MIN;
	}
	return -ESRCH;
}

KAPI int do_set_thread_area(struct task_struct *p, int idx, struct user_desc *u_info, int can_allocate)
{
	struct user_desc info;
	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (idx == -1)
		idx = (int)info.entry_number;
	if (idx == -1 && can_allocate) {
		idx = get_free_idx(p);
		if (idx < 0)
			return idx;
		if (put_user((unsigned int)idx, &u_info->entry_number))
			return -EFAULT;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;

	// The return to a 16-bit stack segment keeps the kernel's stack
	// address out of the high half of ESP only for LDT segments: a GDT
	// slot may not hold one.
	if (!LDT_empty(&info) && !info.seg_32bit)
		return -EINVAL;

	struct desc_struct *desc = &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN];
	IrqSaveGuard irqs; // stands for disabled preemption: this CPU's GDT
	if (LDT_empty(&info))
		desc->a = desc->b = 0;
	else
		*desc = desc_from_user(&info);
	tls_array_changed(&p->thread);
	if (p == current) {
		load_TLS(&p->thread, smp_processor_id());
		__get_cpu_var(tls_gen_loaded) = p->thread.tls_gen;
	}
	return 0;
}

KAPI long sys_set_thread_area(struct user_desc *u_info) { return do_set_thread_area(current, -1, u_info, 1); }

KAPI long sys_get_thread_area(struct user_desc *u_info)
{
	int idx;
	if (get_user(idx, &u_info->entry_number))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	struct user_desc info = {};
	info.entry_number = (unsigned int)idx;
	desc_to_user(&current->thread.tls_array[idx - GDT_ENTRY_TLS_MIN], &info);
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}
