// Swap areas without a device: slot allocation by priority and in clusters,
// use counts up to their overflow, the entries refused and logged, extents
// of a swap file from a table of blocks, and the header checks.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include <kavix/swap.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/string.h>

namespace {
// The slot tests build areas in the global swap_info table with area(), set parts of the slot maps
// by hand and then call the allocator, so SwapTest resets the shared globals before each test. The
// extent test fills in a record itself and feeds it this block map through the bmap() below. The
// header tests go another way: header() builds a raw page in memory, and the two check functions
// read it without an area.
std::map<sector_t, sector_t> file_blocks; // a swap file's block map; absent: a hole
} // namespace

// Returns 0 for a block that is absent from the map, and the extent code takes that as a hole, so
// no test block may be mapped to 0.
extern "C" sector_t bmap(struct inode *, sector_t block)
{
	auto it = file_blocks.find(block);
	return it == file_blocks.end() ? 0 : it->second;
}

// The beancounter side of slot ownership: which owner each slot was
// charged to, as the area's owner table records it.
extern "C" void ub_swapentry_inc(struct swap_info_struct *si, unsigned long offset, struct user_beancounter *ub)
{
	// Written without a check, so swap_ubs must already point to a table of at least max entries.
	si->swap_ubs[offset] = ub;
}
extern "C" void ub_swapentry_dec(struct swap_info_struct *si, unsigned long offset)
{
	si->swap_ubs[offset] = nullptr;
}

namespace {

class SwapTest : public ::testing::Test {
protected:
	// Owns the slot maps that swap_map points into. An inner vector must not be resized while its
	// area is in use.
	std::vector<std::vector<unsigned short>> maps;

	void SetUp() override
	{
		// Extents go first, because zeroing a record would lose the head of its list and the nodes
		// on it.
		for (auto &si : swap_info)
			destroy_swap_extents_if_any(&si);
		for (auto &si : swap_info)
			si = {};
		// Both fields hold area numbers, and 0 is a valid one, so -1 stands for no area.
		swap_list = {-1, -1};
		nr_swapfiles = 0;
		nr_swap_pages = total_swap_pages = 0;
		// The limit on overflow messages counts across calls, so without this reset an earlier
		// overflow would use up part of it.
		swap_overflow = 0;
		maps.clear();
		maps.reserve(MAX_SWAPFILES);
		printk_log().clear();
	}
	void TearDown() override
	{
		for (auto &si : swap_info)
			destroy_swap_extents_if_any(&si);
	}
	static void destroy_swap_extents_if_any(swap_info_struct *si)
	{
		// A zeroed record has a null list pointer, not an empty list, and must be skipped. A list
		// already emptied by a test does pass through here again.
		if (si->extent_list.next)
			destroy_swap_extents(si);
	}

	// An enabled area of `slots` usable slots after its header slot.
	swap_info_struct *area(unsigned type, unsigned slots, int prio, bool noalloc = false)
	{
		swap_info_struct *p = &swap_info[type];
		// One entry more than the usable slots, for the header. With 10 slots, max is 11,
		// lowest_bit 1 and highest_bit 10.
		maps.emplace_back(slots + 1, 0);
		INIT_LIST_HEAD(&p->extent_list);
		p->swap_map = maps.back().data();
		// Keeps the header slot from being handed out or counted as free.
		p->swap_map[0] = SWAP_MAP_BAD;
		p->max = slots + 1;
		p->pages = slots;
		p->lowest_bit = p->cluster_next = 1;
		p->highest_bit = slots;
		p->flags = SWP_USED;
		EXPECT_EQ(add_swap_extent(p, 0, p->max, 1000 * (type + 1)), 1);
		p->curr_swap_extent = list_entry(p->extent_list.prev, struct swap_extent, list);
		// The count is one past the highest area number in use, not the number of enabled areas,
		// so it only ever grows here.
		if (type >= nr_swapfiles)
			nr_swapfiles = type + 1;
		spin_lock(&swap_lock);
		enable_swap_info(p, prio, noalloc);
		spin_unlock(&swap_lock);
		return p;
	}
};

// Areas 0 and 1 share priority 5 and alternate until their 600 slots are gone. Area 2 then gives
// its 50, and the next request fails although area 3 still has 50 free.
TEST_F(SwapTest, EqualPrioritiesTakeTurnsAndALowerOneWaits)
{
	area(0, 300, 5);
	area(1, 300, 5);
	area(2, 50, 2);
	area(3, 50, 1, true); // searched, never allocated from
	EXPECT_EQ(total_swap_pages, 700u);
	std::string order;
	for (int i = 0; i < 600; i++) {
		const swp_entry_t e = get_swap_page(nullptr);
		// A zero entry means failure. It cannot be mistaken for a slot, since it would name slot 0
		// of area 0, which is the header.
		ASSERT_NE(e.val, 0u);
		order += (char)('0' + swp_type(e));
	}
	std::string turns;
	for (int i = 0; i < 300; i++)
		turns += "10"; // the newer of two equals first
	EXPECT_EQ(order, turns);
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(swp_type(get_swap_page(nullptr)), 2u);
	EXPECT_EQ(get_swap_page(nullptr).val, 0u);
	EXPECT_EQ(nr_swap_pages, 50u); // the no-allocation area's slots
	// A full area has an empty search range: lowest_bit is 301 here and highest_bit 0.
	EXPECT_EQ(swap_info[0].lowest_bit, swap_info[0].max);
	EXPECT_EQ(swap_info[0].highest_bit, 0u);

	EXPECT_EQ(get_swap_page_of_type(3).val, 0u);
	EXPECT_EQ(get_swap_page_of_type(2).val, 0u); // full
}

TEST_F(SwapTest, AFreedSlotOfAHigherAreaMakesItTheNext)
{
	area(0, 10, 5);
	area(1, 10, 2);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(swp_type(get_swap_page(nullptr)), 0u);
	EXPECT_EQ(swp_type(get_swap_page(nullptr)), 1u);
	swap_free(swp_entry(0, 7));
	// Area 0 was full and the search had moved on to area 1. Freeing a slot must move the starting
	// point back, or the higher priority would be ignored.
	EXPECT_EQ(swap_list.next, 0);
	const swp_entry_t again = get_swap_page(nullptr);
	EXPECT_EQ(swp_type(again), 0u);
	EXPECT_EQ(swp_offset(again), 7u);
}

TEST_F(SwapTest, ClustersStartAtARunOf256FreeSlots)
{
	swap_info_struct *p = area(0, 1000, 0);
	for (unsigned s = 1; s <= 10; s++)
		p->swap_map[s] = 1;
	p->swap_map[200] = 1;
	// Marking slots by hand bypasses the allocator, so both the area's count and the global one
	// are corrected to match the 11 used slots.
	p->inuse_pages = 11;
	nr_swap_pages -= 11;
	// 11..199 is too short a run; 201..456 is the first of 256.
	EXPECT_EQ(swp_offset(get_swap_page(nullptr)), 201u);
	// The second request continues in the cluster just found, without a new search for a run.
	EXPECT_EQ(swp_offset(get_swap_page(nullptr)), 202u);
	// Fewer than 256 free slots: from the lowest free one.
	swap_info_struct *q = area(1, 300, 10);
	// Area 1 has priority 10 and is asked before area 0. With 61 of its 300 slots used, 239 are
	// free, too few for a cluster.
	for (unsigned s = 1; s <= 60; s++)
		q->swap_map[s] = 1;
	q->swap_map[62] = 1;
	q->inuse_pages = 61;
	nr_swap_pages -= 61;
	// The fallback search starts at lowest_bit, so it must be moved past the 60 slots filled by
	// hand.
	q->lowest_bit = 61;
	const swp_entry_t e = get_swap_page(nullptr);
	EXPECT_EQ(swp_type(e), 1u);
	EXPECT_EQ(swp_offset(e), 61u);
	EXPECT_EQ(swp_offset(get_swap_page(nullptr)), 63u); // past the used one
}

TEST_F(SwapTest, UseCountsOverflowAndStick)
{
	swap_info_struct *p = area(0, 10, 0);
	const swp_entry_t e = get_swap_page(nullptr);
	ASSERT_EQ(swp_offset(e), 1u);
	// One below the limit: the first duplicate reaches SWAP_MAP_MAX silently, and the second turns
	// the count into SWAP_MAP_OVERFLOW. From then on the true number of users is unknown, so
	// swap_free leaves the slot alone.
	p->swap_map[1] = SWAP_MAP_MAX - 1;
	EXPECT_EQ(swap_duplicate(e), 1);
	EXPECT_EQ(p->swap_map[1], SWAP_MAP_MAX);
	EXPECT_EQ(printk_log().find("swap entry overflow"), std::string::npos);
	EXPECT_EQ(swap_duplicate(e), 1);
	EXPECT_EQ(p->swap_map[1], SWAP_MAP_OVERFLOW);
	EXPECT_NE(printk_log().find("<4>swap_dup: swap entry overflow\n"), std::string::npos);
	swap_free(e);
	EXPECT_EQ(p->swap_map[1], SWAP_MAP_OVERFLOW);
	// Only the first five overflows are reported.
	printk_log().clear();
	for (unsigned s = 2; s <= 8; s++) {
		p->swap_map[s] = SWAP_MAP_MAX;
		EXPECT_EQ(swap_duplicate(swp_entry(0, s)), 1);
	}
	size_t n = 0;
	for (size_t at = 0; (at = printk_log().find("overflow", at)) != std::string::npos; at++)
		n++;
	// Seven slots overflow in the loop, but one of the five messages was already spent on slot 1.
	EXPECT_EQ(n, 4u);
}

TEST_F(SwapTest, ASlotIsChargedToItsOwnerUntilItsLastUseGoes)
{
	swap_info_struct *p = area(0, 10, 0);
	std::vector<user_beancounter *> owners(p->max, nullptr);
	p->swap_ubs = owners.data();
	// A made-up address that is only stored and compared, never dereferenced.
	auto *ub = reinterpret_cast<user_beancounter *>(0x1000);
	const swp_entry_t e = get_swap_page(ub), plain = get_swap_page(nullptr);
	ASSERT_NE(e.val, 0u);
	EXPECT_EQ(owners[swp_offset(e)], ub);
	EXPECT_EQ(owners[swp_offset(plain)], nullptr);
	// The count goes from 1 to 2, so the first swap_free leaves one use and the owner stays; the
	// second brings it to 0 and clears the owner.
	EXPECT_EQ(swap_duplicate(e), 1);
	swap_free(e);
	EXPECT_EQ(owners[swp_offset(e)], ub); // one use left
	swap_free(e);
	EXPECT_EQ(owners[swp_offset(e)], nullptr);
	swap_free(plain);
	// The record is global and outlives the local table, so the pointer must not be left behind.
	p->swap_ubs = nullptr;
}

TEST_F(SwapTest, BadEntriesAreRefusedAndLogged)
{
	swap_info_struct *p = area(0, 10, 0);
	p->swap_map[5] = SWAP_MAP_BAD;
	const swp_entry_t used = get_swap_page(nullptr);
	// The logged value shows how an entry is packed, with the area number from bit 27 up: area 7,
	// slot 1 gives 0x38000000 + 1. The cases are an area past the count, an offset equal to max,
	// and a slot with no users.
	struct {
		swp_entry_t e;
		const char *free_log;
	} cases[] = {
		{swp_entry(7, 1), "<3>swap_free: Bad swap file entry 38000001\n"},
		{swp_entry(0, 11), "<3>swap_free: Bad swap offset entry 0000000b\n"},
		{swp_entry(0, 9), "<3>swap_free: Unused swap offset entry 00000009\n"},
	};
	for (const auto &c : cases) {
		printk_log().clear();
		EXPECT_EQ(swap_duplicate(c.e), 0) << c.free_log;
		swap_free(c.e);
		EXPECT_NE(printk_log().find(c.free_log), std::string::npos) << printk_log();
	}
	EXPECT_EQ(swap_duplicate(swp_entry(0, 5)), 0); // bad page
	// Area 1 now passes the range check and is refused by its flags, which SetUp left at zero.
	nr_swapfiles = 2;			       // a record below the count, not in use
	printk_log().clear();
	swap_free(swp_entry(1, 1));
	EXPECT_NE(printk_log().find("Unused swap file entry 08000001"), std::string::npos);
	printk_log().clear();
	// The zero entry is ignored without a message, unlike the other bad ones.
	swap_free(swp_entry_t{0});
	EXPECT_EQ(printk_log(), "");
	const unsigned long before = nr_swap_pages;
	swap_free(used);
	EXPECT_EQ(nr_swap_pages, before + 1);
	EXPECT_EQ(p->swap_map[swp_offset(used)], 0);
}

TEST_F(SwapTest, FileExtentsFromItsBlockMap)
{
	struct inode ino{};
	struct address_space mapping{};
	struct file f{};
	ino.i_mode = S_IFREG;
	ino.i_blkbits = 10; // four blocks a page
	mapping.host = &ino;
	f.f_mapping = &mapping;
	swap_info_struct *p = &swap_info[0];
	INIT_LIST_HEAD(&p->extent_list);
	p->swap_file = &f;
	// An upper bound only; setup_swap_extents lowers it to the pages it finds, header included.
	p->max = 100;
	// Pages at blocks 400-403, 404-407, then a misaligned run from 409
	// (skipped block by block), then 800-803.
	file_blocks.clear();
	for (sector_t b = 0; b < 8; b++)
		file_blocks[b] = 400 + b;
	// File block 8 maps to 409, which is not a multiple of 4. Block 11 maps to 412, which is, but
	// block 12 jumps to 800, so no page can start there either.
	for (sector_t b = 8; b < 12; b++)
		file_blocks[b] = 401 + b;
	for (sector_t b = 12; b < 16; b++)
		file_blocks[b] = 800 + (b - 12);
	ino.i_size = 16 << 10;
	unsigned long long span = 0;
	// Pages 0 and 1 are adjacent on disk and merge into one extent; page 2 makes the second. The
	// three pages less the header leave 2 usable.
	EXPECT_EQ(setup_swap_extents(p, &span), 2);
	EXPECT_EQ(p->max, 3u);
	EXPECT_EQ(p->pages, 2u);
	EXPECT_EQ(map_swap_page(p, 0), 100u);
	EXPECT_EQ(map_swap_page(p, 1), 101u);
	EXPECT_EQ(map_swap_page(p, 2), 200u);
	// The header's page 100 is left out of the span: 200 - 101 + 1 = 100.
	EXPECT_EQ(span, 100u); // pages 101 to 200
	destroy_swap_extents(p);

	// Block 4 still starts an aligned page, so the hole is met inside that page and fails the
	// whole setup.
	file_blocks.erase(5);
	printk_log().clear();
	EXPECT_EQ(setup_swap_extents(p, &span), -EINVAL);
	EXPECT_NE(printk_log().find("<3>swapon: swapfile has holes\n"), std::string::npos);
	destroy_swap_extents(p);
}

// A header page: version, last_page, the bad-page list and a signature.
std::vector<unsigned char> header(unsigned version, unsigned last_page, std::vector<int> bad = {},
				  const char *magic = "SWAPSPACE2", int nr_bad = -1)
{
	std::vector<unsigned char> page(4096, 0);
	// Stores a 32-bit value lowest byte first, so a bad page of -1 becomes four 0xff bytes.
	auto put = [&](unsigned at, unsigned v) {
		for (int i = 0; i < 4; i++)
			page[at + i] = (unsigned char)(v >> (8 * i));
	};
	put(swap_header::version, version);
	put(swap_header::last_page, last_page);
	// A non-negative nr_bad overrides the real list length, which lets a header claim more entries
	// than it holds.
	put(swap_header::nr_badpages, nr_bad < 0 ? (unsigned)bad.size() : (unsigned)nr_bad);
	for (size_t i = 0; i < bad.size(); i++)
		put(swap_header::badpages + 4 * (unsigned)i, (unsigned)bad[i]);
	// Copies exactly 10 bytes without a terminator, so magic must have at least 10 characters.
	memcpy(&page[swap_header::magic], magic, 10);
	return page;
}

TEST(SwapHeader, ChecksByField)
{
	// A file_pages of 0 means the size is not known and is not compared. A null log means that no
	// message is checked, not that none was printed.
	struct {
		const char *what;
		std::vector<unsigned char> page;
		unsigned long file_pages;
		bool regular;
		int want;
		unsigned maxpages;
		const char *log;
	} cases[] = {
		{"good", header(1, 4095), 4096, false, 0, 4095, nullptr},
		{"cut to the entry limit", header(1, 0xffffffff), 0, false, 0, 0xfffffe, nullptr},
		{"old signature", header(1, 10, {}, "SWAP-SPACE"), 0, false, -EINVAL, 0,
		 "version 0 swap is no longer supported. Use mkswap -v1 /dev/x\n"},
		{"no signature", header(1, 10, {}, "SWAPSPACE3"), 0, false, -EINVAL, 0,
		 "Unable to find swap-space signature\n"},
		{"version", header(2, 10), 0, false, -EINVAL, 0, "Unable to handle swap header version 2\n"},
		{"no slots", header(1, 0), 0, false, -EINVAL, 0, nullptr},
		{"shorter than it says", header(1, 11), 10, false, -EINVAL, 0,
		 "Swap area shorter than signature indicates\n"},
		{"bad pages on a file", header(1, 10, {3}), 10, true, -EINVAL, 0, nullptr},
		{"638 bad pages", header(1, 1000, {}, "SWAPSPACE2", 638), 0, false, -EINVAL, 0, nullptr},
	};
	for (const auto &c : cases) {
		printk_log().clear();
		unsigned maxpages = 0;
		EXPECT_EQ(swap_header_check(c.page.data(), "/dev/x", c.file_pages, c.regular, &maxpages), c.want)
			<< c.what;
		// maxpages is compared only on success; the zeros in the refused rows are fillers.
		if (!c.want)
			EXPECT_EQ(maxpages, c.maxpages) << c.what;
		if (c.log)
			EXPECT_NE(printk_log().find(c.log), std::string::npos) << c.what;
	}
}

TEST(SwapHeader, BadPagesMarkTheirSlots)
{
	// On success, want is the number of usable slots: 10 less the header and two bad ones is 7.
	// With 3 slots and two of them bad, nothing is left and the area is refused.
	struct {
		const char *what;
		std::vector<int> bad;
		unsigned maxpages;
		int want;
	} cases[] = {
		{"two bad", {3, 7}, 10, 7},
		{"slot 0", {0, 3}, 10, -EINVAL},
		{"negative", {3, -1}, 10, -EINVAL},
		{"at the end", {10}, 10, -EINVAL},
		{"all bad", {1, 2}, 3, -EINVAL},
		{"only the header", {}, 1, -EINVAL},
	};
	for (const auto &c : cases) {
		printk_log().clear();
		// The map has exactly maxpages entries, so the bad page 10 in "at the end" lies one past
		// its last slot.
		std::vector<unsigned short> map(c.maxpages, 0);
		const auto page = header(1, c.maxpages, c.bad);
		EXPECT_EQ(swap_header_badpages(page.data(), map.data(), c.maxpages), c.want) << c.what;
		if (c.want > 0) {
			EXPECT_EQ(map[0], SWAP_MAP_BAD);
			for (int b : c.bad)
				EXPECT_EQ(map[b], SWAP_MAP_BAD) << c.what;
		}
		// Entries in range are applied even when another one is refused.
		if (std::string(c.what) == "slot 0")
			EXPECT_EQ(map[3], SWAP_MAP_BAD);
		// These two sizes pick out the rows refused for having no usable slot; the others fail on
		// a bad entry.
		if (c.want == -EINVAL && (c.maxpages == 3 || c.maxpages == 1))
			EXPECT_NE(printk_log().find("<4>Empty swap-file\n"), std::string::npos) << c.what;
	}
}

} // namespace
