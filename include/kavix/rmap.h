// Reverse mapping: from a page to the page-table entries that map it. An
// anonymous page points at an anon_vma listing every area that may map it;
// a file page is found through its file's priority tree of areas.
#pragma once

#include <kavix/mm.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/prio_tree.h>

// Freed after an RCU grace period (the cache is SLAB_DESTROY_BY_RCU) and
// initialised only by the cache constructor, so a stale pointer from a page
// still reaches a valid lock.
struct anon_vma {
	spinlock_t lock; // guards head
	struct list_head head; // areas, through vm_area_struct::anon_vma_node
};

// try_to_unmap results.
#define SWAP_SUCCESS 0
#define SWAP_AGAIN 1
#define SWAP_FAIL 2

KAPI [[nodiscard]] int anon_vma_prepare(struct vm_area_struct *vma);
KAPI void anon_vma_link(struct vm_area_struct *vma);
KAPI void __anon_vma_link(struct vm_area_struct *vma);
KAPI void anon_vma_unlink(struct vm_area_struct *vma);
KAPI void __anon_vma_merge(struct vm_area_struct *vma, struct vm_area_struct *next);
KAPI struct anon_vma *page_lock_anon_vma(struct page *page);
KAPI void page_unlock_anon_vma(struct anon_vma *anon_vma);

KAPI void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
KAPI void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
KAPI void page_add_file_rmap(struct page *page);
KAPI void page_remove_rmap(struct page *page, struct vm_area_struct *vma);
KAPI unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
KAPI pte_t *page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp);
KAPI int page_referenced(struct page *page, int is_locked);
KAPI int try_to_unmap(struct page *page, int migration);
KAPI int page_mkclean(struct page *page);

// The file trees of areas.
KAPI void vma_prio_tree_insert(struct vm_area_struct *vma, struct prio_tree_root *root);
KAPI void vma_prio_tree_remove(struct vm_area_struct *vma, struct prio_tree_root *root);
KAPI void vma_prio_tree_add(struct vm_area_struct *vma, struct vm_area_struct *old);
KAPI struct vm_area_struct *vma_prio_tree_next(struct vm_area_struct *vma, struct prio_tree_iter *iter);
// Every area of the tree mapping a page offset in [begin, end]; the caller
// holds the mapping's i_mmap_lock.
#define vma_prio_tree_foreach(vma, iter, root, begin, end)                 \
	for (prio_tree_iter_init(iter, root, begin, end), vma = nullptr; \
	     (vma = vma_prio_tree_next(vma, iter)) != nullptr;)
