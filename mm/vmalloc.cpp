// Kernel virtual areas and vmalloc: placement of areas in the window above
// the direct mapping (first fit, and best fit for the long-lived areas of the
// container layer), their kernel page-table entries, virtually contiguous
// memory from single pages, and copies through the window for /dev/kmem.
#include <kavix/vmalloc.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/preempt.h>
#include <kavix/kdebug.h>
#include <asm/pgtable.h>

DEFINE_RWLOCK(vmlist_lock);
struct vm_struct *vmlist;

// The record and the page array never come from high memory, and are never
// charged (the pages of a charged request are, one by one).
#define GFP_LEVEL_MASK 0x11ef0u

#define GFP_VMALLOC (GFP_KERNEL | __GFP_HIGHMEM)
static_assert(GFP_VMALLOC == 0xd2);

// ---- Kernel page tables of the window ----------------------------------------

static void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	do {
		pte_t ptent = ptep_get_and_clear(nullptr, addr, pte);
		WARN_ON(!pte_none(ptent) && !pte_present(ptent));
	} while (pte++, addr += PAGE_SIZE, addr != end);
}

KAPI void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;
	pgd_t *pgd = pgd_offset_k(addr);

	BUG_ON(addr >= end);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = pmd_offset(pgd, addr);
		if (pmd_none(*pmd))
			continue;
		if (unlikely(pmd_bad(*pmd))) {
			printk(KERN_ERR "%s:%d: bad pmd %08lx.\n", __FILE__, __LINE__, pmd_val(*pmd));
			pmd_clear(pmd);
			continue;
		}
		vunmap_pte_range(pmd, addr, next);
	} while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
	flush_tlb_all();
}

KAPI void unmap_vm_area(struct vm_struct *area) { unmap_kernel_range((unsigned long)area->addr, area->size); }

static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot, struct page ***pages)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;
	do {
		struct page *page = **pages;
		WARN_ON(!pte_none(*pte));
		if (!page)
			return -ENOMEM;
		set_pte(pte, mk_pte(page, prot));
		(*pages)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	return 0;
}

KAPI int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages)
{
	unsigned long addr = (unsigned long)area->addr;
	unsigned long end = addr + area->size - PAGE_SIZE; // the guard page stays unmapped
	pgd_t *pgd = pgd_offset_k(addr);
	int err = 0;

	BUG_ON(addr >= end);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		err = vmap_pte_range(pmd_offset(pgd, addr), addr, next, prot, pages);
		if (err)
			break;
		addr = next;
	} while (pgd++, addr != end);
	return err;
}

// ---- Placement -----------------------------------------------------------------

static void init_area(struct vm_struct *area, unsigned long addr, unsigned long size, unsigned long flags)
{
	area->flags = flags;
	area->addr = (void *)addr;
	area->size = size;
	area->pages = nullptr;
	area->nr_pages = 0;
	area->phys_addr = 0;
}

KAPI struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long flags, unsigned long start,
					  unsigned long end, int node, gfp_t gfp_mask)
{
	struct vm_struct **p, *tmp, *area;
	unsigned long align = 1, addr;

	BUG_ON(in_interrupt());
	if (flags & VM_IOREMAP) {
		int bit = fls(size);
		if (bit > IOREMAP_MAX_ORDER)
			bit = IOREMAP_MAX_ORDER;
		else if (bit < PAGE_SHIFT)
			bit = PAGE_SHIFT;
		align = 1UL << bit;
	}
	addr = ALIGN(start, align);
	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return nullptr;

	area = (struct vm_struct *)__kmalloc(sizeof(*area), gfp_mask & GFP_LEVEL_MASK);
	if (unlikely(!area))
		return nullptr;

	size += PAGE_SIZE; // the guard page
	write_lock(&vmlist_lock);
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		unsigned long tstart = (unsigned long)tmp->addr;
		if (tstart < addr) {
			if (tstart + tmp->size >= addr)
				addr = ALIGN(tstart + tmp->size, align);
			continue;
		}
		if (addr + size < addr)
			goto out;
		if (addr + size <= tstart)
			goto found;
		addr = ALIGN(tstart + tmp->size, align);
		if (addr + size < addr || addr + size > end)
			goto out;
	}
	if (addr + size < addr || addr + size > end)
		goto out;
found:
	init_area(area, addr, size, flags);
	area->next = *p;
	*p = area;
	write_unlock(&vmlist_lock);
	return area;

out:
	write_unlock(&vmlist_lock);
	kfree(area);
	if (printk_ratelimit())
		printk(KERN_WARNING "allocation failed: out of vmalloc space - use vmalloc=<size> to increase size.\n");
	return nullptr;
}

KAPI struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				     unsigned long end)
{
	return __get_vm_area_node(size, flags, start, end, -1, GFP_KERNEL);
}

KAPI struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area(size, flags, VMALLOC_START, VMALLOC_END);
}

KAPI struct vm_struct *get_vm_area_node(unsigned long size, unsigned long flags, int node, gfp_t gfp_mask)
{
	return __get_vm_area_node(size, flags, VMALLOC_START, VMALLOC_END, node, gfp_mask);
}

// Best fit: the gap that leaves least room, the area at its top, so long-lived
// areas pack together and leave the big gaps whole.
KAPI struct vm_struct *get_vm_area_best(unsigned long size, unsigned long flags)
{
	const unsigned long wstart = VMALLOC_START, wend = VMALLOC_END;
	struct vm_struct **p, **best_p = nullptr, *tmp, *area;
	unsigned long addr = wstart, best_addr = 0, best_delta = 0;

	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return nullptr;
	area = (struct vm_struct *)__kmalloc(sizeof(*area), GFP_KERNEL);
	if (!area)
		return nullptr;
	size += PAGE_SIZE;

	// Only a gap that holds the area is a candidate: a gap too small would
	// give a wrapped, huge delta, but with no fitting gap at all the
	// smallest of those would still win and overlap its neighbour.
	auto consider = [&](unsigned long gap_start, unsigned long gap_end, struct vm_struct **link) {
		if (gap_end < gap_start || gap_end - gap_start < size)
			return;
		unsigned long delta = gap_end - (gap_start + size);
		if (!best_p || delta < best_delta) {
			best_delta = delta;
			best_addr = gap_start;
			best_p = link;
		}
	};

	WriteGuard guard(&vmlist_lock);
	for (p = &vmlist; (tmp = *p) && (unsigned long)tmp->addr <= wend; p = &tmp->next) {
		if (addr + size < addr)
			break;
		if ((unsigned long)tmp->addr >= addr)
			consider(addr, (unsigned long)tmp->addr, p);
		addr = max(addr, (unsigned long)tmp->addr + tmp->size);
		if (addr > wend - size)
			break;
	}
	if (!tmp || (unsigned long)tmp->addr > wend)
		consider(addr, wend, p);

	if (best_p) {
		init_area(area, best_addr + best_delta, size, flags);
		WARN_ON((unsigned long)area->addr & ~PAGE_MASK);
		area->next = *best_p;
		*best_p = area;
	} else {
		kfree(area);
		area = nullptr;
	}
	return area;
}

KAPI struct vm_struct *__find_vm_area(void *addr)
{
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next)
		if (tmp->addr == addr)
			return tmp;
	return nullptr;
}

static struct vm_struct *__remove_vm_area(void *addr)
{
	struct vm_struct **p, *tmp;
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr == addr) {
			unmap_vm_area(tmp);
			*p = tmp->next;
			tmp->size -= PAGE_SIZE; // callers see the area without its guard
			return tmp;
		}
	}
	return nullptr;
}

KAPI struct vm_struct *remove_vm_area(void *addr)
{
	WriteGuard guard(&vmlist_lock);
	return __remove_vm_area(addr);
}

// ---- Release ----------------------------------------------------------------------

static void __vunmap(void *addr, int deallocate_pages)
{
	if (!addr)
		return;
	if ((PAGE_SIZE - 1) & (unsigned long)addr) {
		printk(KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
		WARN_ON(1);
		return;
	}
	struct vm_struct *area = remove_vm_area(addr);
	if (unlikely(!area)) {
		printk(KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		WARN_ON(1);
		return;
	}
	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			BUG_ON(!area->pages[i]);
			__free_page(area->pages[i]);
		}
		if (area->flags & VM_VPAGES)
			vfree(area->pages);
		else
			kfree(area->pages);
	}
	kfree(area);
}

KAPI void vfree(void *addr)
{
	BUG_ON(in_interrupt());
	__vunmap(addr, 1);
}

KAPI void vunmap(void *addr)
{
	BUG_ON(in_interrupt());
	__vunmap(addr, 0);
}

KAPI void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	if (count > num_physpages)
		return nullptr;
	struct vm_struct *area = get_vm_area((unsigned long)count << PAGE_SHIFT, flags);
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, &pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

// ---- Allocation ---------------------------------------------------------------------

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
	unsigned int nr_pages = (area->size - PAGE_SIZE) >> PAGE_SHIFT;
	unsigned long array_size = nr_pages * sizeof(struct page *);
	struct page **pages;

	area->nr_pages = nr_pages;
	if (array_size > PAGE_SIZE) {
		pages = (struct page **)__vmalloc_node(array_size, gfp_mask | __GFP_ZERO, PAGE_KERNEL, node);
		area->flags |= VM_VPAGES;
	} else {
		pages = (struct page **)__kmalloc(array_size, (gfp_mask & GFP_LEVEL_MASK) | __GFP_ZERO);
	}
	area->pages = pages;
	if (!area->pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}

	for (unsigned int i = 0; i < area->nr_pages; i++) {
		struct page *page = alloc_page(gfp_mask);
		if (unlikely(!page)) {
			area->nr_pages = i; // what vfree has to give back
			goto fail;
		}
		area->pages[i] = page;
	}
	if (map_vm_area(area, prot, &pages))
		goto fail;
	return area->addr;

fail:
	vfree(area->addr);
	return nullptr;
}

static void *vmalloc_placed(unsigned long size, gfp_t gfp_mask, pgprot_t prot, int node, bool best)
{
	size = PAGE_ALIGN(size);
	if (!size || (size >> PAGE_SHIFT) > num_physpages)
		return nullptr;
	struct vm_struct *area =
		best ? get_vm_area_best(size, VM_ALLOC) : get_vm_area_node(size, VM_ALLOC, node, gfp_mask);
	if (!area)
		return nullptr;
	return __vmalloc_area_node(area, gfp_mask, prot, node);
}

KAPI void *__vmalloc_node(unsigned long size, gfp_t gfp_mask, pgprot_t prot, int node)
{
	return vmalloc_placed(size, gfp_mask, prot, node, false);
}

KAPI void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return vmalloc_placed(size, gfp_mask, prot, -1, false);
}

KAPI void *____vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return vmalloc_placed(size, gfp_mask, prot, -1, true);
}

KAPI void *vmalloc(unsigned long size) { return __vmalloc(size, GFP_VMALLOC, PAGE_KERNEL); }
KAPI void *ub_vmalloc(unsigned long size) { return __vmalloc(size, GFP_VMALLOC | __GFP_UBC, PAGE_KERNEL); }
KAPI void *vmalloc_best(unsigned long size) { return ____vmalloc(size, GFP_VMALLOC, PAGE_KERNEL); }
KAPI void *ub_vmalloc_best(unsigned long size) { return ____vmalloc(size, GFP_VMALLOC | __GFP_UBC, PAGE_KERNEL); }
KAPI void *vmalloc_node(unsigned long size, int node) { return __vmalloc_node(size, GFP_VMALLOC, PAGE_KERNEL, node); }
KAPI void *ub_vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, GFP_VMALLOC | __GFP_UBC, PAGE_KERNEL, node);
}
KAPI void *vmalloc_exec(unsigned long size) { return __vmalloc(size, GFP_VMALLOC, PAGE_KERNEL_EXEC); }
KAPI void *vmalloc_32(unsigned long size) { return __vmalloc(size, GFP_KERNEL, PAGE_KERNEL); }

static void *mark_usermap(void *ret)
{
	if (ret) {
		WriteGuard guard(&vmlist_lock);
		__find_vm_area(ret)->flags |= VM_USERMAP;
	}
	return ret;
}

KAPI void *vmalloc_user(unsigned long size)
{
	return mark_usermap(__vmalloc(size, GFP_VMALLOC | __GFP_ZERO, PAGE_KERNEL));
}

KAPI void *vmalloc_32_user(unsigned long size)
{
	return mark_usermap(__vmalloc(size, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL));
}

// Hands a vmalloc_user buffer to a process: every page of the area from
// pgoff on goes into the user range. Only areas made for that purpose may
// be handed out, since the others were never zeroed.
KAPI int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	if ((unsigned long)addr & ~PAGE_MASK)
		return -EINVAL;

	read_lock(&vmlist_lock);
	struct vm_struct *area = __find_vm_area(addr);
	unsigned long area_flags = area ? area->flags : 0;
	unsigned long area_bytes = area ? area->size - PAGE_SIZE : 0; // without the guard
	read_unlock(&vmlist_lock);
	if (!(area_flags & VM_USERMAP))
		return -EINVAL;

	unsigned long usize = vma->vm_end - vma->vm_start;
	if (pgoff > area_bytes >> PAGE_SHIFT || usize > area_bytes - (pgoff << PAGE_SHIFT))
		return -EINVAL;

	// Inserting may allocate page tables, so it runs outside the list lock;
	// the caller owns the buffer and keeps it alive while it is mapped.
	char *kaddr = (char *)addr + (pgoff << PAGE_SHIFT);
	for (unsigned long uaddr = vma->vm_start; uaddr < vma->vm_end; uaddr += PAGE_SIZE, kaddr += PAGE_SIZE) {
		int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(kaddr));
		if (ret)
			return ret;
	}
	// The pages are the driver's: never swapped, never dumped.
	vma->vm_flags |= VM_RESERVED;
	return 0;
}

// ---- Areas with page tables built ahead -------------------------------------------

KAPI struct vm_struct *alloc_vm_area(unsigned long size)
{
	struct vm_struct *area = get_vm_area(size, VM_IOREMAP);
	if (!area)
		return nullptr;
	// Build every page table the area needs now, so that users that fill
	// entries from contexts that cannot allocate find them in place.
	unsigned long addr = (unsigned long)area->addr, end = addr + area->size;
	for (; addr < end; addr = pgd_addr_end(addr, end)) {
		if (!pte_alloc_kernel(pmd_offset(pgd_offset_k(addr), addr), addr)) {
			free_vm_area(area);
			return nullptr;
		}
	}
	vmalloc_sync_all();
	return area;
}

KAPI void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

// ---- Copies through the window ------------------------------------------------------

// One walk for both directions: the mapped part of each area (its guard page
// excluded) is copied; holes between areas read as zeros and take no writes.
static long vcopy(char *buf, char *addr, unsigned long count, bool write)
{
	char *buf_start = buf;
	// Stop at the top of the address space.
	if ((unsigned long)addr + count < count)
		count = -(unsigned long)addr;

	ReadGuard guard(&vmlist_lock);
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		char *vaddr = (char *)tmp->addr;
		if (addr >= vaddr + tmp->size - PAGE_SIZE)
			continue;
		while (addr < vaddr) {
			if (count == 0)
				goto finished;
			if (!write)
				*buf = '\0';
			buf++;
			addr++;
			count--;
		}
		unsigned long n = vaddr + tmp->size - PAGE_SIZE - addr;
		do {
			if (count == 0)
				goto finished;
			if (write)
				*addr = *buf;
			else
				*buf = *addr;
			buf++;
			addr++;
			count--;
		} while (--n > 0);
	}
finished:
	return buf - buf_start;
}

KAPI long vread(char *buf, char *addr, unsigned long count) { return vcopy(buf, addr, count, false); }
KAPI long vwrite(char *buf, char *addr, unsigned long count) { return vcopy(buf, addr, count, true); }

KAPI void vprintstat(void)
{
	const unsigned long wstart = VMALLOC_START, wend = VMALLOC_END;
	unsigned long used = 0, max_free = 0, prev_end = wstart;
	int entries = 0;

	{
		ReadGuard guard(&vmlist_lock);
		for (struct vm_struct *p = vmlist; p; p = p->next) {
			unsigned long a = (unsigned long)p->addr;
			if (a > prev_end && a - prev_end > max_free)
				max_free = a - prev_end;
			if (a + p->size > prev_end)
				prev_end = a + p->size;
			used += p->size;
			entries++;
		}
	}
	if (wend > prev_end && wend - prev_end > max_free)
		max_free = wend - prev_end;

	printk("VMALLOC Used: %luKB Total: %luKB Entries: %d\n"
	       "    Max_Free: %luKB Start: %lx End: %lx\n",
	       used / 1024, (wend - wstart) / 1024, entries, max_free / 1024, wstart, wend);
}
