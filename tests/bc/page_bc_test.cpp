// Page beancounters: the shares of a page's owners are powers of two that
// always add up to exactly one page, through any sequence of mappers coming
// and going, and each beancounter's held_pages is the sum of its shares.
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <random>

#include "hosted.h"
#include <kavix/beancounter.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include "fake_cpu.h"

extern "C" {
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
int printk_ratelimit(void) { return 1; }
unsigned long num_physpages = 1 << 14;
struct page *mem_map;
struct list_head ub_list_head = LIST_HEAD_INIT(ub_list_head);
// Slab and vmalloc memory from the C library.
struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*)(struct kmem_cache *, void *))
{
	return reinterpret_cast<struct kmem_cache *>(size);
}
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t) { return malloc(reinterpret_cast<size_t>(s)); }
void kmem_cache_free(struct kmem_cache *, void *p) { free(p); }
void *vmalloc(unsigned long size) { return malloc(size); }
// The records' references and the derived resources are not under test.
void __put_beancounter(struct user_beancounter *ub) { atomic_dec(&ub->refcount); }
void ub_update_resources_locked(struct user_beancounter *) {}
void ub_init_pbc(void);
// The I/O records are not under test: no page here is dirtied.
void ub_init_io(struct kmem_cache *) {}
}

namespace {

constexpr int NPAGES = 8, NUB = 4;

class PageBc : public ::testing::Test {
protected:
	struct page pages[NPAGES] = {};
	struct user_beancounter ub[NUB] = {};
	struct mm_struct mm[NUB] = {};

	static void SetUpTestSuite() { ub_init_pbc(); }
	void SetUp() override
	{
		mem_map = pages;
		for (int i = 0; i < NUB; i++) {
			ub[i].id = 100 + i;
			spin_lock_init(&ub[i].lock);
			mm[i].mm_ub = &ub[i];
		}
	}

	// The shares of the page's owners, per beancounter.
	std::map<int, u64> shares(struct page *page)
	{
		std::map<int, u64> out;
		struct page_beancounter *head = page->bc.page_pb;
		if (!head)
			return out;
		struct page_beancounter *pb = head;
		do {
			out[(int)(pb->bc - ub)] += PB_PAGE >> (pb->refcnt_shift >> 24);
			pb = list_entry(pb->page_list.next, struct page_beancounter, page_list);
		} while (pb != head);
		return out;
	}

	u64 page_total(struct page *page)
	{
		u64 sum = 0;
		for (auto &s : shares(page))
			sum += s.second;
		return sum;
	}

	void add(int p, int u)
	{
		struct page_beancounter *pbc;
		ASSERT_EQ(pb_alloc(&pbc), 0);
		pb_add_ref(&pages[p], &mm[u], &pbc);
		pb_free(&pbc);
	}
	void remove(int p, int u) { pb_remove_ref(&pages[p], &mm[u]); }
};

TEST_F(PageBc, OwnersSplitThePageAndGiveBackTheirShares)
{
	add(0, 0);
	EXPECT_EQ(ub[0].held_pages, PB_PAGE);
	// The same beancounter again only counts: its share stays.
	add(0, 0);
	EXPECT_EQ(ub[0].held_pages, PB_PAGE);
	add(0, 1);
	EXPECT_EQ(ub[0].held_pages, PB_PAGE / 2);
	EXPECT_EQ(ub[1].held_pages, PB_PAGE / 2);
	add(0, 2);
	auto s = shares(&pages[0]);
	// One half and two quarters, whoever got which.
	std::multiset<u64> got;
	for (auto &e : s)
		got.insert(e.second);
	EXPECT_EQ(got, (std::multiset<u64>{PB_PAGE / 4, PB_PAGE / 4, PB_PAGE / 2}));
	// Removing the owner of the half doubles both quarters.
	int half = 0;
	for (auto &e : s)
		if (e.second == PB_PAGE / 2)
			half = e.first;
	remove(0, half);
	if (half == 0)
		remove(0, 0); // it was mapped twice
	EXPECT_EQ(page_total(&pages[0]), PB_PAGE);
	for (auto &e : shares(&pages[0]))
		EXPECT_EQ(e.second, PB_PAGE / 2);
	for (int u = 0; u < 3; u++)
		for (int k = 0; k < 2; k++)
			remove(0, u);
	EXPECT_EQ(pages[0].bc.page_pb, nullptr);
	for (int u = 0; u < NUB; u++)
		EXPECT_EQ(ub[u].held_pages, 0u);
}

TEST_F(PageBc, SharesAlwaysAddUpToOnePage)
{
	std::mt19937 rng(12345);
	int maps[NPAGES][NUB] = {};
	for (int step = 0; step < 20000; step++) {
		int p = (int)(rng() % NPAGES), u = (int)(rng() % NUB);
		if (maps[p][u] && rng() % 2) {
			remove(p, u);
			maps[p][u]--;
		} else {
			add(p, u);
			maps[p][u]++;
		}
		u64 total = page_total(&pages[p]);
		bool mapped = false;
		for (int v = 0; v < NUB; v++)
			mapped |= maps[p][v] != 0;
		ASSERT_EQ(total, mapped ? PB_PAGE : 0) << "step " << step;
	}
	// held_pages of each beancounter is the sum of its shares.
	u64 held[NUB] = {};
	for (int p = 0; p < NPAGES; p++)
		for (auto &e : shares(&pages[p]))
			held[e.first] += e.second;
	for (int u = 0; u < NUB; u++)
		EXPECT_EQ(ub[u].held_pages, held[u]);
	for (int p = 0; p < NPAGES; p++)
		for (int u = 0; u < NUB; u++)
			while (maps[p][u]--)
				remove(p, u);
	for (int u = 0; u < NUB; u++)
		EXPECT_EQ(ub[u].held_pages, 0u);
}

} // namespace
