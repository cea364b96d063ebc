// Kernel virtual areas: the window between the direct mapping and the
// persistent-kmap area, handed out in areas (each with a trailing guard page
// that is never mapped), and virtually contiguous memory built from single pages.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <asm/pgtable.h>

struct page;

#define VM_IOREMAP 0x00000001 // device memory (ioremap)
#define VM_ALLOC 0x00000002   // allocated by vmalloc
#define VM_MAP 0x00000004     // vmap of caller's pages
#define VM_USERMAP 0x00000008 // may be mapped into user space
#define VM_VPAGES 0x00000010  // the page array itself came from vmalloc

// ioremap areas are aligned to their size, between one page and this.
#define IOREMAP_MAX_ORDER (7 + PAGE_SHIFT)

struct vm_struct {
	struct vm_struct *next; // on vmlist, sorted by address
	void *addr;
	unsigned long size; // bytes, the guard page included
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	unsigned long phys_addr;
};

KAPI rwlock_t vmlist_lock; // never taken from interrupt context
KAPI struct vm_struct *vmlist;

KAPI void *vmalloc(unsigned long size);
KAPI void *ub_vmalloc(unsigned long size);
KAPI void *vmalloc_best(unsigned long size);
KAPI void *ub_vmalloc_best(unsigned long size);
KAPI void *vmalloc_node(unsigned long size, int node);
KAPI void *ub_vmalloc_node(unsigned long size, int node);
KAPI void *vmalloc_user(unsigned long size);
KAPI void *vmalloc_exec(unsigned long size);
KAPI void *vmalloc_32(unsigned long size);
KAPI void *vmalloc_32_user(unsigned long size);
KAPI void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
KAPI void *____vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
KAPI void *__vmalloc_node(unsigned long size, gfp_t gfp_mask, pgprot_t prot, int node);
KAPI void vfree(void *addr);

KAPI void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
KAPI void vunmap(void *addr);

KAPI struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
KAPI struct vm_struct *get_vm_area_best(unsigned long size, unsigned long flags);
KAPI struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				     unsigned long end);
KAPI struct vm_struct *get_vm_area_node(unsigned long size, unsigned long flags, int node, gfp_t gfp_mask);
KAPI struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long flags, unsigned long start,
					  unsigned long end, int node, gfp_t gfp_mask);
KAPI struct vm_struct *remove_vm_area(void *addr);
KAPI struct vm_struct *__find_vm_area(void *addr); // vmlist_lock held
KAPI int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages);
KAPI void unmap_vm_area(struct vm_struct *area);
KAPI void unmap_kernel_range(unsigned long addr, unsigned long size);

KAPI struct vm_struct *alloc_vm_area(unsigned long size);
KAPI void free_vm_area(struct vm_struct *area);

KAPI long vread(char *buf, char *addr, unsigned long count);
KAPI long vwrite(char *buf, char *addr, unsigned long count);
KAPI void vprintstat(void);
