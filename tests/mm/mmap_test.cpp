// The area side of an address space without page tables: merging and
// splitting areas through mmap, munmap and mprotect-style merges, lookups,
// and the free-range searches of both layouts with their caches, for small
// pages and for huge ones.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hosted.h"
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/personality.h>
#include <kavix/rmap.h>
#include <kavix/slab.h>
#include <kavix/beancounter.h>
#include <kavix/virtinfo.h>
#include <kavix/capability.h>
#include <kavix/err.h>
#include <kavix/hugetlb.h>
#include <asm/tlb.h>
#include "fake_cpu.h"

namespace {
struct task_struct task;
struct signal_struct sig;
struct mm_struct mm;
int closes;
bool sys_admin;
} // namespace

extern "C" {
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
int printk_ratelimit(void) { return 1; }
struct pglist_data contig_page_data;
unsigned long totalram_pages = 1 << 16, totalreserve_pages, nr_swap_pages, total_swap_pages;
unsigned long huge_pages_in_pool;
unsigned long hugetlb_total_pages(void) { return huge_pages_in_pool; }
struct pv_mmu_ops pv_mmu_ops;
// Area records from the C library, of a cache that charges nobody (so
// the owner lookup through the page records never runs), counted live.
struct kmem_cache area_cache;
struct page *mem_map;
int live_records;
struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*)(struct kmem_cache *, void *))
{
	area_cache.objsize = (int)size;
	return &area_cache;
}
// A record not asked for zeroed comes with stale words, as a reused slab
// object would: a field its maker forgets to set shows.
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfp)
{
	void *p = malloc((size_t)s->objsize);
	if (p) {
		__builtin_memset(p, (gfp & __GFP_ZERO) ? 0 : 0xa5, (size_t)s->objsize);
		live_records++;
	}
	return p;
}
void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t gfp) { return kmem_cache_alloc(s, gfp | __GFP_ZERO); }
void kmem_cache_free(struct kmem_cache *, void *p)
{
	live_records--;
	free(p);
}
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_t vm_committed_space;
// One thread: the semaphore is never contended.
void down_write(struct rw_semaphore *sem) { __down_write(sem); }
int cond_resched(void) { return 0; }
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *) { abort(); }
struct rw_semaphore *rwsem_wake(struct rw_semaphore *) { abort(); }
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *) { abort(); }
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *) { abort(); }
void up_write(struct rw_semaphore *sem) { atomic_sub(RWSEM_ACTIVE_WRITE_BIAS, &sem->count); }
int can_do_mlock(void) { return 1; }
// No page tables, no pages, no limits in the way.
int cap_vm_enough_memory(struct mm_struct *, long) { return 0; }
int cap_capable(struct task_struct *, int cap) { return cap == CAP_SYS_ADMIN && sys_admin ? 0 : -EPERM; }
// Trusted-path execution allows everything here.
int zk_acl_handle_mmap(const struct file *, unsigned long) { return 1; }
int capable(int) { return 1; }
void vm_acct_memory(long) {}
// No block on any chain: the inline call asks nobody.
struct virtinfo_block *virtinfo_chain[VI_CHAIN_MAX];
unsigned long virtinfo_events[VI_CHAIN_MAX];
virtinfo_call_t virtinfo_sole[VI_CHAIN_MAX][BITS_PER_LONG];
struct virtinfo_cnt virtcnt[NR_CPUS];
int vmguar_enough_memory(struct virtinfo_block *, unsigned long, void *, int) { abort(); }
int ub_memory_charge(struct mm_struct *, unsigned long, unsigned long, struct file *, int) { return 0; }
void ub_memory_uncharge(struct mm_struct *, unsigned long, unsigned long, struct file *) {}
// The address space has no beancounter: the inline charge never calls these.
int charge_beancounter(struct user_beancounter *, int, unsigned long, enum ub_severity) { abort(); }
int __charge_beancounter_locked(struct user_beancounter *, int, unsigned long, enum ub_severity) { abort(); }
void uncharge_beancounter(struct user_beancounter *, int, unsigned long) { abort(); }
void ub_unused_privvm_dec_locked(struct user_beancounter *, unsigned long) { abort(); }
unsigned long unmap_vmas(struct mmu_gather **, struct vm_area_struct *, unsigned long, unsigned long end,
			 unsigned long *, struct zap_details *)
{
	return end;
}
void free_pgtables(struct mmu_gather **, struct vm_area_struct *, unsigned long, unsigned long) {}
void unmap_lone_vma(struct mm_struct *, struct vm_area_struct *, unsigned long, unsigned long) {}
static struct mmu_gather gather;
struct mmu_gather *tlb_gather_mmu(struct mm_struct *m, unsigned int) { gather.mm = m; return &gather; }
void tlb_finish_mmu(struct mmu_gather *, unsigned long, unsigned long) {}
void lru_add_drain(void) {}
int make_pages_present(unsigned long, unsigned long) { return 0; }
void flush_tlb_mm(struct mm_struct *) {}
int copy_page_range(struct mm_struct *, struct mm_struct *, struct vm_area_struct *, struct vm_area_struct *) { return 0; }
void anon_vma_link(struct vm_area_struct *) {}
void __anon_vma_link(struct vm_area_struct *) {}
void anon_vma_unlink(struct vm_area_struct *) {}
void __anon_vma_merge(struct vm_area_struct *, struct vm_area_struct *) {}
// No area here maps a file.
void fput(struct file *) {}
struct file *fget(unsigned int) { return nullptr; }
int deny_write_access(struct file *) { return 0; }
int anon_vma_prepare(struct vm_area_struct *vma)
{
	static struct anon_vma record;
	vma->anon_vma = &record;
	return 0;
}
}

namespace {

constexpr unsigned long P = PAGE_SIZE;

void count_close(struct vm_area_struct *) { closes++; }
const struct vm_operations_struct closing_ops = {nullptr, count_close, nullptr, nullptr, nullptr, nullptr};

class Areas : public ::testing::Test {
protected:
	void SetUp() override
	{
		mmap_init();
		__builtin_memset(&mm, 0, sizeof(mm));
		mm.mm_rb = RB_ROOT;
		for (auto &r : sig.rlim)
			r = {RLIM_INFINITY, RLIM_INFINITY};
		sig.rlim[RLIMIT_STACK].rlim_cur = 8 << 20;
		task.signal = &sig;
		task.mm = &mm;
		fakecpu::thread.task = &task;
		closes = 0;
		sys_admin = false;
		sysctl_overcommit_memory = 1; // every commit fits
	}
	void TearDown() override
	{
		while (mm.mmap)
			ASSERT_EQ(do_munmap(&mm, mm.mmap->vm_start, mm.mmap->vm_end - mm.mmap->vm_start), 0);
		EXPECT_EQ(mm.map_count, 0);
		EXPECT_EQ(mm.total_vm, 0UL);
	}
	void topdown()
	{
		mm.mmap_base = 0xb8000000;
		mm.free_area_cache = mm.mmap_base;
		mm.cached_hole_size = ~0UL;
		mm.get_unmapped_area = arch_get_unmapped_area_topdown;
		mm.unmap_area = arch_unmap_area_topdown;
	}
	void bottomup()
	{
		mm.mmap_base = TASK_UNMAPPED_BASE;
		mm.free_area_cache = TASK_UNMAPPED_BASE;
		mm.cached_hole_size = ~0UL;
		mm.get_unmapped_area = arch_get_unmapped_area;
		mm.unmap_area = arch_unmap_area;
	}
	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
			  unsigned long flags = 0)
	{
		return do_mmap_pgoff(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, 0);
	}
	// The areas as [start, end) pairs in address order; checks list, tree
	// and count agree.
	std::vector<std::pair<unsigned long, unsigned long>> areas()
	{
		std::vector<std::pair<unsigned long, unsigned long>> out;
		int n = 0;
		for (struct vm_area_struct *v = mm.mmap; v; v = v->vm_next, n++) {
			out.push_back({v->vm_start, v->vm_end});
			EXPECT_EQ(find_vma(&mm, v->vm_start), v);
			EXPECT_EQ(find_vma(&mm, v->vm_end - 1), v);
		}
		EXPECT_EQ(n, mm.map_count);
		return out;
	}
	using Areas_t = std::vector<std::pair<unsigned long, unsigned long>>;
};

TEST_F(Areas, NeighboursWithTheSameFlagsMerge)
{
	bottomup();
	const unsigned long a = 0x10000000;
	EXPECT_EQ(map(a, 2 * P, PROT_READ | PROT_WRITE, MAP_FIXED), a);
	EXPECT_EQ(map(a + 3 * P, P, PROT_READ | PROT_WRITE, MAP_FIXED), a + 3 * P);
	EXPECT_EQ(areas(), (Areas_t{{a, a + 2 * P}, {a + 3 * P, a + 4 * P}}));
	// Filling the gap joins all three.
	EXPECT_EQ(map(a + 2 * P, P, PROT_READ | PROT_WRITE, MAP_FIXED), a + 2 * P);
	EXPECT_EQ(areas(), (Areas_t{{a, a + 4 * P}}));
	// Other flags stay apart, below and above.
	EXPECT_EQ(map(a + 4 * P, P, PROT_READ, MAP_FIXED), a + 4 * P);
	EXPECT_EQ(map(a - P, P, PROT_READ, MAP_FIXED), a - P);
	EXPECT_EQ(areas(), (Areas_t{{a - P, a}, {a, a + 4 * P}, {a + 4 * P, a + 5 * P}}));
	EXPECT_EQ(mm.total_vm, 6UL);
}

TEST_F(Areas, AnAreaWithACloseOperationNeverMerges)
{
	bottomup();
	const unsigned long a = 0x10000000;
	map(a, P, PROT_READ | PROT_WRITE, MAP_FIXED);
	mm.mmap->vm_ops = &closing_ops;
	map(a + P, P, PROT_READ | PROT_WRITE, MAP_FIXED);
	EXPECT_EQ(areas(), (Areas_t{{a, a + P}, {a + P, a + 2 * P}}));
	ASSERT_EQ(do_munmap(&mm, a, P), 0);
	EXPECT_EQ(closes, 1);
}

TEST_F(Areas, MunmapSplitsAndKeepsTheLowerRecord)
{
	bottomup();
	const unsigned long a = 0x10000000;
	map(a, 8 * P, PROT_READ | PROT_WRITE, MAP_FIXED);
	struct vm_area_struct *record = mm.mmap;
	ASSERT_EQ(do_munmap(&mm, a + 2 * P, 3 * P), 0);
	EXPECT_EQ(areas(), (Areas_t{{a, a + 2 * P}, {a + 5 * P, a + 8 * P}}));
	EXPECT_EQ(mm.mmap, record);
	EXPECT_EQ(mm.mmap->vm_next->vm_pgoff, (a + 5 * P) >> PAGE_SHIFT);
	// An unmap across the hole takes what it covers, an empty range nothing.
	ASSERT_EQ(do_munmap(&mm, a + P, 5 * P), 0);
	EXPECT_EQ(areas(), (Areas_t{{a, a + P}, {a + 6 * P, a + 8 * P}}));
	EXPECT_EQ(do_munmap(&mm, a + 2 * P, P), 0);
	EXPECT_EQ(do_munmap(&mm, a + 1, P), -EINVAL);
	EXPECT_EQ(do_munmap(&mm, a, 0), -EINVAL);
	EXPECT_EQ(do_munmap(&mm, 0xbffff000, 2 * P), -EINVAL);
	EXPECT_EQ(mm.total_vm, 3UL);
}

// Ranges that start where an area starts: the area the range ends in (or
// the one right after it) is found without a second search, so each shape
// is checked against the areas it must leave whole.
TEST_F(Areas, MunmapFromAnAreasStartLeavesTheRest)
{
	const unsigned long a = 0x10000000;
	struct Case {
		unsigned long start, len;
		Areas_t left;
	};
	const Case cases[] = {
		{a, 4 * P, {{a + 4 * P, a + 8 * P}, {a + 8 * P, a + 12 * P}}},
		{a, 2 * P, {{a + 2 * P, a + 4 * P}, {a + 4 * P, a + 8 * P}, {a + 8 * P, a + 12 * P}}},
		{a + 4 * P, 4 * P, {{a, a + 4 * P}, {a + 8 * P, a + 12 * P}}},
		{a + 4 * P, 6 * P, {{a, a + 4 * P}, {a + 10 * P, a + 12 * P}}},
		{a + 8 * P, 4 * P, {{a, a + 4 * P}, {a + 4 * P, a + 8 * P}}},
		{a, 12 * P, {}},
	};
	bottomup();
	for (const Case &c : cases) {
		// Three neighbours that cannot merge: read-write, read-only, read-write.
		map(a, 4 * P, PROT_READ | PROT_WRITE, MAP_FIXED);
		map(a + 4 * P, 4 * P, PROT_READ, MAP_FIXED);
		map(a + 8 * P, 4 * P, PROT_READ | PROT_WRITE, MAP_FIXED);
		ASSERT_EQ(areas().size(), 3u);
		ASSERT_EQ(do_munmap(&mm, c.start, c.len), 0);
		EXPECT_EQ(areas(), c.left) << "munmap at +" << (c.start - a) / P << " of " << c.len / P;
		EXPECT_EQ(mm.total_vm, 12 - c.len / P);
		while (mm.mmap)
			ASSERT_EQ(do_munmap(&mm, mm.mmap->vm_start, mm.mmap->vm_end - mm.mmap->vm_start), 0);
	}
}

TEST_F(Areas, SplitAndMergeBackAsMprotectDoes)
{
	bottomup();
	const unsigned long a = 0x10000000;
	map(a, 4 * P, PROT_READ | PROT_WRITE, MAP_FIXED);
	struct vm_area_struct *v = mm.mmap;
	ASSERT_EQ(split_vma(&mm, v, a + P, 1), 0); // the new record takes the lower part
	EXPECT_EQ(areas(), (Areas_t{{a, a + P}, {a + P, a + 4 * P}}));
	EXPECT_EQ(mm.mmap->vm_next, v);
	ASSERT_EQ(split_vma(&mm, v, a + 3 * P, 0), 0);
	EXPECT_EQ(areas(), (Areas_t{{a, a + P}, {a + P, a + 3 * P}, {a + 3 * P, a + 4 * P}}));
	// Changing the middle's flags and back: vma_merge joins all three again
	// (the neighbours around one changed area).
	struct vm_area_struct *prev = mm.mmap;
	v->vm_flags &= ~VM_WRITE;
	struct vm_area_struct *merged =
		vma_merge(&mm, prev, v->vm_start, v->vm_end, prev->vm_flags, nullptr, nullptr, v->vm_pgoff, nullptr);
	EXPECT_EQ(merged, prev);
	EXPECT_EQ(areas(), (Areas_t{{a, a + 4 * P}}));
	// A split refused at the area limit.
	int saved = sysctl_max_map_count;
	sysctl_max_map_count = mm.map_count;
	EXPECT_EQ(split_vma(&mm, mm.mmap, a + P, 0), -ENOMEM);
	sysctl_max_map_count = saved;
}

TEST_F(Areas, FindVmaPrevGivesTheAreaBefore)
{
	bottomup();
	const unsigned long a = 0x10000000;
	map(a, P, PROT_READ, MAP_FIXED);
	map(a + 4 * P, P, PROT_WRITE, MAP_FIXED);
	struct vm_area_struct *prev = nullptr;
	EXPECT_EQ(find_vma_prev(&mm, a - P, &prev), mm.mmap);
	EXPECT_EQ(prev, nullptr);
	EXPECT_EQ(find_vma_prev(&mm, a + 2 * P, &prev), mm.mmap->vm_next);
	EXPECT_EQ(prev, mm.mmap);
	EXPECT_EQ(find_vma_prev(&mm, a + 8 * P, &prev), nullptr);
	EXPECT_EQ(prev, mm.mmap->vm_next) << "the last area when nothing ends above";
	EXPECT_EQ(find_vma(nullptr, a), nullptr);
}

TEST_F(Areas, BottomUpSearchFromTheLegacyBase)
{
	bottomup();
	EXPECT_EQ(map(0, 2 * P), TASK_UNMAPPED_BASE);
	EXPECT_EQ(map(0, P), TASK_UNMAPPED_BASE + 2 * P);
	// A hint that fits is taken as it is; one that does not is not.
	EXPECT_EQ(map(0x50000000, P), 0x50000000UL);
	EXPECT_EQ(map(TASK_UNMAPPED_BASE + P, P), TASK_UNMAPPED_BASE + 3 * P);
	// Unmapping below the cache moves it back down to the hole.
	ASSERT_EQ(do_munmap(&mm, TASK_UNMAPPED_BASE, 2 * P), 0);
	EXPECT_EQ(map(0, 2 * P), TASK_UNMAPPED_BASE);
	EXPECT_EQ((long)map(0, 0xc0000000UL - TASK_UNMAPPED_BASE), -ENOMEM);
}

TEST_F(Areas, TopDownSearchFallsBackToBottomUp)
{
	topdown();
	const unsigned long base = mm.mmap_base;
	EXPECT_EQ(map(0, P), base - P);
	EXPECT_EQ(map(0, 2 * P), base - 3 * P);
	// A hole left below the base is found again.
	ASSERT_EQ(do_munmap(&mm, base - P, P), 0);
	EXPECT_EQ(map(0, P), base - P);
	// Fill everything below the base but one page: a larger request goes
	// above the base, found bottom-up from 1 GiB, and the cache is the base
	// again afterwards.
	EXPECT_EQ(map(P, base - 3 * P - P, PROT_READ | PROT_WRITE, MAP_FIXED), P);
	unsigned long up = map(0, 4 * P);
	EXPECT_GE(up, base);
	EXPECT_EQ(mm.free_area_cache, base);
	EXPECT_EQ(mm.cached_hole_size, ~0UL);
	// MAP_FIXED takes the address whatever is there.
	EXPECT_EQ(map(base - P, P, PROT_READ, MAP_FIXED), base - P);
}

// Huge-page placement: a 4 MB-aligned gap from the layout's cache, the hint
// rounded up, the refusals, the legacy search starting over from its base
// and the top-down one falling back to it. Gaps of exactly one huge page
// are found, not only gaps with room to align a small-page answer.
TEST_F(Areas, HugePageSearchFindsAnAlignedGapInEitherLayout)
{
	constexpr unsigned long H = HPAGE_SIZE, B = TASK_UNMAPPED_BASE, TOP = TASK_SIZE;
	constexpr unsigned long T = 0xb7fff000; // a top-down base off the huge-page grid
	constexpr unsigned long E_INVAL = (unsigned long)-EINVAL, E_NOMEM = (unsigned long)-ENOMEM;
	struct Case {
		const char *what;
		bool top_down;
		Areas_t taken;
		unsigned long cache; // a search cache left by earlier searches, or 0
		unsigned long addr, len, flags;
		unsigned long expect, cache_after;
	};
	const Case cases[] = {
		{"legacy, empty", false, {}, 0, 0, 2 * H, 0, B, B + 2 * H},
		{"legacy, past a small area", false, {{B, B + P}}, 0, 0, H, 0, B + H, B + 2 * H},
		{"legacy, a hole of one huge page", false, {{B, B + H}, {B + 2 * H, B + 2 * H + P}}, 0, 0, H, 0, B + H,
		 B + 2 * H},
		{"legacy, over the top starts again at the base", false, {{B + H, TOP - H / 2}}, B + 2 * H, 0, H, 0, B,
		 B + H},
		{"legacy, no room", false, {{P, TOP - H / 2}}, 0, 0, H, 0, E_NOMEM, 0},
		{"top-down, below the base", true, {}, 0, 0, H, 0, 0xb7800000, 0xb7800000},
		{"top-down, a hole of one huge page", true, {{0xb7000000, 0xb7400000}, {0xb7800000, T}}, 0, 0, H, 0,
		 0xb7400000, 0xb7400000},
		{"top-down, nothing below the base: legacy from its base", true, {{P, T}}, 0, 0, H, 0, 0xb8000000, T},
		{"top-down, never the first huge page", true, {{H, T}}, 0, 0, H, 0, 0xb8000000, T},
		{"top-down, no room", true, {{P, TOP - H / 2}}, 0, 0, H, 0, E_NOMEM, T},
		{"a hint is rounded up", false, {}, 0, B + 3 * H + P, H, 0, B + 4 * H, 0},
		{"a taken hint is searched past", true, {{B, B + 2 * H}}, 0, B + P, H, 0, 0xb7800000, 0},
		{"a hint above the top is no hint", false, {}, 0, 0xfffff000, H, 0, B, 0},
		{"MAP_FIXED on the grid", true, {}, 0, B + H, H, MAP_FIXED, B + H, 0},
		{"MAP_FIXED off the grid", true, {}, 0, B + H / 2, H, MAP_FIXED, E_INVAL, 0},
		{"not whole huge pages", false, {}, 0, 0, H + H / 2, 0, E_INVAL, 0},
		{"longer than user space", true, {}, 0, 0, TOP + H, 0, E_NOMEM, 0},
	};
	for (const Case &c : cases) {
		if (c.top_down) {
			topdown();
			mm.mmap_base = mm.free_area_cache = T;
		} else {
			bottomup();
		}
		if (c.cache) {
			mm.free_area_cache = c.cache;
			mm.cached_hole_size = 0;
		}
		for (auto [start, end] : c.taken)
			ASSERT_EQ(map(start, end - start, PROT_READ, MAP_FIXED), start) << c.what;
		EXPECT_EQ(hugetlb_get_unmapped_area(nullptr, c.addr, c.len, 0, c.flags), c.expect) << c.what;
		if (c.cache_after)
			EXPECT_EQ(mm.free_area_cache, c.cache_after) << c.what;
		while (mm.mmap)
			ASSERT_EQ(do_munmap(&mm, mm.mmap->vm_start, mm.mmap->vm_end - mm.mmap->vm_start), 0);
	}
}

// Room found right below the cached hole goes between its real neighbours:
// beside an area of the same flags it merges, between others it is linked
// in order, whether the lookup cache knew the area below or not.
TEST_F(Areas, SearchPlacedAreasLinkBetweenTheirNeighbours)
{
	topdown();
	const unsigned long base = mm.mmap_base;
	EXPECT_EQ(map(0, P), base - P);
	EXPECT_EQ(map(0, 2 * P), base - 3 * P);
	EXPECT_EQ(areas(), (Areas_t{{base - 3 * P, base}}));
	EXPECT_EQ(map(0, P, PROT_READ), base - 4 * P);
	EXPECT_EQ(areas(), (Areas_t{{base - 4 * P, base - 3 * P}, {base - 3 * P, base}}));
	// The hole munmap leaves between the two is found again and joins the
	// area below, which has the same flags.
	ASSERT_EQ(do_munmap(&mm, base - 3 * P, P), 0);
	EXPECT_EQ(map(0, P, PROT_READ), base - 3 * P);
	EXPECT_EQ(areas(), (Areas_t{{base - 4 * P, base - 2 * P}, {base - 2 * P, base}}));
	// With the cache emptied the neighbours come from the tree: an area of
	// flags of its own lands between the two.
	ASSERT_EQ(do_munmap(&mm, base - 3 * P, P), 0);
	mm.mmap_cache = nullptr;
	EXPECT_EQ(map(0, P, PROT_READ | PROT_EXEC), base - 3 * P);
	EXPECT_EQ(areas(), (Areas_t{{base - 4 * P, base - 3 * P}, {base - 3 * P, base - 2 * P}, {base - 2 * P, base}}));
	EXPECT_EQ(mm.total_vm, 4UL);
}

// Strict overcommit counts half of RAM less the huge-page pool, less a
// thirty-second without CAP_SYS_ADMIN and of the address space's size.
TEST_F(Areas, StrictOvercommitLeavesOutTheHugePagePool)
{
	sysctl_overcommit_memory = 2;
	mm.total_vm = 3200;
	// 65536 * 50 % = 32768, less 1024, less 100.
	atomic_set(&vm_committed_space, 31643);
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 0), 0);
	atomic_set(&vm_committed_space, 31644);
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 0), -ENOMEM);
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 1), 0); // the admin keeps the 1024
	// 16384 pages in the pool: (49152 * 50 %) = 24576, less 768, less 100.
	huge_pages_in_pool = 16384;
	atomic_set(&vm_committed_space, 23707);
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 0), 0);
	atomic_set(&vm_committed_space, 23708);
	EXPECT_EQ(__vm_enough_memory(&mm, 1, 0), -ENOMEM);
	huge_pages_in_pool = 0;
	sysctl_overcommit_memory = 0;
	mm.total_vm = 0;
	atomic_set(&vm_committed_space, 0);
}

// mmap and the heap commit through the policy when the chain leaves it the
// decision, asking for CAP_SYS_ADMIN then: a refusal fails the call and
// leaves no area; a read-only mapping commits nothing and is not refused.
TEST_F(Areas, RefusedCommitFailsMapAndBrk)
{
	bottomup();
	const unsigned long heap = 0x08100000;
	mm.end_code = mm.start_data = mm.start_brk = mm.brk = heap;
	sysctl_overcommit_memory = 2;
	// 65536 * 50 % = 32768, less 1024 without the capability.
	atomic_set(&vm_committed_space, 31744);
	EXPECT_EQ(map(0, P), (unsigned long)-ENOMEM);
	EXPECT_EQ(sys_brk(heap + P), (long)heap);
	EXPECT_EQ(mm.mmap, nullptr);
	EXPECT_EQ(mm.total_vm, 0UL);
	const unsigned long ro = map(0, P, PROT_READ);
	EXPECT_FALSE(IS_ERR_VALUE(ro));
	// Strict accounting commits MAP_NORESERVE mappings too.
	EXPECT_EQ(map(0, P, PROT_READ | PROT_WRITE, MAP_NORESERVE), (unsigned long)-ENOMEM);
	sys_admin = true;
	const unsigned long rw = map(0, P);
	EXPECT_FALSE(IS_ERR_VALUE(rw));
	EXPECT_EQ(find_vma(&mm, rw)->vm_flags & VM_ACCOUNT, (unsigned long)VM_ACCOUNT);
	EXPECT_EQ(sys_brk(heap + P), (long)(heap + P));
	sysctl_overcommit_memory = 1;
	atomic_set(&vm_committed_space, 0);
}

} // namespace

// The heap grows its one area in place until the page below the next
// mapping, whatever area the last lookup left in the cache; a mapping
// pushed up against the heap's end is refused growth, and shrinking
// gives the pages back.
// Areas that mmap and the heap make from nothing: every field they do not
// set reads as zero, whatever the allocator handed out.
// The record munmap keeps for the next map comes back with the words its
// last area left in it.
TEST_F(Areas, NewAreasCarryNoStaleFields)
{
	bottomup();
	const unsigned long heap = 0x08100000, a = 0x10000000;
	mm.end_code = mm.start_data = mm.start_brk = mm.brk = heap;
	ASSERT_EQ(map(a + 8 * P, P, PROT_READ, MAP_FIXED), a + 8 * P);
	struct vm_area_struct *used = mm.mmap;
	static struct anon_vma record;
	used->anon_vma = &record;
	used->vm_private_data = &record;
	used->vm_truncate_count = 7;
	__builtin_memset(&used->shared, 0x5a, sizeof(used->shared));
	used->vm_ops = &closing_ops;
	ASSERT_EQ(do_munmap(&mm, a + 8 * P, P), 0);
	ASSERT_EQ(map(a, 2 * P, PROT_READ | PROT_WRITE, MAP_FIXED), a);
	EXPECT_EQ(mm.mmap, used);
	ASSERT_EQ(sys_brk(heap + P), (long)(heap + P));
	const struct {
		unsigned long addr, end, flags, pgoff;
	} made[] = {
		{a, a + 2 * P, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT, a / P},
		{heap, heap + P, VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT, heap / P},
	};
	for (const auto &m : made) {
		struct vm_area_struct *v = find_vma(&mm, m.addr);
		ASSERT_NE(v, nullptr);
		EXPECT_EQ(v->vm_mm, &mm);
		EXPECT_EQ(v->vm_start, m.addr);
		EXPECT_EQ(v->vm_end, m.end);
		EXPECT_EQ(v->vm_flags, m.flags) << std::hex << m.addr;
		EXPECT_EQ(pgprot_val(v->vm_page_prot), pgprot_val(vm_get_page_prot(m.flags)));
		EXPECT_EQ(v->vm_pgoff, m.pgoff);
		const unsigned long *shared = reinterpret_cast<const unsigned long *>(&v->shared);
		for (size_t i = 0; i < sizeof(v->shared) / sizeof(long); i++)
			EXPECT_EQ(shared[i], 0UL) << "shared word " << i << " at " << std::hex << m.addr;
		EXPECT_EQ(v->anon_vma_node.next, nullptr);
		EXPECT_EQ(v->anon_vma_node.prev, nullptr);
		EXPECT_EQ(v->anon_vma, nullptr);
		EXPECT_EQ(v->vm_ops, nullptr);
		EXPECT_EQ(v->vm_file, nullptr);
		EXPECT_EQ(v->vm_private_data, nullptr);
		EXPECT_EQ(v->vm_truncate_count, 0UL);
	}
	EXPECT_EQ(areas(), (Areas_t{{heap, heap + P}, {a, a + 2 * P}}));
}

void __pvregs no_exit_hook(struct mm_struct *) {}

// munmap keeps one freed record for the next map or heap area, and the
// teardown of the address space frees it with the rest.
TEST_F(Areas, OneFreedRecordWaitsForTheNextAreaUntilExit)
{
	bottomup();
	const unsigned long heap = 0x08100000, a = 0x10000000;
	mm.end_code = mm.start_data = mm.start_brk = mm.brk = heap;
	const int before = live_records;
	map(a, P, PROT_READ | PROT_WRITE, MAP_FIXED);
	map(a + P, P, PROT_READ, MAP_FIXED);
	map(a + 2 * P, P, PROT_READ | PROT_WRITE, MAP_FIXED);
	ASSERT_EQ(live_records, before + 3);
	ASSERT_EQ(do_munmap(&mm, a, 3 * P), 0);
	EXPECT_EQ(live_records, before + 1);
	map(a + 4 * P, P, PROT_READ, MAP_FIXED);
	ASSERT_EQ(sys_brk(heap + P), (long)(heap + P));
	EXPECT_EQ(live_records, before + 2);
	ASSERT_EQ(do_munmap(&mm, a + 4 * P, P), 0);
	pv_mmu_ops.exit_mmap = no_exit_hook;
	exit_mmap(&mm);
	EXPECT_EQ(live_records, before);
	EXPECT_EQ(mm.vma_spare, nullptr);
	mm.total_vm = 0; // the teardown leaves the counters to the record's free
}

TEST_F(Areas, TheHeapGrowsInPlaceUpToTheGuardPage)
{
	bottomup();
	const unsigned long heap = 0x08100000, above = heap + 6 * P;
	mm.end_code = mm.start_data = mm.start_brk = mm.brk = heap;
	map(heap - 2 * P, P, PROT_READ, MAP_FIXED); // the program's data, apart
	map(above, P, PROT_READ | PROT_WRITE, MAP_FIXED);
	const struct {
		unsigned long lookup; // an address find_vma looks at first, 0 for none
		unsigned long brk, expect;
	} steps[] = {
		{0, heap + P, heap + P},
		{above, heap + 2 * P, heap + 2 * P},     // the cache on the area above
		{heap - 2 * P, heap + 3 * P, heap + 3 * P}, // and on the one below
		{heap, heap + 5 * P - 1, heap + 5 * P - 1},
		{0, heap + 5 * P + 1, heap + 5 * P - 1}, // would leave no guard page
		{0, heap - P, heap + 5 * P - 1},          // below the code's end
		{above, heap + P, heap + P},
		{0, heap + 4 * P, heap + 4 * P},
	};
	struct vm_area_struct *record = nullptr;
	for (const auto &s : steps) {
		if (s.lookup)
			find_vma(&mm, s.lookup);
		EXPECT_EQ(sys_brk(s.brk), (long)s.expect) << std::hex << s.brk;
		EXPECT_EQ(areas(), (Areas_t{{heap - 2 * P, heap - P}, {heap, PAGE_ALIGN(s.expect)}, {above, above + P}}))
			<< std::hex << s.brk;
		struct vm_area_struct *h = find_vma(&mm, heap);
		if (record)
			EXPECT_EQ(h, record) << "the heap is one record that grows";
		record = h;
	}
	EXPECT_EQ(mm.total_vm, 6UL);
}

// The heap's area takes the address space's default flags and the
// personality's executable data, counting what it locks, and grows the
// same record either way; the break reaches the top of the user range and
// no further, however close to the end of the address space it is asked
// to go.
TEST_F(Areas, TheHeapTakesTheDefaultsAndStopsAtTheTop)
{
	bottomup();
	const unsigned long heap = 0x08100000, plain = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT;
	const struct {
		unsigned long def_flags;
		unsigned int personality;
		unsigned long flags, locked;
	} kinds[] = {
		{0, 0, plain, 0},
		{VM_LOCKED, 0, plain | VM_LOCKED, 2},
		{0, READ_IMPLIES_EXEC, plain | VM_EXEC, 0},
	};
	for (const auto &k : kinds) {
		mm.end_code = mm.start_data = mm.start_brk = mm.brk = heap;
		mm.def_flags = k.def_flags;
		task.personality = k.personality;
		ASSERT_EQ(sys_brk(heap + P), (long)(heap + P));
		struct vm_area_struct *first = find_vma(&mm, heap);
		ASSERT_EQ(sys_brk(heap + 2 * P), (long)(heap + 2 * P));
		EXPECT_EQ(areas(), (Areas_t{{heap, heap + 2 * P}})) << std::hex << k.flags;
		EXPECT_EQ(find_vma(&mm, heap), first) << std::hex << k.flags;
		EXPECT_EQ(first->vm_flags, k.flags);
		EXPECT_EQ(mm.locked_vm, k.locked) << std::hex << k.flags;
		ASSERT_EQ(sys_brk(heap), (long)heap);
		EXPECT_EQ(mm.mmap, nullptr);
		mm.locked_vm = 0;
	}
	mm.def_flags = 0;
	task.personality = 0;

	const unsigned long top = TASK_SIZE - 2 * P;
	mm.end_code = mm.start_data = mm.start_brk = mm.brk = top;
	const struct {
		unsigned long brk, expect;
	} steps[] = {
		{TASK_SIZE + 1, top},
		{~0UL, top},                // rounds up to 0
		{TASK_SIZE - P + 1, TASK_SIZE - P + 1},
		{TASK_SIZE, TASK_SIZE},
		{TASK_SIZE + P, TASK_SIZE},
	};
	for (const auto &s : steps) {
		EXPECT_EQ(sys_brk(s.brk), (long)s.expect) << std::hex << s.brk;
		if (s.expect == top)
			EXPECT_EQ(mm.mmap, nullptr) << std::hex << s.brk;
		else
			EXPECT_EQ(areas(), (Areas_t{{top, PAGE_ALIGN(s.expect)}})) << std::hex << s.brk;
	}
}

// An area that ends at the break, left in the lookup cache, grows in place
// only as the heap's own: one whose flags, page offsets or close operation
// differ keeps its end, and the growth is an area of its own with the
// heap's flags.
TEST_F(Areas, OnlyTheHeapsOwnAreaGrowsInPlace)
{
	bottomup();
	const unsigned long heap = 0x08100000, plain = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT;
	const struct {
		const char *what;
		void (*change)(struct vm_area_struct *);
	} kinds[] = {
		{"read-only", [](struct vm_area_struct *v) { v->vm_flags &= ~(unsigned long)VM_WRITE; }},
		{"moved offsets", [](struct vm_area_struct *v) { v->vm_pgoff += 1; }},
		{"close operation", [](struct vm_area_struct *v) { v->vm_ops = &closing_ops; }},
	};
	for (const auto &k : kinds) {
		mm.end_code = mm.start_data = mm.start_brk = mm.brk = heap;
		ASSERT_EQ(sys_brk(heap + P), (long)(heap + P));
		struct vm_area_struct *first = find_vma(&mm, heap);
		ASSERT_EQ(mm.mmap_cache, first) << k.what;
		k.change(first);
		ASSERT_EQ(sys_brk(heap + 2 * P), (long)(heap + 2 * P)) << k.what;
		EXPECT_EQ(areas(), (Areas_t{{heap, heap + P}, {heap + P, heap + 2 * P}})) << k.what;
		struct vm_area_struct *grown = find_vma(&mm, heap + P);
		EXPECT_EQ(grown->vm_flags, plain) << k.what;
		EXPECT_EQ(grown->vm_pgoff, (heap + P) / P) << k.what;
		EXPECT_EQ(mm.total_vm, 2UL) << k.what;
		ASSERT_EQ(sys_brk(heap), (long)heap);
		EXPECT_EQ(mm.mmap, nullptr) << k.what;
	}
}

// Maps and unmaps at random in both layouts, the munmap-then-mmap of one
// page that short-lived buffers make among them: after each step the tree
// holds the list's areas in the same order, a lookup that starts with no
// cache finds each area and the one above each gap, and the areas cover
// exactly the pages the steps mapped.
TEST_F(Areas, TreeListAndCacheAgreeThroughRandomMapsAndUnmaps)
{
	constexpr unsigned long lo = 0x10000000, pages = 64;
	for (int layout = 0; layout < 2; layout++) {
		if (layout)
			bottomup();
		else
			topdown();
		std::vector<int> model(pages, 0); // 0 unmapped, else the protection
		unsigned seed = 12345u + (unsigned)layout;
		auto rnd = [&seed](unsigned n) {
			seed = seed * 1103515245u + 12345u;
			return (seed >> 16) % n;
		};
		for (int step = 0; step < 400; step++) {
			unsigned long first = rnd(pages), n = 1 + rnd(4);
			if (first + n > pages)
				n = pages - first;
			const unsigned long addr = lo + first * P;
			const int prot = rnd(2) ? PROT_READ | PROT_WRITE : PROT_READ;
			switch (rnd(3)) {
			case 0:
				ASSERT_EQ(map(addr, n * P, (unsigned long)prot, MAP_FIXED), addr);
				for (unsigned long i = first; i < first + n; i++)
					model[i] = prot;
				break;
			case 1:
				ASSERT_EQ(do_munmap(&mm, addr, n * P), 0);
				for (unsigned long i = first; i < first + n; i++)
					model[i] = 0;
				break;
			default: {
				// One page mapped where the search puts it and unmapped
				// again, as a short-lived buffer is.
				unsigned long one = map(0, P);
				ASSERT_FALSE(IS_ERR_VALUE(one));
				ASSERT_TRUE(one < lo || one >= lo + pages * P) << std::hex << one;
				ASSERT_EQ(do_munmap(&mm, one, P), 0);
				break;
			}
			}
			// The tree in order against the list.
			struct rb_node *rb = rb_first(&mm.mm_rb);
			int n_areas = 0;
			for (struct vm_area_struct *v = mm.mmap; v; v = v->vm_next, n_areas++) {
				ASSERT_EQ(rb, &v->vm_rb) << "step " << step;
				rb = rb_next(rb);
				if (v->vm_next)
					ASSERT_LE(v->vm_end, v->vm_next->vm_start);
			}
			ASSERT_EQ(rb, nullptr);
			ASSERT_EQ(n_areas, mm.map_count);
			// Lookups that find no cache, at each page and gap.
			for (unsigned long i = 0; i < pages; i++) {
				mm.mmap_cache = nullptr;
				struct vm_area_struct *v = find_vma(&mm, lo + i * P);
				if (model[i]) {
					ASSERT_NE(v, nullptr);
					ASSERT_LE(v->vm_start, lo + i * P) << "step " << step << " page " << i;
					ASSERT_EQ(v->vm_flags & (VM_READ | VM_WRITE), (unsigned long)model[i]);
				} else if (v) {
					ASSERT_GT(v->vm_start, lo + i * P) << "step " << step << " page " << i;
				}
			}
			// And the same answers whichever area the cache holds.
			std::vector<struct vm_area_struct *> want(pages);
			for (unsigned long i = 0; i < pages; i++) {
				mm.mmap_cache = nullptr;
				want[i] = find_vma(&mm, lo + i * P);
			}
			for (struct vm_area_struct *c = mm.mmap; c; c = c->vm_next)
				for (unsigned long i = 0; i < pages; i++) {
					mm.mmap_cache = c;
					ASSERT_EQ(find_vma(&mm, lo + i * P), want[i]) << "step " << step << " page " << i;
				}
		}
		while (mm.mmap)
			ASSERT_EQ(do_munmap(&mm, mm.mmap->vm_start, mm.mmap->vm_end - mm.mmap->vm_start), 0);
	}
}
