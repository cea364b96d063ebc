// User address spaces from the kernel side: a kernel thread gets an address
// space of its own and touches it through the user-copy routines, so that
// faults, copy-on-write after fork, area merging and splitting, protection,
// the heap, the beancounter charges, the page tables kept for reuse and the
// teardown can be checked without user mode. Also the three mended faults: a user mmap cannot charge against
// the limit, a failed mremap move returns its charge once, and a corrupt
// nonlinear entry gives SIGBUS instead of the out-of-memory result.
#include "user_env.h"
#include <kavix/mman.h>
#include <kavix/rmap.h>
#include <kavix/swap.h>
#include <kavix/beancounter.h>
#include <kavix/syscalls.h>
#include <kavix/highmem.h>
#include <kavix/vmalloc.h>
#include <kavix/errno.h>
#include <kavix/quicklist.h>
#include <asm/uaccess.h>
#include <asm/tlbflush.h>
#include "vmstat_fold.h"

namespace {

unsigned long umap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long ret = do_mmap_pgoff(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

bool put_ok(unsigned long addr, int v) { return put_user(v, (int *)addr) == 0; }

int get_val(unsigned long addr)
{
	int v = -1;
	if (get_user(v, (int *)addr))
		return -12345;
	return v;
}

unsigned long privvm(struct user_beancounter *ub) { return ub->parms[UB_PRIVVMPAGES].held; }

long free_pages_now(void)
{
	lru_add_drain();
	drain_local_pages();
	kt_fold_vm_stats();
	// Pages the object caches and the page directories' quick lists keep
	// for reuse are not lost.
	return global_page_state(NR_FREE_PAGES) + global_page_state(NR_SLAB_RECLAIMABLE) +
	       global_page_state(NR_SLAB_UNRECLAIMABLE) + (long)quicklist_total_size();
}

// ---- faults, areas, protections -------------------------------------------------

void test_faults_and_areas(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = ut_enter_new_mm();
	KT_EXPECT(mm != nullptr);
	if (!mm)
		return;

	// A fresh private page reads as zero and keeps what is written.
	unsigned long a = umap(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KT_EXPECT(!(a & ~PAGE_MASK));
	KT_EXPECT_EQ(get_val(a + 100), 0);
	KT_EXPECT(put_ok(a + PAGE_SIZE, 41) && put_ok(a + 2 * PAGE_SIZE + 8, 42));
	KT_EXPECT_EQ(get_val(a + PAGE_SIZE), 41);
	KT_EXPECT_EQ(get_val(a + 2 * PAGE_SIZE + 8), 42);
	KT_EXPECT_EQ(get_mm_counter(mm, _anon_rss), 3UL);
	KT_EXPECT_EQ(mm->map_count, 1);

	// An adjacent mapping with the same flags joins the area; one with
	// other flags does not.
	unsigned long b = umap(a + 3 * PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
	KT_EXPECT_EQ(b, a + 3 * PAGE_SIZE);
	KT_EXPECT_EQ(mm->map_count, 1);
	unsigned long c = umap(a + 4 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	KT_EXPECT_EQ(c, a + 4 * PAGE_SIZE);
	KT_EXPECT_EQ(mm->map_count, 2);

	// munmap inside an area leaves two; the lower one is the old record.
	struct vm_area_struct *low = find_vma(mm, a);
	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(do_munmap(mm, a + PAGE_SIZE, PAGE_SIZE), 0);
	KT_EXPECT_EQ(do_munmap(mm, 0x10000000, PAGE_SIZE), 0); // nothing there
	up_write(&mm->mmap_sem);
	KT_EXPECT_EQ(mm->map_count, 3);
	KT_EXPECT(find_vma(mm, a) == low && low->vm_end == a + PAGE_SIZE);
	KT_EXPECT_EQ(get_mm_counter(mm, _anon_rss), 2UL);
	KT_EXPECT(!put_ok(a + PAGE_SIZE, 1));
	KT_EXPECT_EQ(get_val(a + 2 * PAGE_SIZE + 8), 42);

	// A write through a read-only area fails; after mprotect it works and
	// the area, which has no pages of its own yet, merges with its
	// neighbour again.
	KT_EXPECT(!put_ok(c, 5));
	KT_EXPECT_EQ(sys_mprotect(c, PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
	KT_EXPECT(put_ok(c, 5));
	KT_EXPECT_EQ(mm->map_count, 2);
	KT_EXPECT_EQ(sys_mprotect(a + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
	KT_EXPECT(!put_ok(a + 2 * PAGE_SIZE, 7));
	KT_EXPECT_EQ(get_val(a + 2 * PAGE_SIZE + 8), 42);
	KT_EXPECT_EQ(mm->map_count, 3);

	// Bad requests.
	KT_EXPECT_EQ((long)umap(0, 0, PROT_READ, MAP_PRIVATE), -EINVAL);
	KT_EXPECT_EQ((long)umap(0, 0xc0000001UL, PROT_READ, MAP_PRIVATE), -ENOMEM);
	KT_EXPECT_EQ((long)umap(0, PAGE_SIZE, PROT_READ, 0), -EINVAL);

	// The heap grows and shrinks page-wise; one page below the next
	// mapping stays free.
	mm->start_brk = mm->brk = 0x08100000;
	mm->end_code = mm->start_data = 0x08000000;
	KT_EXPECT_EQ(sys_brk(0x08100000 + 5000), 0x08100000L + 5000);
	KT_EXPECT(put_ok(0x08100000 + 4096, 3));
	KT_EXPECT_EQ(sys_brk(0x08100000), 0x08100000L);
	KT_EXPECT(!put_ok(0x08100000 + 4096, 3));
	umap(0x08200000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	KT_EXPECT_EQ(sys_brk(0x08200000 - 1), 0x08100000L);
	KT_EXPECT_EQ(sys_brk(0x08200000 - PAGE_SIZE), 0x08200000L - PAGE_SIZE);
}

// ---- fork and copy-on-write ------------------------------------------------------

struct cow_shared {
	unsigned long addr;
	int seen_before, seen_after;
	unsigned long child_rss;
};

int cow_child(void *arg)
{
	struct cow_shared *s = (struct cow_shared *)arg;
	s->seen_before = get_val(s->addr);
	(void)put_user(99, (int *)s->addr);
	s->seen_after = get_val(s->addr);
	s->child_rss = get_mm_counter(current->mm, _anon_rss);
	return 0;
}

void test_fork_cow(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = ut_enter_new_mm();
	KT_EXPECT(mm != nullptr);
	if (!mm)
		return;
	unsigned long a = umap(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KT_EXPECT(put_ok(a, 7) && put_ok(a + PAGE_SIZE, 8));

	struct cow_shared s = {a, 0, 0, 0};
	long pid = ut_spawn(cow_child, &s, SIGCHLD);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(s.seen_before, 7);
	KT_EXPECT_EQ(s.seen_after, 99);
	KT_EXPECT_EQ(s.child_rss, 2UL);
	// The parent's page is its own again, and writable in place.
	KT_EXPECT_EQ(get_val(a), 7);
	KT_EXPECT(put_ok(a, 70));
	KT_EXPECT_EQ(get_val(a), 70);

	// An area excluded from fork is absent in the child.
	KT_EXPECT_EQ(sys_madvise(a + PAGE_SIZE, PAGE_SIZE, MADV_DONTFORK), 0);
	s.addr = a + PAGE_SIZE;
	pid = ut_spawn(cow_child, &s, SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(s.seen_before, -12345);
	KT_EXPECT_EQ(get_val(a + PAGE_SIZE), 8);
}

// ---- beancounter charges -----------------------------------------------------------

// A beancounter of its own for the calling thread, with the given
// privvmpages barrier and limit.
struct user_beancounter *own_beancounter(unsigned int uid, unsigned long barrier, unsigned long limit)
{
	struct user_beancounter *ub = get_beancounter_byuid(uid, 1);
	if (!ub)
		return nullptr;
	ub->parms[UB_PRIVVMPAGES].barrier = barrier;
	ub->parms[UB_PRIVVMPAGES].limit = limit;
	put_beancounter(current->task_bc.exec_bc);
	current->task_bc.exec_bc = get_beancounter(ub);
	return ub;
}

void test_charges(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = own_beancounter(4201, 20, 30);
	KT_EXPECT(ub != nullptr);
	if (!ub)
		return;
	struct mm_struct *mm = ut_enter_new_mm();
	KT_EXPECT(mm && mm->mm_ub == ub);
	if (!mm)
		goto out;
	{
		// Ten private writable pages are charged whole; faulting four of
		// them moves them to the page-beancounter share.
		unsigned long a = umap(0, 10 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		KT_EXPECT_EQ(privvm(ub), 10UL);
		KT_EXPECT_EQ(ub->unused_privvmpages, 10UL);
		for (int i = 0; i < 4; i++)
			KT_EXPECT(put_ok(a + i * PAGE_SIZE, i));
		KT_EXPECT_EQ(privvm(ub), 10UL);
		KT_EXPECT_EQ(ub->unused_privvmpages, 6UL);
		KT_EXPECT(ub->held_pages == 4 * PB_PAGE);

		// A read-only mapping is not charged; making it writable charges
		// its pages (against the limit), making it read-only again
		// uncharges them.
		unsigned long r = umap(0, 5 * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
		KT_EXPECT_EQ(privvm(ub), 10UL);
		KT_EXPECT_EQ(sys_mprotect(r, 5 * PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
		KT_EXPECT_EQ(privvm(ub), 15UL);
		KT_EXPECT_EQ(sys_mprotect(r, 5 * PAGE_SIZE, PROT_READ), 0);
		KT_EXPECT_EQ(privvm(ub), 10UL);

		// Up to the barrier (20) an mmap succeeds, above it not; the
		// kernel's soft charge goes on to the limit (30), but a user
		// request carrying the soft-charge flag is held to the barrier.
		KT_EXPECT(!(umap(0, 10 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE) & ~PAGE_MASK));
		KT_EXPECT_EQ(privvm(ub), 20UL);
		KT_EXPECT_EQ((long)umap(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE), -ENOMEM);
		KT_EXPECT_EQ(sys_mmap2(0, PAGE_SIZE, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS | MAP_SOFTCHARGE, -1UL, 0),
			     -ENOMEM);
		KT_EXPECT_EQ(privvm(ub), 20UL);
		unsigned long soft = umap(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_SOFTCHARGE);
		KT_EXPECT(!(soft & ~PAGE_MASK));
		KT_EXPECT_EQ(privvm(ub), 21UL);

		// Unmapping gives everything back that it took.
		down_write(&mm->mmap_sem);
		KT_EXPECT_EQ(do_munmap(mm, a, 10 * PAGE_SIZE), 0);
		up_write(&mm->mmap_sem);
		KT_EXPECT_EQ(privvm(ub), 11UL);
		KT_EXPECT(ub->held_pages == 0);
	}
	// The thread exits with the space: the rest goes with it.
out:
	return;
}

// A failed move of mremap (its page table cannot be allocated) leaves the
// charges as they were: the new range's charge is returned once.
void test_mremap_failed_move(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = own_beancounter(4202, 4096, 4096);
	KT_EXPECT(ub != nullptr);
	if (!ub)
		return;
	struct mm_struct *mm = ut_enter_new_mm();
	if (!mm)
		return;
	unsigned long a = umap(0x10000000, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
	KT_EXPECT(put_ok(a, 1) && put_ok(a + PAGE_SIZE, 2));
	unsigned long privvm_before = privvm(ub), unused_before = ub->unused_privvmpages;
	unsigned long total_before = mm->total_vm;
	int areas_before = mm->map_count;

	// Page tables are charged to kmemsize against its limit: leave room
	// for an area record but not for a page table.
	struct ub_resource *k = &ub->parms[UB_KMEMSIZE];
	unsigned long saved_barrier = k->barrier, saved_limit = k->limit;
	k->limit = k->barrier = k->held + 1024;
	long r = sys_mremap(a, 2 * PAGE_SIZE, 2 * PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, 0x30000000);
	k->barrier = saved_barrier;
	k->limit = saved_limit;

	KT_EXPECT_EQ(r, -ENOMEM);
	KT_EXPECT_EQ(privvm(ub), privvm_before);
	KT_EXPECT_EQ(ub->unused_privvmpages, unused_before);
	KT_EXPECT_EQ(mm->total_vm, total_before);
	KT_EXPECT_EQ(mm->map_count, areas_before);
	KT_EXPECT_EQ(get_val(a), 1);
	KT_EXPECT_EQ(get_val(a + PAGE_SIZE), 2);

	// A move that works takes the pages along.
	r = sys_mremap(a, 2 * PAGE_SIZE, 3 * PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, 0x30000000);
	KT_EXPECT_EQ(r, 0x30000000L);
	KT_EXPECT_EQ(get_val(0x30000000 + PAGE_SIZE), 2);
	KT_EXPECT_EQ(get_val(a), -12345);
	KT_EXPECT_EQ(privvm(ub), privvm_before + 1);
}

// A file entry in an area that cannot be nonlinear is a corrupt page
// table: the fault is a SIGBUS, not an out-of-memory kill.
void test_corrupt_nonlinear_entry(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = ut_enter_new_mm();
	if (!mm)
		return;
	unsigned long a = umap(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KT_EXPECT(put_ok(a, 1));
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(mm, a, &ptl);
	KT_EXPECT(pte != nullptr);
	if (!pte)
		return;
	// Replace the page's entry by a file entry, as a corrupted table would.
	struct page *page = pte_page(*pte);
	struct vm_area_struct *vma = find_vma(mm, a);
	ptep_get_and_clear(mm, a, pte);
	page_remove_rmap(page, vma);
	pb_remove_ref(page, mm);
	dec_mm_counter(mm, _anon_rss);
	ub_unused_privvm_add(mm, vma, 1);
	set_pte_at(mm, a, pte, pgoff_to_pte(7));
	pte_unmap_unlock(pte, ptl);
	put_page(page);
	flush_tlb_mm(mm);

	down_read(&mm->mmap_sem);
	int fault = handle_mm_fault(mm, vma, a, 0);
	up_read(&mm->mmap_sem);
	KT_EXPECT_EQ(fault, VM_FAULT_SIGBUS);
	// The copy routines see the same refusal.
	KT_EXPECT_EQ(get_val(a), -12345);
}

// ---- kernel buffers handed to a process ---------------------------------------------

void test_vmalloc_into_user(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = ut_enter_new_mm();
	if (!mm)
		return;
	char *ubuf = (char *)vmalloc_user(4 * PAGE_SIZE);
	char *plain = (char *)vmalloc(4 * PAGE_SIZE);
	KT_EXPECT(ubuf && plain);
	if (!ubuf || !plain)
		goto out;
	for (int i = 0; i < 4; i++)
		*(int *)(ubuf + i * PAGE_SIZE) = 100 + i;
	{
		unsigned long a = umap(0, 3 * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
		struct vm_area_struct *vma = find_vma(mm, a);
		static const struct {
			int bytes;     // offset from ubuf (or from plain when negative)
			unsigned long pgoff;
		} refused[] = {
			{-1, 0},  // not made to be mapped by a process
			{16, 0},  // not page aligned
			{(int)PAGE_SIZE, 0}, // inside an area, not its start
			{0, 2},   // three pages from the third of four: one too many
			{0, 5},   // offset beyond the area
		};
		for (const auto &r : refused) {
			void *k = r.bytes < 0 ? (void *)plain : (void *)(ubuf + r.bytes);
			KT_EXPECT_EQ(remap_vmalloc_range(vma, k, r.pgoff), -EINVAL);
		}
		KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), 0UL);

		// From the second page on: the process sees the buffer itself,
		// and later kernel writes too.
		KT_EXPECT_EQ(remap_vmalloc_range(vma, ubuf, 1), 0);
		KT_EXPECT(vma->vm_flags & VM_RESERVED);
		KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), 3UL);
		KT_EXPECT_EQ(get_val(a), 101);
		KT_EXPECT_EQ(get_val(a + 2 * PAGE_SIZE), 103);
		*(int *)(ubuf + 2 * PAGE_SIZE + 64) = 77;
		KT_EXPECT_EQ(get_val(a + PAGE_SIZE + 64), 77);
		struct page *p = vmalloc_to_page(ubuf + PAGE_SIZE);
		KT_EXPECT_EQ(page_count(p), 2);
		KT_EXPECT_EQ(page_mapcount(p), 1);

		// Unmapping gives the pages back to the buffer alone.
		down_write(&mm->mmap_sem);
		KT_EXPECT_EQ(do_munmap(mm, a, 3 * PAGE_SIZE), 0);
		up_write(&mm->mmap_sem);
		KT_EXPECT_EQ(page_count(p), 1);
		KT_EXPECT_EQ(page_mapcount(p), 0);
		KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), 0UL);
	}
out:
	vfree(ubuf);
	vfree(plain);
}

// ---- page tables kept for reuse ----------------------------------------------------

// The kept tables of this processor: each must be blank (its first word is
// the list link) and charged to nobody, or the next address space would
// see an old page or pay for someone else's table.
void check_kept_tables(struct selftest_ctx *__kt, long at_least)
{
	add_preempt_count(1);
	long kept = 0, dirty = 0, charged = 0;
	for (void *t = __get_cpu_var(quicklist)[1].page; t; t = *(void **)t) {
		const pte_t *pte = (const pte_t *)t;
		for (unsigned i = 1; i < PTRS_PER_PTE; i++)
			dirty += pte_val(pte[i]) != 0;
		charged += virt_to_page(t)->bc.page_ub != nullptr;
		kept++;
	}
	sub_preempt_count(1);
	KT_EXPECT_EQ(dirty, 0L);
	KT_EXPECT_EQ(charged, 0L);
	KT_EXPECT(kept >= at_least);
}

struct page *table_of(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pgd_offset(mm, addr), addr);
	return pmd_present(*pmd) ? pmd_page(*pmd) : nullptr;
}

void test_kept_page_tables(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = own_beancounter(4202, 4096, 4096);
	KT_EXPECT(ub != nullptr);
	if (!ub)
		return;
	struct mm_struct *mm = ut_enter_new_mm();
	KT_EXPECT(mm != nullptr);
	if (!mm)
		return;
	// Pages on both sides of a table boundary, and a table with a page at
	// each end: an entry left in the first or the last slot of a table.
	const unsigned long edge = 0x20000000, far = edge + 2 * PGDIR_SIZE;
	const unsigned long at[] = {edge - 2 * PAGE_SIZE, edge - PAGE_SIZE, edge, edge + PAGE_SIZE, far,
				    far + PGDIR_SIZE - PAGE_SIZE};
	const int rw = PROT_READ | PROT_WRITE, fixed = MAP_PRIVATE | MAP_FIXED;
	for (int round = 0; round < 2; round++) {
		KT_EXPECT_EQ(umap(edge - 2 * PAGE_SIZE, 4 * PAGE_SIZE, rw, fixed), edge - 2 * PAGE_SIZE);
		// A whole table's span is a quarter of a 16 MB machine, more
		// than the overcommit guess may grant there; only its two end
		// pages are touched, so it reserves nothing.
		KT_EXPECT_EQ(umap(far, PGDIR_SIZE, rw, fixed | MAP_NORESERVE), far);
		// The second round gets the tables the first one left: no old
		// value shows through, and each table is charged again.
		for (unsigned long addr : at)
			KT_EXPECT_EQ(get_val(addr + 8), 0);
		for (unsigned long addr : at)
			KT_EXPECT(put_ok(addr + 8, (int)addr));
		KT_EXPECT_EQ(mm->nr_ptes, 3UL);
		// The list links its pages through their kernel address: only
		// low-memory tables can wait on it.
		long low = 0;
		const unsigned long one_per_table[] = {edge - PAGE_SIZE, edge, far};
		for (unsigned long addr : one_per_table) {
			struct page *table = table_of(mm, addr);
			KT_EXPECT(table && table->bc.page_ub == ub);
			low += table && !PageHighMem(table);
		}
		down_write(&mm->mmap_sem);
		KT_EXPECT_EQ(do_munmap(mm, edge - 2 * PAGE_SIZE, 4 * PAGE_SIZE), 0);
		KT_EXPECT_EQ(do_munmap(mm, far, PGDIR_SIZE), 0);
		up_write(&mm->mmap_sem);
		KT_EXPECT_EQ(mm->nr_ptes, 0UL);
		// With one processor the tables are freed at once, so all of
		// them wait on this one's list.
		check_kept_tables(__kt, num_online_cpus() == 1 ? low : 0);
	}
}

// ---- teardown and leaks --------------------------------------------------------------

int leak_child(void *arg)
{
	unsigned long a = *(unsigned long *)arg;
	(void)put_user(5, (int *)a);
	unsigned long b = umap(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	for (int i = 0; i < 4; i++)
		(void)put_user(i, (int *)(b + i * PAGE_SIZE));
	return 0;
}

void one_cycle(void)
{
	if (!ut_enter_new_mm())
		return;
	unsigned long a = umap(0, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	for (int i = 0; i < 8; i++)
		(void)put_user(i, (int *)(a + i * PAGE_SIZE));
	long pid = ut_spawn(leak_child, &a, SIGCHLD);
	if (pid > 0)
		(void)sys_wait4(pid, nullptr, 0, nullptr);
	(void)sys_mremap(a, 8 * PAGE_SIZE, 16 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
}

void cycles(struct selftest_ctx *__kt)
{
	for (int i = 0; i < 20; i++)
		ut_run_in_thread(__kt, [](struct selftest_ctx *) { one_cycle(); });
}

} // namespace

KSELFTEST_THREADS(usermm)
{
	struct user_beancounter *ub = top_beancounter(current->task_bc.exec_bc);
	ut_run_in_thread(KT_CTX, test_faults_and_areas);
	ut_run_in_thread(KT_CTX, test_fork_cow);
	ut_run_in_thread(KT_CTX, test_charges);
	ut_run_in_thread(KT_CTX, test_mremap_failed_move);
	ut_run_in_thread(KT_CTX, test_corrupt_nonlinear_entry);
	ut_run_in_thread(KT_CTX, test_vmalloc_into_user);
	ut_run_in_thread(KT_CTX, test_kept_page_tables);

	// Warm the caches once, then every page and charge comes back.
	cycles(KT_CTX);
	ut_wait_threads_settle();
	long free_before = free_pages_now();
	unsigned long privvm_before = privvm(ub), locked_before = ub->parms[UB_LOCKEDPAGES].held;
	u64 held_before = ub->held_pages;
	for (int i = 0; i < 5; i++)
		cycles(KT_CTX);
	ut_wait_threads_settle();
	KT_EXPECT_EQ(privvm(ub), privvm_before);
	KT_EXPECT_EQ(ub->parms[UB_LOCKEDPAGES].held, locked_before);
	KT_EXPECT(ub->held_pages == held_before);
	KT_EXPECT_EQ(free_pages_now(), free_before);
	check_kept_tables(KT_CTX, 0);
}
