// Page records and the page allocator as the rest of the kernel sees them:
// the flag bits, frame <-> record <-> address conversions, use counts,
// compound pages and the memory totals.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/bitops.h>
#include <kavix/gfp.h>
#include <kavix/mm_types.h>
#include <kavix/mmzone.h>
#include <asm/page.h>
#include <asm/highmem.h>
#include <kavix/uaccess.h>

#define PG_locked 0
#define PG_error 1
#define PG_referenced 2
#define PG_uptodate 3
#define PG_dirty 4
#define PG_lru 5
#define PG_active 6
#define PG_slab 7
#define PG_checked 8
#define PG_arch_1 9
#define PG_reserved 10
#define PG_private 11
#define PG_writeback 12
#define PG_compound 14
#define PG_swapcache 15
#define PG_mappedtodisk 16
#define PG_reclaim 17
#define PG_buddy 19
#define PG_uncached 21 // cleared when handed out
#define PG_readahead PG_reclaim
#define PG_head_tail_mask ((1UL << PG_compound) | (1UL << PG_reclaim))

#define __PAGEFLAG(Name, bit)                                                                    \
	static inline int Page##Name(const struct page *page) { return test_bit(bit, &page->flags); } \
	static inline void SetPage##Name(struct page *page) { set_bit(bit, &page->flags); }         \
	static inline void ClearPage##Name(struct page *page) { clear_bit(bit, &page->flags); }     \
	static inline void __SetPage##Name(struct page *page) { __set_bit(bit, &page->flags); }     \
	static inline void __ClearPage##Name(struct page *page) { __clear_bit(bit, &page->flags); } \
	static inline int TestClearPage##Name(struct page *page) { return test_and_clear_bit(bit, &page->flags); } \
	static inline int TestSetPage##Name(struct page *page) { return test_and_set_bit(bit, &page->flags); }

__PAGEFLAG(Locked, PG_locked)
__PAGEFLAG(Error, PG_error)
__PAGEFLAG(Referenced, PG_referenced)
__PAGEFLAG(Uptodate, PG_uptodate)
__PAGEFLAG(Dirty, PG_dirty)
__PAGEFLAG(LRU, PG_lru)
__PAGEFLAG(Active, PG_active)
__PAGEFLAG(Slab, PG_slab)
__PAGEFLAG(Checked, PG_checked)
__PAGEFLAG(Reserved, PG_reserved)
__PAGEFLAG(Private, PG_private)
__PAGEFLAG(Writeback, PG_writeback)
__PAGEFLAG(Compound, PG_compound)
__PAGEFLAG(SwapCache, PG_swapcache)
__PAGEFLAG(MappedToDisk, PG_mappedtodisk)
__PAGEFLAG(Reclaim, PG_reclaim)
__PAGEFLAG(Buddy, PG_buddy)
#undef __PAGEFLAG

// The readahead mark shares the reclaim bit: a page under readahead I/O is
// never being reclaimed.
static inline int PageReadahead(const struct page *page) { return PageReclaim(page); }
static inline void SetPageReadahead(struct page *page) { SetPageReclaim(page); }
static inline void ClearPageReadahead(struct page *page) { ClearPageReclaim(page); }

// A tail of a compound page carries both the compound and the reclaim bit.
static inline int PageTail(const struct page *page)
{
	return (page->flags & PG_head_tail_mask) == PG_head_tail_mask;
}
static inline int PageHead(const struct page *page)
{
	return (page->flags & PG_head_tail_mask) == (1UL << PG_compound);
}
static inline void __SetPageTail(struct page *page) { page->flags |= PG_head_tail_mask; }
static inline void __ClearPageTail(struct page *page) { page->flags &= ~PG_head_tail_mask; }
static inline struct page *compound_head(struct page *page)
{
	return PageTail(page) ? (struct page *)page->private_ : page;
}

typedef void compound_page_dtor(struct page *);
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
	page[1].lru.next = (struct list_head *)dtor;
}
static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
	return (compound_page_dtor *)page[1].lru.next;
}
static inline int compound_order(struct page *page)
{
	return PageHead(page) ? (int)(unsigned long)page[1].lru.prev : 0;
}
static inline void set_compound_order(struct page *page, unsigned long order)
{
	page[1].lru.prev = (struct list_head *)order;
}

#define PAGE_MAPPING_ANON 1
// The swap cache's address space (mm/swap_state.cpp).
KAPI struct address_space swapper_space;
// The file mapping of a page: the swap cache for a page on its way to or
// from swap, none for other anonymous pages.
static inline struct address_space *page_mapping(struct page *page)
{
	if (unlikely(PageSwapCache(page)))
		return &swapper_space;
	return (unsigned long)page->mapping & PAGE_MAPPING_ANON ? nullptr : page->mapping;
}
// Its index in that mapping: the swap entry for a swap-cache page.
static inline unsigned long page_index(struct page *page)
{
	return unlikely(PageSwapCache(page)) ? page->private_ : page->index;
}
static inline int PageAnon(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}

// Use counts.
static inline int page_count(struct page *page) { return atomic_read(&compound_head(page)->_count); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline void get_page(struct page *page) { atomic_inc(&compound_head(page)->_count); }
static inline int put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }
static inline void reset_page_mapcount(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline int page_mapcount(struct page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline int page_mapped(struct page *page) { return atomic_read(&page->_mapcount) >= 0; }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }
KAPI void put_page(struct page *page);
KAPI void split_page(struct page *page, unsigned int order);
// A slab's block, taken and given back with the zone's slab counter item
// moved by its pages as part of the allocator's own counting. Never charged
// to a beancounter (the objects are). The free drops the slab's use; should
// another use remain, the pages stay with it but leave the counter.
KAPI struct page *alloc_slab_block(gfp_t gfp_mask, unsigned int order, enum zone_stat_item item);
KAPI void free_slab_block(struct page *page, unsigned int order, enum zone_stat_item item);
KAPI void free_compound_page(struct page *page);

// Frames, records and addresses. mem_map + pfn is always the frame's record.
KAPI struct page *mem_map;
KAPI unsigned long max_mapnr;
KAPI unsigned long num_physpages;
KAPI void *high_memory;
KAPI unsigned long totalram_pages;
KAPI unsigned long highstart_pfn, highend_pfn;
KAPI unsigned long nr_swap_pages, total_swap_pages;

static inline unsigned long page_to_pfn(const struct page *page) { return (unsigned long)(page - mem_map); }
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline int pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
#define virt_to_page(kaddr) pfn_to_page(__pa(kaddr) >> PAGE_SHIFT)
#define virt_addr_valid(kaddr) pfn_valid(__pa(kaddr) >> PAGE_SHIFT)
#define page_to_phys(page) ((u64)page_to_pfn(page) << PAGE_SHIFT)

static inline int page_zonenum(const struct page *page) { return (int)(page->flags >> ZONES_PGSHIFT); }
static inline struct zone *page_zone(const struct page *page)
{
	return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline int page_to_nid(const struct page *) { return 0; }
static inline void set_page_links(struct page *page, int zone)
{
	page->flags = (page->flags & ~(3UL << ZONES_PGSHIFT)) | ((unsigned long)zone << ZONES_PGSHIFT);
}
static inline int PageHighMem(const struct page *page) { return is_highmem_idx(page_zonenum(page)); }

// Kernel address of a page: linear for low memory, the kmap address (or
// null) for high memory.
KAPI void *page_address(struct page *page);
KAPI void set_page_address(struct page *page, void *virt);
#define lowmem_page_address(page) __va(page_to_pfn(page) << PAGE_SHIFT)

// Page blocks of 1024 frames and their migrate type.
KAPI unsigned long get_pageblock_flags_group(struct page *page, int start_bitidx, int end_bitidx);
KAPI void set_pageblock_flags_group(struct page *page, unsigned long flags, int start_bitidx, int end_bitidx);
KAPI void set_pageblock_migratetype(struct page *page, int migratetype);
static inline int get_pageblock_migratetype(struct page *page)
{
	return (int)get_pageblock_flags_group(page, PB_migrate, PB_migrate_end);
}
KAPI int set_migratetype_isolate(struct page *page);
KAPI void unset_migratetype_isolate(struct page *page);

// Boot-time zone set-up.
KAPI void free_area_init_nodes(unsigned long *max_zone_pfn);
KAPI void free_area_init(unsigned long *zones_size);
KAPI void add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn);
KAPI void shrink_active_range(unsigned int nid, unsigned long old_end_pfn, unsigned long new_end_pfn);
KAPI void remove_all_active_ranges(void);
KAPI void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
KAPI void set_dma_reserve(unsigned long new_dma_reserve);
KAPI void __free_pages_bootmem(struct page *page, unsigned int order);
KAPI unsigned long find_min_pfn_with_active_regions(void);
KAPI unsigned long find_max_pfn_with_active_regions(void);
KAPI int early_pfn_to_nid(unsigned long pfn);
KAPI void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
				  int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
				  unsigned long limit);
#define HASH_EARLY 0x00000001

// Boot-only memory given to the page allocator once its contents are done
// with (the init sections, the initial RAM disk, the SMP lock records).
KAPI void free_init_pages(const char *what, unsigned long begin, unsigned long end);
KAPI void free_initrd_mem(unsigned long start, unsigned long end);
// A page of memory added at run time goes to the allocator.
KAPI void online_page(struct page *page);

// What the allocator asks of reclaim, the out-of-memory killer, cpusets and
// the block layer.
struct zonelist;
KAPI void wakeup_kswapd(struct zone *zone, int order);
KAPI unsigned long try_to_free_pages(struct zone **zones, int order, gfp_t gfp_mask);
KAPI void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order);
KAPI void oom_backoff(void);
KAPI int try_set_zone_oom(struct zonelist *zonelist);
KAPI void clear_zonelist_oom(struct zonelist *zonelist);
KAPI void cpuset_init_current_mems_allowed(void);
KAPI long nr_blockdev_pages(void);

// Reports.
KAPI void show_mem(void);
KAPI int alloc_fail_warn;
// Failed allocations so far in one of the allocator's latency categories.
KAPI u32 page_alloc_fail_count(int category);

struct sysinfo;
KAPI void si_meminfo(struct sysinfo *val);

// ---- Memory areas and user address spaces ------------------------------------------

#define VM_READ 0x00000001
#define VM_WRITE 0x00000002
#define VM_EXEC 0x00000004
#define VM_SHARED 0x00000008
#define VM_MAYREAD 0x00000010
#define VM_MAYWRITE 0x00000020
#define VM_MAYEXEC 0x00000040
#define VM_MAYSHARE 0x00000080
#define VM_GROWSDOWN 0x00000100
#define VM_GROWSUP 0x00000200
#define VM_PFNMAP 0x00000400
#define VM_DENYWRITE 0x00000800
#define VM_EXECUTABLE 0x00001000
#define VM_LOCKED 0x00002000
#define VM_IO 0x00004000
#define VM_SEQ_READ 0x00008000
#define VM_RAND_READ 0x00010000
#define VM_DONTCOPY 0x00020000
#define VM_DONTEXPAND 0x00040000
#define VM_RESERVED 0x00080000
#define VM_ACCOUNT 0x00100000
#define VM_HUGETLB 0x00400000
#define VM_NONLINEAR 0x00800000
#define VM_INSERTPAGE 0x02000000
#define VM_ALWAYSDUMP 0x04000000
#define VM_CAN_NONLINEAR 0x08000000
#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
#define VM_STACK_FLAGS (VM_GROWSDOWN | VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT)

// Fault results and request flags.
#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_WRITE 0x0008
#define VM_FAULT_NOPAGE 0x0100
#define VM_FAULT_LOCKED 0x0200
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS)
#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_NONLINEAR 0x02
#define NOPAGE_SIGBUS ((struct page *)nullptr)
#define NOPAGE_OOM ((struct page *)-1)
#define NOPFN_SIGBUS ((unsigned long)-1)
#define NOPFN_OOM ((unsigned long)-2)
#define NOPFN_REFAULT ((unsigned long)-3)

// follow_page flags.
#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
#define FOLL_ANON 0x08

#define TASK_SIZE PAGE_OFFSET
#define FIRST_USER_ADDRESS 0
#define TASK_UNMAPPED_BASE (TASK_SIZE / 3)
#define STACK_TOP TASK_SIZE

KAPI pgprot_t protection_map[16];
KAPI pgprot_t vm_get_page_prot(unsigned long vm_flags);
KAPI int sysctl_overcommit_memory;
KAPI int sysctl_overcommit_ratio;
KAPI int sysctl_max_map_count;
KAPI atomic_t vm_committed_space;
KAPI int sysctl_legacy_va_layout;
KAPI int randomize_va_space;

static inline int is_vm_hugetlb_page(struct vm_area_struct *vma) { return (vma->vm_flags & VM_HUGETLB) != 0; }
static inline unsigned long vma_pages(const struct vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT; }
// A private mapping that may be written: writes copy.
static inline int is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The memory-area cache (objects charged to the allocating beancounter).
KAPI struct kmem_cache *vm_area_cachep;
KAPI void mmap_init(void);

// Area lookup, linking, merging and splitting.
KAPI struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
KAPI struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
KAPI struct vm_area_struct *find_vma_prepare(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev,
					     struct rb_node ***rb_link, struct rb_node **rb_parent);
KAPI void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
			struct rb_node *rb_parent);
KAPI void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		   struct rb_node **rb_link, struct rb_node *rb_parent);
KAPI [[nodiscard]] int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
KAPI void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
KAPI struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				      unsigned long end, unsigned long vm_flags, struct anon_vma *anon,
				      struct file *file, unsigned long pgoff, void *policy);
KAPI void vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		     struct vm_area_struct *insert);
KAPI [[nodiscard]] int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
KAPI struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				     unsigned long pgoff);
KAPI struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
KAPI void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages);
KAPI int vma_wants_writenotify(struct vm_area_struct *vma);
KAPI int may_expand_vm(struct mm_struct *mm, unsigned long npages);
KAPI void unlink_file_vma(struct vm_area_struct *vma);
KAPI struct vm_area_struct *remove_vma(struct vm_area_struct *vma);

// mmap, munmap, teardown and the overcommit policy.
KAPI unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
				 unsigned long flags, unsigned long pgoff);
KAPI unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long flags,
			       unsigned long vm_flags, unsigned long pgoff, int accountable);
KAPI int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
KAPI void exit_mmap(struct mm_struct *mm);
KAPI int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
KAPI void vm_acct_memory(long pages);
static inline void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }
KAPI int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);

// Free-range search, heap, stack growth and special mappings.
KAPI unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags);
KAPI unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					  unsigned long pgoff, unsigned long flags);
KAPI unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
						  unsigned long pgoff, unsigned long flags);
KAPI void arch_unmap_area(struct mm_struct *mm, unsigned long addr);
KAPI void arch_unmap_area_topdown(struct mm_struct *mm, unsigned long addr);
KAPI void arch_pick_mmap_layout(struct mm_struct *mm);
KAPI unsigned long do_brk(unsigned long addr, unsigned long len);
KAPI unsigned long __do_brk(unsigned long addr, unsigned long len, int soft);
KAPI int expand_stack(struct vm_area_struct *vma, unsigned long address);
KAPI int expand_stack_downwards(struct vm_area_struct *vma, unsigned long address);
KAPI struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
KAPI int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
				 unsigned long flags, struct page **pages);
KAPI const struct vm_operations_struct special_mapping_vmops;

// Protection and locking.
KAPI int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
			unsigned long end, unsigned long newflags);
KAPI void change_protection(struct vm_area_struct *vma, unsigned long addr, unsigned long end, pgprot_t newprot,
			    int dirty_accountable);
KAPI int can_do_mlock(void);
struct user_struct;
// 1 when the user may lock size more bytes of shared memory (now counted,
// with a reference on the user), else 0.
KAPI int user_shm_lock(size_t size, struct user_struct *user);
KAPI void user_shm_unlock(size_t size, struct user_struct *user);
KAPI int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end, unsigned int newflags);

// Remapping.
KAPI unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			     unsigned long new_addr);
KAPI unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
				    struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len);

// Faults and pinning.
KAPI int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, int write_access);
KAPI int get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, int len, int write,
			int force, struct page **pages, struct vm_area_struct **vmas);
KAPI struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags);
KAPI int make_pages_present(unsigned long addr, unsigned long end);
KAPI int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);

// Page tables and range operations.
struct mmu_gather;
struct zap_details {
	struct vm_area_struct *nonlinear_vma; // the nonlinear area being unmapped
	struct address_space *check_mapping;  // only pages of this mapping
	unsigned long first_index, last_index; // file page offsets of the range
	spinlock_t *i_mmap_lock;               // released at a due reschedule
	unsigned long truncate_count;
};
KAPI int __pte_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
KAPI int __pte_alloc_kernel(pmd_t *pmd, unsigned long address);
KAPI int __pud_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address);
KAPI int __pmd_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address);
KAPI void pgd_clear_bad(pgd_t *pgd);
KAPI void pud_clear_bad(pgd_t *pud);
KAPI void pmd_clear_bad(pmd_t *pmd);
KAPI void print_bad_pte(struct vm_area_struct *vma, pte_t pte, unsigned long vaddr);
KAPI struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
KAPI pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
KAPI void free_pgd_range(struct mmu_gather **tlb, unsigned long addr, unsigned long end, unsigned long floor,
			 unsigned long ceiling);
KAPI void free_pgtables(struct mmu_gather **tlb, struct vm_area_struct *vma, unsigned long floor,
			unsigned long ceiling);
KAPI int copy_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *dst_vma,
			 struct vm_area_struct *vma);
KAPI int __copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *vma, unsigned long addr,
			   size_t size);
KAPI unsigned long unmap_vmas(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long start_addr,
			      unsigned long end_addr, unsigned long *nr_accounted, struct zap_details *details);
// Unmaps and frees the tables of vma, already detached, which is one whole
// area inside one page table and not a huge-page one; floor and ceiling as
// for free_pgtables.
KAPI void unmap_lone_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long floor,
			 unsigned long ceiling);
KAPI unsigned long zap_page_range(struct vm_area_struct *vma, unsigned long address, unsigned long size,
				  struct zap_details *details);
// Removes the user mappings of the file's bytes [holebegin, holebegin +
// holelen) (0: to the end) from every area mapping them; private copies
// go too with even_cows.
KAPI void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
			      int even_cows);
KAPI int vmtruncate(struct inode *inode, loff_t offset);
KAPI int vmtruncate_range(struct inode *inode, loff_t offset, loff_t end);
KAPI int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
KAPI int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
KAPI int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
			 pgprot_t prot);
typedef int (*pte_fn_t)(pte_t *pte, struct page *pmd_page, unsigned long addr, void *data);
KAPI int apply_to_page_range(struct mm_struct *mm, unsigned long address, unsigned long size, pte_fn_t fn,
			     void *data);
KAPI struct page *vmalloc_to_page(void *addr);
KAPI unsigned long vmalloc_to_pfn(void *addr);
KAPI int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

// The gate area: the vDSO page at its fixed compatibility address.
KAPI struct vm_area_struct *get_gate_vma(struct task_struct *tsk);
KAPI int in_gate_area(struct task_struct *task, unsigned long addr);
KAPI int in_gate_area_no_task(unsigned long addr);
KAPI const char *arch_vma_name(struct vm_area_struct *vma);

// Every process page directory (linked through their page records), so that
// kernel entries can reach all of them.
KAPI spinlock_t pgd_lock;
KAPI struct list_head pgd_list;
KAPI void force_sig_info_fault(int si_signo, int si_code, unsigned long address, struct task_struct *tsk);
struct pt_regs;
KAPI int __is_prefetch(struct pt_regs *regs, unsigned long addr);

// User page tables may live in high memory: they are mapped through this
// CPU's atomic slots while in use (the second slot for a second table). A
// table in low memory needs no slot, only page faults off as under one,
// and that case, nearly every one, is inline: the slot's address alone is
// at or above FIXADDR_START.
static inline pte_t *pte_map_table(struct page *table, int type)
{
	if (PageHighMem(table))
		return (pte_t *)kmap_atomic(table, type);
	pagefault_disable();
	return (pte_t *)lowmem_page_address(table);
}
static inline void pte_unmap_table(pte_t *pte, int type)
{
	if ((unsigned long)pte >= FIXADDR_START)
		kunmap_atomic(pte, type);
	else
		pagefault_enable();
}
#define pte_offset_map(pmd, addr) (pte_map_table(pmd_page(*(pmd)), KM_PTE0) + pte_index(addr))
#define pte_offset_map_nested(pmd, addr) (pte_map_table(pmd_page(*(pmd)), KM_PTE1) + pte_index(addr))
#define pte_unmap(pte) pte_unmap_table((pte), KM_PTE0)
#define pte_unmap_nested(pte) pte_unmap_table((pte), KM_PTE1)

// The page-table page's own lock lives in its page record.
static inline spinlock_t *pte_lockptr_page(struct page *table) { return (spinlock_t *)&table->private_; }
static inline spinlock_t *pte_lockptr(struct mm_struct *, pmd_t *pmd) { return pte_lockptr_page(pmd_page(*pmd)); }
static inline int pte_alloc_needed(pmd_t *pmd) { return !pmd_present(*pmd); }
// The page-table lock is found through the table and handed back through
// *ptlp: the lock analysis cannot follow it, so these take and drop it out of
// its sight.
static inline void pte_lock(spinlock_t *ptl) __no_lock_analysis { spin_lock(ptl); }
static inline void pte_unlock(spinlock_t *ptl) __no_lock_analysis { spin_unlock(ptl); }
#define pte_offset_map_lock(mm, pmd, address, ptlp)            \
	({                                                      \
		spinlock_t *__ptl = pte_lockptr(mm, pmd);       \
		pte_t *__pte = pte_offset_map(pmd, address);    \
		*(ptlp) = __ptl;                                \
		pte_lock(__ptl);                                \
		__pte;                                          \
	})
#define pte_unmap_unlock(pte, ptl)      \
	do {                            \
		pte_unlock(ptl);        \
		pte_unmap(pte);         \
	} while (0)
#define pte_alloc_map(mm, pmd, address) \
	((pte_alloc_needed(pmd) && __pte_alloc(mm, pmd, address)) ? nullptr : pte_offset_map(pmd, address))
#define pte_alloc_map_lock(mm, pmd, address, ptlp) \
	((pte_alloc_needed(pmd) && __pte_alloc(mm, pmd, address)) ? nullptr : pte_offset_map_lock(mm, pmd, address, ptlp))
static inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long address) { return mm->pgd + pgd_index(address); }
