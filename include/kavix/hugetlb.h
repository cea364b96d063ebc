// Huge pages: 4 MB pages (one page-directory entry each) kept in a pool of
// their own, the reservations of shared huge-page mappings, the huge-page
// side of faults, fork, unmapping and protection changes, and the
// hugetlbfs file system whose files are mapped with them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/gfp.h>
#include <asm/page.h>
#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;
struct page;
struct inode;
struct file;
struct address_space;
struct ctl_table;
struct vfsmount;

#define HPAGE_SHIFT 22
#define HPAGE_SIZE (1UL << HPAGE_SHIFT)
#define HPAGE_MASK (~(HPAGE_SIZE - 1))
#define HUGETLB_PAGE_ORDER (HPAGE_SHIFT - PAGE_SHIFT)
#define BLOCKS_PER_HUGEPAGE (HPAGE_SIZE / 512)
#define HUGETLBFS_MAGIC 0x958458f6

// The pool (mm/hugetlb.cpp), under hugetlb_lock.
KAPI spinlock_t hugetlb_lock;
KAPI unsigned long max_huge_pages;
KAPI unsigned long nr_huge_pages, free_huge_pages, resv_huge_pages, surplus_huge_pages;
KAPI unsigned long nr_overcommit_huge_pages;
KAPI int hugepages_treat_as_movable;
KAPI gfp_t htlb_alloc_mask;
KAPI const struct vm_operations_struct hugetlb_vm_ops;

KAPI int hugetlb_sysctl_handler(struct ctl_table *table, int write, struct file *file, void *buffer, size_t *length,
				loff_t *ppos);
KAPI int hugetlb_treat_movable_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				       size_t *length, loff_t *ppos);
KAPI int hugetlb_overcommit_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				    size_t *length, loff_t *ppos);
KAPI int hugetlb_report_meminfo(char *buf);
KAPI int hugetlb_report_node_meminfo(int nid, char *buf);
KAPI unsigned long hugetlb_total_pages(void);
// The persistent pool is resized to count; the size reached is returned.
KAPI unsigned long set_max_huge_pages(unsigned long count);

KAPI int hugetlb_reserve_pages(struct inode *inode, long from, long to);
KAPI void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed);

KAPI int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, int write_access);
KAPI int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);
KAPI void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
KAPI void __unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
KAPI void hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
				   pgprot_t newprot);
KAPI int follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			     struct vm_area_struct **vmas, unsigned long *position, int *length, int i, int write);

// The page-table side (arch/x86/mm/hugetlbpage.cpp): with two-level paging
// the directory entry is the huge page's entry.
KAPI pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr);
KAPI pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
KAPI int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep);
KAPI struct page *follow_huge_addr(struct mm_struct *mm, unsigned long address, int write);
KAPI int pmd_huge(pmd_t pmd);
KAPI struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int write);
KAPI unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags);
static inline pte_t pte_mkhuge(pte_t pte) { return __pte(pte.pte_low | _PAGE_PSE); }

// hugetlbfs (fs/hugetlbfs/inode.cpp): the per-mount block quota.
KAPI int hugetlb_get_quota(struct address_space *mapping, long delta);
KAPI void hugetlb_put_quota(struct address_space *mapping, long delta);
KAPI struct file *hugetlb_file_setup(const char *name, size_t size);
KAPI int can_do_hugetlb_shm(void);
KAPI const struct file_operations hugetlbfs_file_operations;
KAPI struct vfsmount *hugetlbfs_vfsmount;
KAPI int sysctl_hugetlb_shm_group;
KAPI void exit_hugetlbfs_fs(void);

