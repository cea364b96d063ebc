// Where mmap places mappings in a new address space: top-down below a gap
// under the stack, or the legacy bottom-up layout from TASK_UNMAPPED_BASE.
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/personality.h>

#define MIN_GAP (128 * 1024 * 1024UL)
#define MAX_GAP (TASK_SIZE / 6 * 5)

static int mmap_is_legacy(void)
{
	if (current->personality & ADDR_COMPAT_LAYOUT)
		return 1;
	if (current->signal->rlim[RLIMIT_STACK].rlim_cur == RLIM_INFINITY)
		return 1;
	return sysctl_legacy_va_layout;
}

// Randomising the base needs the per-task flag that exec sets from
// randomize_va_space; tasks started without exec get the plain base.
static unsigned long mmap_base(void)
{
	unsigned long gap = current->signal->rlim[RLIMIT_STACK].rlim_cur;
	if (gap < MIN_GAP)
		gap = MIN_GAP;
	else if (gap > MAX_GAP)
		gap = MAX_GAP;
	return PAGE_ALIGN(TASK_SIZE - gap);
}

KAPI void arch_pick_mmap_layout(struct mm_struct *mm)
{
	if (mmap_is_legacy()) {
		mm->mmap_base = TASK_UNMAPPED_BASE;
		mm->get_unmapped_area = arch_get_unmapped_area;
		mm->unmap_area = arch_unmap_area;
	} else {
		mm->mmap_base = mmap_base();
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
		mm->unmap_area = arch_unmap_area_topdown;
	}
}
