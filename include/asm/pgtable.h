// Two-level i386 page tables: entry types and bits, protections, the kernel's
// virtual layout above PAGE_OFFSET, walking helpers and TLB flushes. The
// middle levels are folded into the directory entry.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/page.h>

struct mm_struct;
struct page;

typedef struct { unsigned long pte_low; } pte_t;
typedef struct { unsigned long pgd; } pgd_t;
typedef struct { unsigned long pmd; } pmd_t; // folded: the directory entry
typedef struct { unsigned long pgprot; } pgprot_t;

#define pte_val(x) ((x).pte_low)
#define pgd_val(x) ((x).pgd)
#define pmd_val(x) ((x).pmd)
#define pgprot_val(x) ((x).pgprot)
#define __pte(x) (pte_t{ (x) })
#define __pgd(x) (pgd_t{ (x) })
#define __pmd(x) (pmd_t{ (x) })
#define __pgprot(x) (pgprot_t{ (x) })

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD (PAGE_OFFSET / PGDIR_SIZE)
#define KERNEL_PGD_PTRS (PTRS_PER_PGD - USER_PTRS_PER_PGD)
#define LARGE_PAGE_SIZE (1UL << PGDIR_SHIFT)
#define LARGE_PAGE_MASK (~(LARGE_PAGE_SIZE - 1))

#define _PAGE_PRESENT 0x001
#define _PAGE_RW 0x002
#define _PAGE_USER 0x004
#define _PAGE_PWT 0x008
#define _PAGE_PCD 0x010
#define _PAGE_ACCESSED 0x020
#define _PAGE_DIRTY 0x040
#define _PAGE_PSE 0x080 // large page, in a directory entry
#define _PAGE_GLOBAL 0x100
// In user page-table entries: bit 7 marks an inaccessible (protection-none)
// page that still counts as present to the memory manager; in a non-present
// entry bit 6 marks a file entry (the page's file offset) instead of a swap
// entry.
#define _PAGE_PROTNONE 0x080
#define _PAGE_FILE 0x040

#define _PAGE_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _PAGE_CHG_MASK (PAGE_MASK | _PAGE_ACCESSED | _PAGE_DIRTY)
static_assert(_PAGE_TABLE == 0x067);

#define __PAGE_KERNEL_BASE (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED)
// The global bit joins these once the processor is known to support it.
KAPI unsigned long __PAGE_KERNEL, __PAGE_KERNEL_EXEC;
#define __PAGE_KERNEL_NOCACHE (__PAGE_KERNEL | _PAGE_PCD)
#define __PAGE_KERNEL_LARGE (__PAGE_KERNEL | _PAGE_PSE)
#define __PAGE_KERNEL_LARGE_EXEC (__PAGE_KERNEL_EXEC | _PAGE_PSE)

#define PAGE_NONE __pgprot(_PAGE_ACCESSED)
#define PAGE_SHARED __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_COPY __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_READONLY __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
static_assert(_PAGE_PRESENT + _PAGE_USER + _PAGE_ACCESSED == 0x025);
#define PAGE_KERNEL __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_RO __pgprot(__PAGE_KERNEL & ~_PAGE_RW)
#define PAGE_KERNEL_EXEC __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_NOCACHE __pgprot(__PAGE_KERNEL_NOCACHE)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_LARGE_EXEC __pgprot(__PAGE_KERNEL_LARGE_EXEC)

// The master kernel directory and the zero page (both from the entry code).
KAPI pgd_t swapper_pg_dir[1024];
KAPI unsigned long empty_zero_page[1024];
#define ZERO_PAGE(vaddr) (virt_to_page(empty_zero_page))

// Layout above low memory: vmalloc area, 8 MB hole... pkmap, fixed slots.
KAPI unsigned long __FIXADDR_TOP;
#define VMALLOC_OFFSET (8UL * 1024 * 1024)
#define VMALLOC_START ((((unsigned long)high_memory + 2 * VMALLOC_OFFSET - 1) & ~(VMALLOC_OFFSET - 1)))
#define LAST_PKMAP 1024
#define LAST_PKMAP_MASK (LAST_PKMAP - 1)
#define PKMAP_BASE ((__FIXADDR_TOP - 0x5fe000UL) & PGDIR_MASK)
#define PKMAP_NR(virt) (((virt) - PKMAP_BASE) >> PAGE_SHIFT)
#define PKMAP_ADDR(nr) (PKMAP_BASE + ((nr) << PAGE_SHIFT))
#define VMALLOC_END (PKMAP_BASE - 2 * PAGE_SIZE)

// Bounds on the vmalloc reserve (the kernel space kept above low memory,
// "vmalloc=" plus "reservetop=") that keep this layout consistent whatever
// the amount of memory: the vmalloc area, which starts 8 to 16 MB above the
// end of low memory, must still begin below the kmap area under the given
// top of the fixed mappings, and at least 64 MB stay directly mapped for the
// kernel itself.
#define VMALLOC_RESERVE_MAX ((1UL << 30) - (64UL << 20))
static constexpr u64 vmalloc_reserve_min(u64 fixaddr_top)
{
	return (1ULL << 32) - ((fixaddr_top - 0x5fe000ULL) & (u64)PGDIR_MASK) + 2 * VMALLOC_OFFSET;
}
static constexpr bool vmalloc_reserve_fits(u64 reserve, u64 fixaddr_top)
{
	return reserve >= vmalloc_reserve_min(fixaddr_top) && reserve <= VMALLOC_RESERVE_MAX;
}
static_assert(vmalloc_reserve_min(0xfffff000) == 24 << 20 && vmalloc_reserve_fits(128 << 20, 0xfffff000));

// Entry accessors.
static inline int pte_none(pte_t pte) { return !pte.pte_low; }
static inline int pte_present(pte_t pte) { return (pte.pte_low & (_PAGE_PRESENT | _PAGE_PROTNONE)) != 0; }
static inline int pte_write(pte_t pte) { return (pte.pte_low & _PAGE_RW) != 0; }
static inline int pte_dirty(pte_t pte) { return (pte.pte_low & _PAGE_DIRTY) != 0; }
static inline int pte_young(pte_t pte) { return (pte.pte_low & _PAGE_ACCESSED) != 0; }
static inline unsigned long pte_pfn(pte_t pte) { return pte.pte_low >> PAGE_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot) { return __pte((pfn << PAGE_SHIFT) | pgprot_val(prot)); }
#define pte_page(pte) pfn_to_page(pte_pfn(pte))
#define mk_pte(page, prot) pfn_pte(page_to_pfn(page), (prot))
static inline pte_t pte_modify(pte_t pte, pgprot_t prot)
{
	return __pte((pte.pte_low & _PAGE_CHG_MASK) | (pgprot_val(prot) & ~_PAGE_CHG_MASK));
}
static inline int pte_same(pte_t a, pte_t b) { return a.pte_low == b.pte_low; }
static inline int pte_file(pte_t pte) { return (pte.pte_low & _PAGE_FILE) != 0; }
static inline pte_t pte_mkwrite(pte_t pte) { return __pte(pte.pte_low | _PAGE_RW); }
static inline pte_t pte_wrprotect(pte_t pte) { return __pte(pte.pte_low & ~_PAGE_RW); }
static inline pte_t pte_mkdirty(pte_t pte) { return __pte(pte.pte_low | _PAGE_DIRTY); }
static inline pte_t pte_mkclean(pte_t pte) { return __pte(pte.pte_low & ~_PAGE_DIRTY); }
static inline pte_t pte_mkyoung(pte_t pte) { return __pte(pte.pte_low | _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t pte) { return __pte(pte.pte_low & ~_PAGE_ACCESSED); }

// File entries (nonlinear mappings): a 29-bit page offset, its low 5 bits in
// entry bits 1-5 and the rest in bits 8-31.
#define PTE_FILE_MAX_BITS 29
static inline unsigned long pte_to_pgoff(pte_t pte)
{
	return ((pte.pte_low >> 1) & 0x1f) | ((pte.pte_low >> 8) << 5);
}
static inline pte_t pgoff_to_pte(unsigned long off)
{
	return __pte(((off & 0x1f) << 1) | ((off >> 5) << 8) | _PAGE_FILE);
}

// Swap entries: type in bits 1-5, offset in bits 8-31 of a non-present entry.
typedef struct { unsigned long val; } swp_entry_t;
#define __swp_type(x) (((x).val >> 1) & 0x1f)
#define __swp_offset(x) ((x).val >> 8)
#define __swp_entry(type, offset) (swp_entry_t{ ((type) << 1) | ((offset) << 8) })
#define __pte_to_swp_entry(pte) (swp_entry_t{ (pte).pte_low })
#define __swp_entry_to_pte(x) __pte((x).val)

static inline int pgd_none(pgd_t) { return 0; } // folded: never empty at this level
static inline int pmd_none(pmd_t pmd) { return !pmd.pmd; }
static inline int pmd_present(pmd_t pmd) { return (pmd.pmd & _PAGE_PRESENT) != 0; }
static inline int pmd_large(pmd_t pmd) { return (pmd.pmd & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT); }
static inline int pmd_bad(pmd_t pmd) { return (pmd.pmd & ~PAGE_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }
static inline unsigned long pmd_pfn(pmd_t pmd) { return pmd.pmd >> PAGE_SHIFT; }
#define pmd_page(pmd) pfn_to_page(pmd_pfn(pmd))
#define pmd_page_vaddr(pmd) ((unsigned long)__va(pmd_val(pmd) & PAGE_MASK))

#define pgd_index(addr) (((addr) >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1))
#define pte_index(addr) (((addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1))
#define pgd_offset_k(addr) (swapper_pg_dir + pgd_index(addr))
#define pgd_offset_pgd(pgd, addr) ((pgd) + pgd_index(addr))
static inline pmd_t *pmd_offset(pgd_t *pgd, unsigned long) { return (pmd_t *)pgd; }
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
	return (pte_t *)pmd_page_vaddr(*pmd) + pte_index(addr);
}
#define pgd_addr_end(addr, end) \
	({ unsigned long __b = ((addr) + PGDIR_SIZE) & PGDIR_MASK; (__b - 1 < (end) - 1) ? __b : (end); })

static inline void pmd_populate(struct mm_struct *, pmd_t *pmd, unsigned long pfn)
{
	pmd->pmd = (pfn << PAGE_SHIFT) | _PAGE_TABLE;
}

// Writes. Kernel entries are shared by every directory: see set_pmd_pte.
static inline void set_pte(pte_t *ptep, pte_t pte) { ptep->pte_low = pte.pte_low; }
static inline void set_pte_at(struct mm_struct *, unsigned long, pte_t *ptep, pte_t pte) { set_pte(ptep, pte); }
static inline void pte_clear(struct mm_struct *, unsigned long, pte_t *ptep) { ptep->pte_low = 0; }
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { pmdp->pmd = pmd.pmd; }
static inline void pmd_clear(pmd_t *pmdp) { pmdp->pmd = 0; }
static inline pte_t ptep_get_and_clear(struct mm_struct *, unsigned long, pte_t *ptep)
{
	return __pte(__atomic_exchange_n(&ptep->pte_low, 0UL, __ATOMIC_SEQ_CST));
}
// Tearing down a whole address space: no other user can set bits any more.
static inline pte_t ptep_get_and_clear_full(struct mm_struct *mm, unsigned long addr, pte_t *ptep, int full)
{
	if (full) {
		pte_t pte = *ptep;
		ptep->pte_low = 0;
		return pte;
	}
	return ptep_get_and_clear(mm, addr, ptep);
}
static inline void ptep_set_wrprotect(struct mm_struct *, unsigned long, pte_t *ptep)
{
	__atomic_and_fetch(&ptep->pte_low, ~(unsigned long)_PAGE_RW, __ATOMIC_SEQ_CST);
}
static inline int ptep_test_and_clear_young_raw(pte_t *ptep)
{
	return (__atomic_fetch_and(&ptep->pte_low, ~(unsigned long)_PAGE_ACCESSED, __ATOMIC_SEQ_CST) &
		_PAGE_ACCESSED) != 0;
}

// Kernel page tables and their sharing with process directories.
KAPI pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long address);
KAPI pte_t *lookup_address(unsigned long address);
KAPI void set_pte_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags);
KAPI void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags);
KAPI pgd_t *pgd_alloc(struct mm_struct *mm);
KAPI void pgd_free(pgd_t *pgd);
KAPI void check_pgt_cache(void);
KAPI pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address);
KAPI struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address);
KAPI void pte_free_empty(struct page *table);
KAPI int page_is_ram(unsigned long pagenr);
KAPI void paging_init(void);
KAPI void zap_low_mappings(void);
KAPI int change_page_attr(struct page *page, int numpages, pgprot_t prot);
KAPI void global_flush_tlb(void);
// One page's attribute change (change_page_attr loops over it), and the
// flushes global_flush_tlb runs on every processor.
KAPI int __change_page_attr(struct page *page, pgprot_t prot);
KAPI void cache_flush_page(struct page *p);
KAPI void flush_kernel_map(void *arg);
KAPI void set_pmd_pte(pte_t *kpte, unsigned long address, pte_t pte);
static inline int pte_huge(pte_t pte) { return (pte.pte_low & _PAGE_PSE) != 0; }

// Device memory in the vmalloc area.
KAPI void *__ioremap(unsigned long phys_addr, unsigned long size, unsigned long flags);
KAPI void *ioremap_nocache(unsigned long phys_addr, unsigned long size);
static inline void *ioremap(unsigned long offset, unsigned long size) { return __ioremap(offset, size, 0); }
KAPI void iounmap(volatile void *addr);
KAPI void *bt_ioremap(unsigned long phys_addr, unsigned long size);
KAPI void bt_iounmap(void *addr, unsigned long size);
KAPI void *boot_ioremap(unsigned long phys_addr, unsigned long size);

#include <asm/tlbflush.h>
