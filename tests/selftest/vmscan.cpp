// Page reclaim on the booted kernel: clean page-cache
// pages on the inactive list are detached and freed by direct reclaim and
// by the whole-memory shrink, while dirty pages, pages someone else holds
// and pages locked by someone else all stay in their cache. Pages of a
// mapped file are found in every area that maps them: their references
// are tested and cleared there, reclaim unmaps and frees the idle ones and
// keeps the one in use, and a later touch reads a freed page back. In a
// nonlinear area they are found by the walk that unmaps it a cluster at a
// time. Slab pages a shrinker frees count as progress, and laptop mode
// holds dirty pages back from the first passes.
#include "user_env.h"
#include <kavix/selftest.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/gfp.h>
#include <kavix/fs.h>
#include <kavix/pagemap.h>
#include <kavix/backing-dev.h>
#include <kavix/radix-tree.h>
#include <kavix/swap.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/vmstat.h>
#include <kavix/rmap.h>
#include <kavix/mman.h>
#include <kavix/highmem.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/slab.h>
#include <kavix/writeback.h>
#include <asm/uaccess.h>
#include "vmstat_fold.h"

namespace {

constexpr unsigned long nr_fixture = 96;

// A memory-only file's pages: no write-back, so a dirty page cannot go.
const struct address_space_operations no_writeback_aops = {};
struct backing_dev_info memory_only_bdi = {0, 0, BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK, nullptr, 0};

struct fixture {
	struct address_space mapping;
	struct page *pages[nr_fixture];
	struct page *dirty, *held, *locked;
};

void init_mapping(struct address_space *m)
{
	memset(m, 0, sizeof(*m));
	INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
	rwlock_init(&m->tree_lock);
	spin_lock_init(&m->i_mmap_lock);
	spin_lock_init(&m->private_lock);
	INIT_LIST_HEAD(&m->private_list);
	INIT_LIST_HEAD(&m->i_mmap_nonlinear);
	INIT_PRIO_TREE_ROOT(&m->i_mmap);
	m->a_ops = &no_writeback_aops;
	m->backing_dev_info = &memory_only_bdi;
	m->flags = GFP_HIGHUSER;
}

// Fills the cache with clean pages on the inactive list, held by the cache
// alone, except three that reclaim must leave.
bool fill(struct selftest_ctx *__kt, struct fixture *f)
{
	init_mapping(&f->mapping);
	for (unsigned long i = 0; i < nr_fixture; i++) {
		struct page *page = alloc_page(GFP_HIGHUSER);
		if (!page)
			return false;
		f->pages[i] = page;
		KT_EXPECT_EQ(add_to_page_cache(page, &f->mapping, i, GFP_KERNEL), 0);
		SetPageUptodate(page);
		unlock_page(page);
		lru_cache_add(page);
		put_page(page); // the cache and the pagevec hold it now
	}
	lru_add_drain();
	f->dirty = find_get_page(&f->mapping, 1);
	SetPageDirty(f->dirty);
	put_page(f->dirty);
	f->held = find_get_page(&f->mapping, 2); // a reference kept by "someone"
	f->locked = find_get_page(&f->mapping, 3);
	lock_page(f->locked);
	put_page(f->locked);
	KT_EXPECT_EQ(f->mapping.nrpages, nr_fixture);
	return true;
}

void check_survivors(struct selftest_ctx *__kt, struct fixture *f)
{
	KT_EXPECT(find_get_page(&f->mapping, 1) == f->dirty);
	KT_EXPECT(find_get_page(&f->mapping, 2) == f->held);
	KT_EXPECT(find_get_page(&f->mapping, 3) == f->locked);
	struct page *const kept[] = {f->dirty, f->held, f->locked};
	for (struct page *p : kept) {
		KT_EXPECT(p->mapping == &f->mapping && PageLRU(p));
		put_page(p);
	}
	KT_EXPECT(PageDirty(f->dirty));
	// Every other page left its cache (and, freed, may belong to anyone now).
	for (unsigned long i = 4; i < nr_fixture; i++)
		KT_EXPECT(f->pages[i]->mapping != &f->mapping);
}

void empty(struct fixture *f)
{
	unlock_page(f->locked);
	truncate_inode_pages(&f->mapping, 0);
	put_page(f->held);
}

long free_now(void)
{
	drain_local_pages();
	kt_fold_vm_stats();
	return global_page_state(NR_FREE_PAGES);
}

unsigned long kswapd_steal(void)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[KSWAPD_STEAL];
}

struct fixture f;

// ---- a mapped file --------------------------------------------------------------------

// Enough passes of direct reclaim to get through a large zone's older
// cache ahead of a test's own pages.
constexpr int max_passes = 512;
constexpr unsigned long nr_mapped = 64;
constexpr unsigned long kept_index = 5; // the page a process keeps using

struct mapped_file {
	struct inode inode;
	struct dentry dentry;
	struct vfsmount mnt;
	struct file file;
	unsigned reads[nr_mapped];
};
struct mapped_file mf;

unsigned char pattern(unsigned long index) { return (unsigned char)(0x80 | (index & 0x7f)); }

// Every page reads as its pattern; the reads of each page are counted.
int pattern_readpage(struct file *, struct page *page)
{
	if (page->index < nr_mapped)
		mf.reads[page->index]++;
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	memset(kaddr, pattern(page->index), PAGE_SIZE);
	kunmap_atomic(kaddr, KM_USER0);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

const struct address_space_operations pattern_aops = {.readpage = pattern_readpage};
// No readahead: each fault reads exactly its page.
struct backing_dev_info no_readahead_bdi = {0, 0, BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK, nullptr, 0};
const struct file_operations mapped_fops = {.mmap = generic_file_mmap};

// A file object the test owns: its last reference is never dropped.
struct address_space *setup_mapped_file(void)
{
	memset(&mf, 0, sizeof(mf));
	inode_init_once(&mf.inode);
	struct address_space *m = &mf.inode.i_data;
	mf.inode.i_mapping = m;
	mf.inode.i_mode = S_IFREG | 0444;
	mf.inode.i_size = nr_mapped * PAGE_SIZE;
	m->host = &mf.inode;
	m->a_ops = &pattern_aops;
	m->backing_dev_info = &no_readahead_bdi;
	m->flags = GFP_HIGHUSER;
	atomic_set(&mf.dentry.d_count, 1);
	mf.dentry.d_inode = &mf.inode;
	mf.file.f_path.dentry = &mf.dentry;
	mf.file.f_path.mnt = &mf.mnt;
	mf.file.f_op = &mapped_fops;
	atomic_set(&mf.file.f_count, 1);
	mf.file.f_flags = O_NOATIME;
	mf.file.f_mode = FMODE_READ;
	mf.file.f_mapping = m;
	file_ra_state_init(&mf.file.f_ra, m);
	return m;
}

unsigned long map_file(unsigned long pages)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(&mf.file, 0, pages * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
	up_write(&mm->mmap_sem);
	return a;
}

// The byte at addr through the process's mapping (faulting it in), or -1.
int touch(unsigned long addr)
{
	unsigned char v;
	if (get_user(v, (unsigned char *)addr))
		return -1;
	return v;
}

bool pte_mapped(unsigned long addr)
{
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(current->mm, addr, &ptl);
	if (!pte)
		return false;
	bool present = pte_present(*pte);
	pte_unmap_unlock(pte, ptl);
	return present;
}

// The reverse map of a file page: both areas that map it are found, their
// accessed bits tested and cleared, and unmapping removes every entry,
// refusing while one of them was used since the last look.
void test_file_rmap(struct selftest_ctx *__kt, unsigned long a)
{
	struct mm_struct *mm = current->mm;
	unsigned long b = map_file(2);
	KT_EXPECT(!IS_ERR_VALUE(b));
	if (IS_ERR_VALUE(b))
		return;
	KT_EXPECT_EQ(touch(a), (int)pattern(0));
	KT_EXPECT_EQ(touch(b), (int)pattern(0));
	struct page *page = find_get_page(&mf.inode.i_data, 0);
	KT_EXPECT(page != nullptr);
	if (!page)
		return;
	KT_EXPECT_EQ(mf.reads[0], 1u);
	KT_EXPECT_EQ(page_mapcount(page), 2);
	KT_EXPECT_EQ(page_referenced(page, 0), 2);
	KT_EXPECT_EQ(page_referenced(page, 0), 0);
	KT_EXPECT_EQ(touch(b), (int)pattern(0));
	KT_EXPECT_EQ(page_referenced(page, 0), 1);

	unsigned long rss = get_mm_counter(mm, _file_rss);
	lock_page(page);
	KT_EXPECT_EQ(touch(a), (int)pattern(0));
	KT_EXPECT_EQ(try_to_unmap(page, 0), SWAP_FAIL);
	KT_EXPECT(page_mapped(page));
	KT_EXPECT_EQ(try_to_unmap(page, 0), SWAP_SUCCESS);
	KT_EXPECT(!page_mapped(page));
	unlock_page(page);
	KT_EXPECT(!pte_mapped(a) && !pte_mapped(b));
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), rss - 2);
	// Still cached: the next touch maps it again without a read.
	KT_EXPECT_EQ(touch(b), (int)pattern(0));
	KT_EXPECT(page_mapped(page) && mf.reads[0] == 1u);
	put_page(page);
	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(do_munmap(mm, b, 2 * PAGE_SIZE), 0);
	up_write(&mm->mmap_sem);
}

// Reclaim of the mapped file: pages nobody touched since the last look are
// unmapped and freed, the page the process keeps touching stays mapped, and
// a freed page is read back at the next touch.
void test_reclaim_mapped(struct selftest_ctx *__kt, unsigned long a)
{
	struct mm_struct *mm = current->mm;
	struct address_space *m = &mf.inode.i_data;
	lru_add_drain_all();
	// The rmap case's second fault of page 0 moved it to the active list,
	// and the case left it mapped nowhere: reclaim deactivated it behind
	// the fill, met it only once the fill was gone and by then had gone on
	// at a higher priority to the page still in use. It goes now; the
	// last touch reads it back.
	KT_EXPECT_EQ(invalidate_mapping_pages(m, 0, 0), 1UL);
	for (unsigned long i = 1; i < nr_mapped; i++) {
		struct page *page = find_get_page(m, i);
		KT_EXPECT(page && PageLRU(page));
		if (page) {
			(void)page_referenced(page, 0); // as the last look would
			put_page(page);
		}
	}
	// Newer clean cache behind them on the inactive list, so that each
	// pass meets its goal before it grows strong enough to age mapped
	// pages off the active list.
	if (!fill(__kt, &f))
		return;
	// Whatever older cache the rest of the system left at the tail of the
	// list goes first, so the number of passes this takes depends on the
	// machine: the bound only keeps a broken reclaim from looping forever.
	struct zonelist *zl = &contig_page_data.node_zonelists[gfp_zone(GFP_HIGHUSER)];
	for (int i = 0; i < max_passes && m->nrpages > 1; i++) {
		KT_EXPECT_EQ(touch(a + kept_index * PAGE_SIZE), (int)pattern(kept_index));
		(void)try_to_free_pages(zl->zones, 0, GFP_KERNEL);
	}
	KT_EXPECT_EQ(m->nrpages, 1UL);
	KT_EXPECT(pte_mapped(a + kept_index * PAGE_SIZE));
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), 1UL);
	for (unsigned long i = 0; i < nr_mapped; i++) {
		KT_EXPECT_EQ(pte_mapped(a + i * PAGE_SIZE), i == kept_index);
		KT_EXPECT_EQ(touch(a + i * PAGE_SIZE + 100), (int)pattern(i));
		KT_EXPECT_EQ(mf.reads[i], i == kept_index ? 1u : 2u);
	}
	empty(&f);
}

void test_mapped_file(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = ut_enter_new_mm();
	KT_EXPECT(mm != nullptr);
	if (!mm)
		return;
	struct address_space *m = setup_mapped_file();
	unsigned long a = map_file(nr_mapped);
	KT_EXPECT(!IS_ERR_VALUE(a));
	if (IS_ERR_VALUE(a))
		return;
	for (unsigned long i = 0; i < nr_mapped; i++)
		KT_EXPECT_EQ(touch(a + i * PAGE_SIZE), (int)pattern(i));
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), nr_mapped);
	test_file_rmap(__kt, a);
	test_reclaim_mapped(__kt, a);
	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(do_munmap(mm, a, nr_mapped * PAGE_SIZE), 0);
	up_write(&mm->mmap_sem);
	KT_EXPECT(!mapping_mapped(m));
	truncate_inode_pages(m, 0);
	KT_EXPECT_EQ(m->nrpages, 0UL);
}

// ---- a nonlinear mapping of the file ---------------------------------------------------

constexpr unsigned long nl_base = 0x20000000; // on a reclaim cluster's boundary
constexpr unsigned long cluster_pages = 32;

pte_t pte_at(unsigned long addr)
{
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(current->mm, addr, &ptl);
	pte_t v = pte ? *pte : __pte(0);
	if (pte)
		pte_unmap_unlock(pte, ptl);
	return v;
}

unsigned long map_shared_at(unsigned long addr, unsigned long pages)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(&mf.file, addr, pages * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
	up_write(&mm->mmap_sem);
	return a;
}

// try_to_unmap of one file page, as reclaim calls it.
int unmap_page(struct page *page, int migration = 0)
{
	lock_page(page);
	int ret = try_to_unmap(page, migration);
	unlock_page(page);
	return ret;
}

// The file mapped backwards: area page i holds file page 63 - i, so no
// page sits at its linear offset and reclaim finds them only by walking
// the area in clusters. Each walk takes as many idle pages as the page had
// mappings, young ones are only aged, the cursor moves a cluster at a time
// and starts over after a full sweep, a locked area is left alone, and the
// pages taken leave file entries that the next touch reads back.
void test_nonlinear_walk(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = current->mm;
	unsigned long a = map_shared_at(nl_base, nr_mapped);
	KT_EXPECT_EQ(a, nl_base);
	if (a != nl_base)
		return;
	for (unsigned long i = 0; i < nr_mapped; i++)
		KT_EXPECT_EQ(sys_remap_file_pages(a + i * PAGE_SIZE, PAGE_SIZE, 0, nr_mapped - 1 - i, 0), 0L);
	struct vm_area_struct *vma = find_vma(mm, a);
	KT_EXPECT(vma->vm_flags & VM_NONLINEAR);
	KT_EXPECT(!list_empty(&mf.inode.i_data.i_mmap_nonlinear));
	for (unsigned long i = 0; i < nr_mapped; i++)
		KT_EXPECT_EQ(touch(a + i * PAGE_SIZE), (int)pattern(nr_mapped - 1 - i));
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), nr_mapped);

	struct page *page = find_get_page(&mf.inode.i_data, 0); // at the area's last page
	KT_EXPECT(page && page_mapcount(page) == 1);
	if (!page)
		return;
	// Every entry was just used: the first walk only ages them.
	KT_EXPECT_EQ(unmap_page(page), SWAP_AGAIN);
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), nr_mapped);
	KT_EXPECT(vma->vm_private_data == nullptr); // swept whole: starts over
	// Now the first cluster goes, the page's own cluster stays mapped.
	KT_EXPECT_EQ(unmap_page(page), SWAP_AGAIN);
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), nr_mapped - cluster_pages);
	KT_EXPECT_EQ((unsigned long)vma->vm_private_data, cluster_pages * PAGE_SIZE);
	KT_EXPECT(page_mapped(page));
	KT_EXPECT(pte_same(pte_at(a), pgoff_to_pte(nr_mapped - 1)));
	KT_EXPECT(pte_present(pte_at(a + cluster_pages * PAGE_SIZE)));
	// And then the page's own.
	KT_EXPECT_EQ(unmap_page(page), SWAP_SUCCESS);
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), 0UL);
	KT_EXPECT(pte_same(pte_at(a + (nr_mapped - 1) * PAGE_SIZE), pgoff_to_pte(0)));
	// The cursor stands at the end: the next walk resets it.
	KT_EXPECT_EQ(touch(a + (nr_mapped - 1) * PAGE_SIZE), (int)pattern(0));
	KT_EXPECT_EQ(unmap_page(page), SWAP_AGAIN);
	KT_EXPECT(vma->vm_private_data == nullptr);

	// A locked nonlinear area is not walked at all, unless for migration
	// (which ages young entries all the same).
	vma->vm_flags |= VM_LOCKED;
	KT_EXPECT_EQ(unmap_page(page), SWAP_FAIL);
	KT_EXPECT(page_mapped(page));
	KT_EXPECT_EQ(unmap_page(page, 1), SWAP_AGAIN);
	KT_EXPECT_EQ(unmap_page(page, 1), SWAP_SUCCESS);
	vma->vm_flags &= ~VM_LOCKED;

	// The file entries are read back: every page from its own offset.
	for (unsigned long i = 0; i < nr_mapped; i++)
		KT_EXPECT_EQ(touch(a + i * PAGE_SIZE + 7), (int)pattern(nr_mapped - 1 - i));

	// A forced write (as ptrace makes) into the read-only shared area
	// leaves a private copy in it. The cluster walk passes it by: it is no
	// file page, and no file entry could say where it came from.
	char v = 'p';
	KT_EXPECT_EQ(access_process_vm(current, a + 3 * PAGE_SIZE, &v, 1, 1), 1);
	KT_EXPECT_EQ(get_mm_counter(mm, _anon_rss), 1UL);
	for (int i = 0; i < 3; i++)
		(void)unmap_page(page);
	KT_EXPECT_EQ(touch(a + 3 * PAGE_SIZE), 'p');
	KT_EXPECT_EQ(get_mm_counter(mm, _anon_rss), 1UL);
	put_page(page);
	// Remapping over the copy drops it as the anonymous page it is.
	unsigned long file_rss = get_mm_counter(mm, _file_rss);
	KT_EXPECT_EQ(sys_remap_file_pages(a + 3 * PAGE_SIZE, PAGE_SIZE, 0, nr_mapped - 4, 0), 0L);
	KT_EXPECT_EQ(get_mm_counter(mm, _anon_rss), 0UL);
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), file_rss + 1);
	KT_EXPECT_EQ(touch(a + 3 * PAGE_SIZE), (int)pattern(nr_mapped - 4));

	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(do_munmap(mm, a, nr_mapped * PAGE_SIZE), 0);
	up_write(&mm->mmap_sem);
	KT_EXPECT_EQ(get_mm_counter(mm, _file_rss), 0UL);
	KT_EXPECT_EQ(get_mm_counter(mm, _anon_rss), 0UL);
	KT_EXPECT(list_empty(&mf.inode.i_data.i_mmap_nonlinear));
}

// A file whose dirty pages are accounted is cleaned through its tree of
// areas, which a nonlinear area leaves: the remap becomes a linear area of
// its own over the range instead.
struct backing_dev_info accounting_bdi = {0, 0, 0, nullptr, 0};

void test_nonlinear_emulated(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = current->mm;
	struct address_space *m = &mf.inode.i_data;
	m->backing_dev_info = &accounting_bdi;
	unsigned long a = map_shared_at(nl_base, 4);
	KT_EXPECT_EQ(a, nl_base);
	int areas = mm->map_count;
	KT_EXPECT_EQ(sys_remap_file_pages(a + PAGE_SIZE, PAGE_SIZE, 0, 10, 0), 0L);
	KT_EXPECT_EQ(mm->map_count, areas + 2);
	struct vm_area_struct *vma = find_vma(mm, a + PAGE_SIZE);
	KT_EXPECT(vma->vm_start == a + PAGE_SIZE && vma->vm_end == a + 2 * PAGE_SIZE);
	KT_EXPECT(vma->vm_pgoff == 10 && !(vma->vm_flags & VM_NONLINEAR));
	KT_EXPECT(list_empty(&m->i_mmap_nonlinear));
	KT_EXPECT_EQ(touch(a + PAGE_SIZE), (int)pattern(10));
	KT_EXPECT_EQ(touch(a + 2 * PAGE_SIZE), (int)pattern(2));
	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(do_munmap(mm, a, 4 * PAGE_SIZE), 0);
	up_write(&mm->mmap_sem);
	m->backing_dev_info = &no_readahead_bdi;
}

void test_nonlinear(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = ut_enter_new_mm();
	KT_EXPECT(mm != nullptr);
	if (!mm)
		return;
	struct address_space *m = setup_mapped_file();
	// Opened for writing, so that a shared mapping is a shared area.
	mf.file.f_mode = FMODE_READ | FMODE_WRITE;
	test_nonlinear_walk(__kt);
	test_nonlinear_emulated(__kt);
	KT_EXPECT(!mapping_mapped(m));
	truncate_inode_pages(m, 0);
	KT_EXPECT_EQ(m->nrpages, 0UL);
}

// ---- slab pages as progress, and laptop mode -----------------------------------------------

// A cache of half-page objects that only a shrinker empties: freeing its
// objects gives slab pages back, as the dentry and inode shrinkers do.
constexpr int nr_big = 512;
struct kmem_cache *big_cache;
void *big_objects[nr_big];
int big_left;

int shrink_big(int nr_to_scan, gfp_t)
{
	while (nr_to_scan-- > 0 && big_left)
		kmem_cache_free(big_cache, big_objects[--big_left]);
	return big_left;
}

struct shrinker big_shrinker = {shrink_big, DEFAULT_SEEKS, {nullptr, nullptr}, 0};

// A reclaim whose only progress is slab pages stops at its first, gentlest
// pass, as soon as those pages make a batch.
void test_slab_progress(struct selftest_ctx *__kt)
{
	big_cache = kmem_cache_create("kt-big", PAGE_SIZE / 2, 0, 0, nullptr);
	KT_EXPECT(big_cache != nullptr);
	if (!big_cache)
		return;
	for (big_left = 0; big_left < nr_big; big_left++)
		if (!(big_objects[big_left] = kmem_cache_alloc(big_cache, GFP_KERNEL)))
			break;
	KT_EXPECT_EQ(big_left, nr_big);
	register_shrinker(&big_shrinker);
	big_shrinker.nr = 2 * nr_big; // work carried over from earlier passes
	struct zonelist *zl = &contig_page_data.node_zonelists[gfp_zone(GFP_KERNEL)];
	struct reclaim_state rs = {0};
	current->reclaim_state = &rs; // as the allocator does
	KT_EXPECT_EQ(try_to_free_pages(zl->zones, 0, GFP_KERNEL), 1UL);
	current->reclaim_state = nullptr;
	unregister_shrinker(&big_shrinker);
	KT_EXPECT_EQ(big_left, 0);
	KT_EXPECT_EQ(rs.reclaimed_slab, 0UL); // taken as progress
	for (int i = 0; zl->zones[i]; i++)
		KT_EXPECT_EQ(zl->zones[i]->prev_priority, 12);
	while (big_left)
		kmem_cache_free(big_cache, big_objects[--big_left]);
	kmem_cache_destroy(big_cache);
}

// Dirty pages whose write the test sees: each write puts the page back
// dirty and active, and notes how many pages direct reclaim had scanned
// before the first one.
constexpr unsigned long nr_dirty = 64;
struct address_space dirty_mapping;
long scanned_at_first_write;

unsigned long direct_scans(void)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[PGSCAN_DIRECT_DMA] + events[PGSCAN_DIRECT_NORMAL] + events[PGSCAN_DIRECT_HIGH] +
	       events[PGSCAN_DIRECT_MOVABLE];
}

unsigned long scans_at_start;

int noting_writepage(struct page *page, struct writeback_control *)
{
	if (scanned_at_first_write < 0)
		scanned_at_first_write = (long)(direct_scans() - scans_at_start);
	SetPageDirty(page);
	return AOP_WRITEPAGE_ACTIVATE;
}

const struct address_space_operations noting_aops = {.writepage = noting_writepage};

// In laptop mode direct reclaim writes no dirty page before it has scanned
// more than a batch and a half and woken the write-back threads.
void test_laptop_mode(struct selftest_ctx *__kt)
{
	init_mapping(&dirty_mapping);
	dirty_mapping.a_ops = &noting_aops;
	for (unsigned long i = 0; i < nr_dirty; i++) {
		struct page *page = alloc_page(GFP_HIGHUSER);
		if (!page)
			break;
		KT_EXPECT_EQ(add_to_page_cache(page, &dirty_mapping, i, GFP_KERNEL), 0);
		SetPageUptodate(page);
		SetPageDirty(page);
		unlock_page(page);
		lru_cache_add(page);
		put_page(page);
	}
	lru_add_drain();
	// Earlier passes may have judged the zone unreclaimable while its lists
	// held only pages that must stay, and a pass then gives it only its
	// gentlest look. The verdict goes at the next free through the zone's
	// free lists, as in a running system: make that free now.
	if (struct page *page = alloc_page(GFP_HIGHUSER))
		__free_page(page);
	drain_local_pages();
	int saved = laptop_mode;
	laptop_mode = 5 * HZ;
	// A pass can scan no list at all: a zone given up as unreclaimable
	// is only looked at by the weakest pass, whose quota of a small list
	// builds up over calls. The checks below are of the first pass that
	// looked at the lists.
	struct zonelist *zl = &contig_page_data.node_zonelists[gfp_zone(GFP_HIGHUSER)];
	for (int i = 0; i < 64; i++) {
		scanned_at_first_write = -1;
		scans_at_start = direct_scans();
		(void)try_to_free_pages(zl->zones, 0, GFP_KERNEL);
		if (direct_scans() > scans_at_start)
			break;
	}
	laptop_mode = saved;
	// The events count a mapped page once where the pass counts it twice.
	KT_EXPECT(scanned_at_first_write < 0 || scanned_at_first_write > 48 / 2);
	KT_EXPECT(direct_scans() > scans_at_start); // the dirty pages were looked at
	for (unsigned long i = 0; i < nr_dirty; i++) {
		struct page *page = find_lock_page(&dirty_mapping, i);
		if (!page)
			continue;
		ClearPageDirty(page);
		unlock_page(page);
		put_page(page);
	}
	truncate_inode_pages(&dirty_mapping, 0);
	KT_EXPECT_EQ(dirty_mapping.nrpages, 0UL);
}

} // namespace

KSELFTEST_THREADS(vmscan)
{
	// Direct reclaim frees the clean pages in passes of growing strength.
	if (fill(__kt, &f)) {
		long before = free_now();
		struct zonelist *zl = &contig_page_data.node_zonelists[gfp_zone(GFP_HIGHUSER)];
		KT_EXPECT_EQ(try_to_free_pages(zl->zones, 0, GFP_KERNEL), 1UL);
		// Each pass stops once it has freed a batch; keep asking
		// until only the survivors are left.
		for (int i = 0; i < max_passes && f.mapping.nrpages > 3; i++)
			(void)try_to_free_pages(zl->zones, 0, GFP_KERNEL);
		KT_EXPECT_EQ(f.mapping.nrpages, 3UL);
		// Freed, give or take what other processors did meanwhile.
		KT_EXPECT(free_now() - before >= (long)(nr_fixture - 3) * 3 / 4);
		check_survivors(__kt, &f);
		empty(&f);
	}
	KT_EXPECT_EQ(f.mapping.nrpages, 0UL);

	// The whole-memory shrink: asked for more than there is, it frees
	// every clean page and leaves the others.
	if (fill(__kt, &f)) {
		unsigned long freed = shrink_all_memory(4 * nr_fixture);
		KT_EXPECT(freed >= nr_fixture - 3);
		KT_EXPECT_EQ(f.mapping.nrpages, 3UL);
		check_survivors(__kt, &f);
		empty(&f);
	}
	KT_EXPECT_EQ(f.mapping.nrpages, 0UL);

	// The daemon: a zone below its low mark wakes kswapd0, which frees
	// clean cache pages until the zone is above its high mark again. The
	// marks are raised just above what is free, within what the fixture
	// alone can give back.
	// The self-tests may run before the boot's last initcalls start it;
	// a wake-up only reaches it once it sleeps on its queue.
	KT_EXPECT_EQ(kswapd_run(0), 0);
	for (int i = 0; i < 200 && !waitqueue_active(&contig_page_data.kswapd_wait); i++)
		schedule_timeout_uninterruptible(1);
	struct task_struct *daemon = contig_page_data.kswapd;
	KT_EXPECT(daemon && strcmp(daemon->comm, "kswapd0") == 0);
	if (daemon && fill(__kt, &f)) {
		struct zone *zone = page_zone(f.pages[nr_fixture - 1]);
		unsigned long low = zone->pages_low, high = zone->pages_high;
		unsigned long steal = kswapd_steal();
		drain_local_pages();
		unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
		zone->pages_low = free + nr_fixture / 4;
		zone->pages_high = free + nr_fixture / 2;
		wakeup_kswapd(zone, 0);
		for (int i = 0; i < 200 && kswapd_steal() == steal; i++)
			schedule_timeout_uninterruptible(1);
		zone->pages_low = low;
		zone->pages_high = high;
		KT_EXPECT(kswapd_steal() > steal);
		KT_EXPECT(f.mapping.nrpages < nr_fixture);
		// What it could not take is still there.
		KT_EXPECT(find_get_page(&f.mapping, 1) == f.dirty);
		put_page(f.dirty);
		empty(&f);
	}

	test_slab_progress(__kt);
	test_laptop_mode(__kt);
	ut_run_in_thread(KT_CTX, test_mapped_file);
	ut_run_in_thread(KT_CTX, test_nonlinear);
}
