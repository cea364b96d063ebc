// The page resources of a beancounter that follow address spaces: privvmpages
// (private writable mappings: pages not yet present in unused_privvmpages,
// present ones through the page beancounters' held_pages), lockedpages, and
// the physpages and oomguarpages recomputed from held_pages. The memory
// manager calls in whenever an area is created, grown, write-protected,
// locked or removed and whenever a private page appears or goes; tmpfs
// calls in as its files set up indices and gain or lose resident pages.
#include <kavix/beancounter.h>
#include <kavix/mm.h>
#include <kavix/shmem_fs.h>
#include <kavix/swap.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <kavix/virtinfo.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/seq_file.h>
#include <kavix/cpumask.h>
#include <asm/bug.h>

// Derived resources, under ub->lock; run on every page that appears or
// goes, so the marks move inline rather than through the exported call.
KAPI void ub_update_resources_locked(struct user_beancounter *ub)
{
	unsigned long phys = (unsigned long)(ub->held_pages >> PB_SHIFT_UNIT) + ub->tmpfs_respages;
	ub_set_held(&ub->parms[UB_PHYSPAGES], phys);
	ub_set_held(&ub->parms[UB_OOMGUARPAGES], ub->swap_pages + phys);
	ub_update_privvm_locked(ub);
}

// Lowers an internal counter, never below 0 (saying so when asked for more).
static void counter_sub_locked(struct user_beancounter *ub, unsigned long *counter, int resource,
			       unsigned long pages)
{
	if (*counter < pages) {
		char id[64];
		print_ub_uid(ub, id, sizeof(id));
		printk(KERN_ERR "Uncharging too much %lu h %lu, res %s ub %s\n", pages, *counter, ub_rnames[resource],
		       id);
		pages = *counter;
	}
	*counter -= pages;
	ub_update_resources_locked(ub);
}

KAPI void ub_unused_privvm_dec_locked(struct user_beancounter *ub, unsigned long pages)
{
	counter_sub_locked(ub, &ub->unused_privvmpages, UB_UNUSEDPRIVVM, pages);
}

KAPI int ub_memory_charge(struct mm_struct *mm, unsigned long size, unsigned long vm_flags, struct file *vm_file,
			  int strict)
{
	return __ub_memory_charge(mm, size, vm_flags, vm_file, strict);
}

KAPI void ub_memory_uncharge(struct mm_struct *mm, unsigned long size, unsigned long vm_flags, struct file *vm_file)
{
	__ub_memory_uncharge(mm, size, vm_flags, vm_file);
}

KAPI int ub_protected_charge(struct mm_struct *mm, unsigned long pages, unsigned long newflags,
			     struct vm_area_struct *vma)
{
	if (!mm->mm_ub)
		return 0;
	unsigned long oldflags = vma->vm_flags;
	if (!((newflags ^ oldflags) & VM_WRITE) || (vma->vm_file && (oldflags & VM_SHARED)))
		return 0;
	if (oldflags & VM_WRITE)
		return 2;
	return ub_privvm_charge_top(top_beancounter(mm->mm_ub), pages, UB_HARD) ? -1 : 1;
}

KAPI unsigned long pages_in_vma_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	// Huge pages never move out of unused_privvmpages (no page
	// beancounter counts them), and their entries are no page tables.
	if (is_vm_hugetlb_page(vma))
		return 0;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long count = 0;
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = pmd_offset(pgd_offset(mm, addr), addr);
		if (pmd_none(*pmd)) {
			addr = next;
			continue;
		}
		if (pmd_bad(*pmd)) {
			pmd_clear_bad(pmd);
			addr = next;
			continue;
		}
		spinlock_t *ptl;
		pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
		pte_t *first = pte;
		for (; addr < next; addr += PAGE_SIZE, pte++)
			if (!pte_none(*pte) && pte_present(*pte))
				count++;
		pte_unmap_unlock(first, ptl);
	}
	return count;
}

KAPI void __ub_unused_privvm_dec(struct mm_struct *mm, long pages)
{
	if (!mm->mm_ub)
		return;
	struct user_beancounter *top = top_beancounter(mm->mm_ub);
	SpinIrqSaveGuard guard(&top->lock);
	ub_unused_privvm_dec_locked(top, (unsigned long)pages);
}

KAPI void ub_unused_privvm_sub(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long pages)
{
	if (pages && ub_privvm_mapping(vma->vm_flags, vma->vm_file))
		__ub_unused_privvm_dec(mm, (long)pages);
}

KAPI void ub_unused_privvm_add(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long pages)
{
	if (!mm->mm_ub || !pages || !ub_privvm_mapping(vma->vm_flags, vma->vm_file))
		return;
	struct user_beancounter *top = top_beancounter(mm->mm_ub);
	SpinIrqSaveGuard guard(&top->lock);
	top->unused_privvmpages += pages;
}

KAPI int ub_locked_charge(struct mm_struct *mm, unsigned long size)
{
	if (!mm->mm_ub)
		return 0;
	return charge_beancounter(mm->mm_ub, UB_LOCKEDPAGES, size >> PAGE_SHIFT, UB_BARRIER);
}

KAPI void ub_locked_uncharge(struct mm_struct *mm, unsigned long size)
{
	if (mm->mm_ub)
		uncharge_beancounter(mm->mm_ub, UB_LOCKEDPAGES, size >> PAGE_SHIFT);
}

KAPI int ub_shmpages_charge(struct shmem_inode_info *info, unsigned long pages)
{
	if (!info->shmi_ub)
		return 0;
	struct user_beancounter *top = top_beancounter(info->shmi_ub);
	SpinIrqSaveGuard guard(&top->lock);
	int ret = __charge_beancounter_locked(top, UB_SHMPAGES, pages, UB_BARRIER);
	if (!ret)
		ub_update_resources_locked(top);
	return ret;
}

KAPI void ub_shmpages_uncharge(struct shmem_inode_info *info, unsigned long pages)
{
	if (!info->shmi_ub)
		return;
	struct user_beancounter *top = top_beancounter(info->shmi_ub);
	SpinIrqSaveGuard guard(&top->lock);
	__uncharge_beancounter_locked(top, UB_SHMPAGES, pages);
	ub_update_resources_locked(top);
}

KAPI void ub_tmpfs_respages_inc(struct shmem_inode_info *info)
{
	for (struct user_beancounter *p = info->shmi_ub; p; p = p->parent) {
		SpinIrqSaveGuard guard(&p->lock);
		p->tmpfs_respages++;
		ub_update_resources_locked(p);
	}
}

KAPI void ub_tmpfs_respages_sub(struct shmem_inode_info *info, unsigned long pages)
{
	for (struct user_beancounter *p = info->shmi_ub; p; p = p->parent) {
		SpinIrqSaveGuard guard(&p->lock);
		counter_sub_locked(p, &p->tmpfs_respages, UB_TMPFSPAGES, pages);
	}
}

KAPI void ub_swapentry_inc(struct swap_info_struct *si, unsigned long offset, struct user_beancounter *ub)
{
	si->swap_ubs[offset] = ub ? get_beancounter(ub) : nullptr;
	for (struct user_beancounter *p = ub; p; p = p->parent) {
		SpinIrqSaveGuard guard(&p->lock);
		p->swap_pages++;
		ub_update_resources_locked(p);
	}
}

KAPI void ub_swapentry_dec(struct swap_info_struct *si, unsigned long offset)
{
	struct user_beancounter *ub = si->swap_ubs[offset];
	if (!ub)
		return;
	si->swap_ubs[offset] = nullptr;
	for (struct user_beancounter *p = ub; p; p = p->parent) {
		SpinIrqSaveGuard guard(&p->lock);
		counter_sub_locked(p, &p->swap_pages, UB_SWAPPAGES, 1);
	}
	put_beancounter(ub);
}

KAPI int ub_swap_init(struct swap_info_struct *si, unsigned long pages)
{
	si->swap_ubs = (struct user_beancounter **)vmalloc(pages * sizeof(struct user_beancounter *));
	if (!si->swap_ubs)
		return -ENOMEM;
	memset(si->swap_ubs, 0, pages * sizeof(struct user_beancounter *));
	return 0;
}

KAPI void ub_swap_fini(struct swap_info_struct *si)
{
	vfree(si->swap_ubs);
	si->swap_ubs = nullptr;
}

KAPI int ub_lockedshm_charge(struct shmem_inode_info *info, unsigned long size)
{
	if (!info->shmi_ub)
		return 0;
	return charge_beancounter(info->shmi_ub, UB_LOCKEDPAGES, size >> PAGE_SHIFT, UB_BARRIER);
}

KAPI void ub_lockedshm_uncharge(struct shmem_inode_info *info, unsigned long size)
{
	if (info->shmi_ub)
		uncharge_beancounter(info->shmi_ub, UB_LOCKEDPAGES, size >> PAGE_SHIFT);
}

// The vmguarpages guarantee: an address space below it is granted memory
// without the overcommit check.
KAPI int vmguar_enough_memory(struct virtinfo_block *self, unsigned long event, void *arg, int old_ret)
{
	if (event != VI_EV_ENOUGH_MEMORY)
		return old_ret;
	return ub_vmguar_answer(current->mm, old_ret);
}
static_assert(VIRTNOTIFY_CHANGE == 1, "ub_vmguar_answer's grant");

static struct virtinfo_block vmguar_notifier_block = {
	.notifier_call = vmguar_enough_memory,
	.next = nullptr,
	.priority = 0,
	.events = 1UL << VI_EV_ENOUGH_MEMORY,
};

static int __init init_vmguar_notifier(void)
{
	virtinfo_notifier_register(VI_CHAIN_CORE, &vmguar_notifier_block);
	return 0;
}
__initcall(init_vmguar_notifier);

// ---- the file "vmaux" of each beancounter's directory --------------------------------------

static int bc_vmaux_show(struct seq_file *f, void *)
{
	auto *ub = (struct user_beancounter *)f->private_;
	unsigned long swapin = 0, unmap = 0;
	int cpu;
	for_each_online_cpu(cpu) {
		swapin += ub->stat_percpu[cpu].swapin;
		unmap += ub->stat_percpu[cpu].unmap;
	}
	seq_printf(f, bc_proc_lu_fmt, "unused_privvmpages", ub->unused_privvmpages);
	seq_printf(f, bc_proc_lu_fmt, "tmpfs_respages", ub->tmpfs_respages);
	seq_printf(f, bc_proc_lu_fmt, "swap_pages", ub->swap_pages);
	seq_printf(f, bc_proc_lu_fmt, "swapin", swapin);
	seq_printf(f, bc_proc_lu_fmt, "unmap", unmap);
	return 0;
}

static struct bc_proc_entry bc_vmaux_entry = {.name = "vmaux", .u = {.show = bc_vmaux_show}};

// After the directory's own "resources", before the I/O unit's file.
static int __init bc_vmaux_init(void)
{
	bc_register_proc_entry(&bc_vmaux_entry);
	return 0;
}
__initcall(bc_vmaux_init);
