// The bitmap's counting side on the host: superblock refusals and random
// damage, the counter geometry, the write-count limit, the two-pass
// clearing on a fake clock with the page writes recorded, resync marks,
// and coarse counters when a counter page cannot be had.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include <kavix/string.h>
#include <kavix/raid/bitmap.h>

// Seams: the clock, the page writes (a copy of the page at each write),
// and the scheduler calls the counting side names but these tests never
// reach.
volatile unsigned long jiffies;
static std::vector<std::pair<unsigned long, std::vector<unsigned char>>> written;
void bitmap_write_page(struct bitmap *b, unsigned long index, int)
{
	const unsigned char *p = (const unsigned char *)b->area_pages[index];
	written.push_back({index, std::vector<unsigned char>(p, p + 4096)});
}
KAPI const char *md_name(mddev_t *) { return "md0"; }
KAPI void md_wakeup_thread(mdk_thread_t *) {}
KAPI void blk_unplug(struct request_queue *) {}
KAPI void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
KAPI void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) {}
KAPI void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
KAPI int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 0; }
KAPI void local_bh_disable(void) {}
KAPI void local_bh_enable_ip(unsigned long) {}
KAPI void schedule(void) { ADD_FAILURE() << "a write waited"; }

namespace {

constexpr unsigned long CHUNK = 64 << 10, SECTORS = CHUNK >> 9;

// A bitmap over `chunks` chunks of 64 KB, in memory only.
struct Bitmap {
	mddev_t mddev{};
	struct bitmap b{};
	std::vector<std::vector<unsigned char>> area;
	std::vector<void *> pages;
	std::vector<unsigned long> flags;
	explicit Bitmap(unsigned long chunks)
	{
		mddev.resync_max_sectors = chunks * SECTORS;
		b.mddev = &mddev;
		b.chunks = chunks;
		b.chunksize = CHUNK;
		b.chunk_shift = 16;
		b.daemon_sleep = 5;
		spin_lock_init(&b.lock);
		b.area_page_count = (bitmap_area_bytes(chunks) + 4095) / 4096;
		area.assign(b.area_page_count, std::vector<unsigned char>(4096));
		for (auto &a : area)
			pages.push_back(a.data());
		b.area_pages = pages.data();
		flags.assign(b.area_page_count, 0);
		b.area_page_flags = flags.data();
		EXPECT_EQ(bitmap_alloc_counters(&b), 0);
		written.clear();
	}
	~Bitmap() { bitmap_free_counters(&b); }
	bool bit(unsigned long chunk) const
	{
		const unsigned long pos = chunk + 2048;
		return area[pos / 32768][(pos % 32768) / 8] & (1 << (pos % 8));
	}
	bitmap_counter_t counter(unsigned long chunk)
	{
		int blocks;
		bitmap_counter_t *c = bitmap_get_counter(&b, (sector_t)chunk * SECTORS, &blocks, 0);
		return c ? *c : 0;
	}
	void pass(unsigned long seconds)
	{
		jiffies = jiffies + seconds * HZ;
		bitmap_daemon_work(&b);
	}
	// The chunk's bit in the last copy written of its page.
	bool on_disk(unsigned long chunk) const
	{
		const unsigned long pos = chunk + 2048;
		for (auto it = written.rbegin(); it != written.rend(); ++it)
			if (it->first == pos / 32768)
				return it->second[(pos % 32768) / 8] & (1 << (pos % 8));
		return false;
	}
};

bitmap_super_t good_sb()
{
	bitmap_super_t sb{};
	sb.magic = BITMAP_MAGIC;
	sb.version = 4;
	sb.chunksize = 4096;
	sb.daemon_sleep = 5;
	return sb;
}

TEST(BitmapSuperblock, RefusalsInOrder)
{
	static const struct {
		void (*change)(bitmap_super_t &);
		const char *why;
	} cases[] = {
		{[](bitmap_super_t &) {}, nullptr},
		{[](bitmap_super_t &s) { s.version = 3; }, nullptr},
		{[](bitmap_super_t &s) { s.daemon_sleep = 2147483; s.write_behind = 16383; }, nullptr},
		{[](bitmap_super_t &s) { s.magic ^= 1; s.version = 9; }, "bad magic"},
		{[](bitmap_super_t &s) { s.version = 5; }, "unrecognized superblock version"},
		{[](bitmap_super_t &s) { s.version = 2; }, "unrecognized superblock version"},
		{[](bitmap_super_t &s) { s.chunksize = 2048; }, "bitmap chunksize too small"},
		{[](bitmap_super_t &s) { s.chunksize = 6144; }, "bitmap chunksize not a power of 2"},
		{[](bitmap_super_t &s) { s.daemon_sleep = 0; }, "daemon sleep period out of range"},
		{[](bitmap_super_t &s) { s.daemon_sleep = 2147484; }, "daemon sleep period out of range"},
		{[](bitmap_super_t &s) { s.write_behind = 16384; }, "write-behind limit out of range (0 - 16383)"},
	};
	for (const auto &c : cases) {
		bitmap_super_t sb = good_sb();
		c.change(sb);
		const char *why = bitmap_sb_refusal(&sb);
		EXPECT_STREQ(why ? why : "", c.why ? c.why : "");
	}
}

TEST(BitmapSuperblock, RandomDamageAcceptedOnlyWhenValid)
{
	std::mt19937 rng(53);
	for (int i = 0; i < 20000; i++) {
		bitmap_super_t sb = good_sb();
		unsigned char *p = (unsigned char *)&sb;
		for (int k = 0; k < 3; k++)
			p[rng() % 64] = (unsigned char)rng();
		if (!bitmap_sb_refusal(&sb)) {
			ASSERT_EQ(sb.magic, (u32)BITMAP_MAGIC);
			ASSERT_TRUE(sb.version == 3 || sb.version == 4);
			ASSERT_TRUE(sb.chunksize >= 4096 && !(sb.chunksize & (sb.chunksize - 1)));
			ASSERT_TRUE(sb.daemon_sleep >= 1 && sb.daemon_sleep <= 2147483 && sb.write_behind <= 16383);
		}
	}
}

TEST(BitmapCounters, GeometryOf4096Chunks)
{
	Bitmap m(4096);
	EXPECT_EQ(m.b.page_count, 2UL);
	EXPECT_EQ(bitmap_area_bytes(4096), 512UL + 256);
	EXPECT_EQ(m.b.area_page_count, 1UL);
	// Counter pages appear with the first write to them and go with the
	// last clear.
	bitmap_startwrite(&m.b, 3000 * SECTORS, 8, 0);
	EXPECT_EQ(m.b.missing_count, 1UL);
	bitmap_endwrite(&m.b, 3000 * SECTORS, 8, 1, 0);
	m.pass(5);
	m.pass(5);
	EXPECT_EQ(m.b.missing_count, 2UL);
	EXPECT_FALSE(m.bit(3000));
}

TEST(BitmapCounters, WriteSpanningChunksCountsEach)
{
	Bitmap m(16);
	bitmap_startwrite(&m.b, 2 * SECTORS - 8, 16, 0);
	EXPECT_EQ(m.counter(1), 3);
	EXPECT_EQ(m.counter(2), 3);
	EXPECT_EQ(m.counter(3), 0);
	EXPECT_TRUE(m.bit(1) && m.bit(2) && !m.bit(3));
	EXPECT_TRUE(bitmap_needs_unplug(&m.b));
}

TEST(BitmapCounters, LimitOf16381WritesInFlight)
{
	Bitmap m(4);
	for (int i = 0; i < 16381; i++)
		bitmap_startwrite(&m.b, 0, 8, 0);
	EXPECT_EQ(m.counter(0), COUNTER_MAX);
	bitmap_endwrite(&m.b, 0, 8, 1, 0);
	// One slot free again: the next write takes it without waiting.
	bitmap_startwrite(&m.b, 0, 8, 0);
	EXPECT_EQ(m.counter(0), COUNTER_MAX);
	for (int i = 0; i < 16381; i++)
		bitmap_endwrite(&m.b, 0, 8, 1, 0);
	EXPECT_EQ(m.counter(0), 2);
}

TEST(BitmapDaemon, BitLeavesDiskTwoPassesAfterLastWrite)
{
	Bitmap m(16);
	jiffies = 1000;
	m.b.daemon_last_run = jiffies;
	bitmap_startwrite(&m.b, 5 * SECTORS, 8, 0);
	bitmap_startwrite(&m.b, 5 * SECTORS, 8, 0);
	bitmap_endwrite(&m.b, 5 * SECTORS, 8, 1, 0);
	// A pass before the sleep is over does nothing; one with a write in
	// flight leaves the count.
	m.pass(4);
	EXPECT_EQ(m.counter(5), 3);
	m.pass(1);
	EXPECT_EQ(m.counter(5), 3);
	bitmap_endwrite(&m.b, 5 * SECTORS, 8, 1, 0);
	EXPECT_EQ(m.counter(5), 2);
	m.pass(5);
	EXPECT_EQ(m.counter(5), 1);
	EXPECT_TRUE(m.bit(5));
	EXPECT_TRUE(written.empty() || m.on_disk(5));
	m.pass(5);
	EXPECT_EQ(m.counter(5), 0);
	EXPECT_FALSE(m.bit(5));
	ASSERT_FALSE(written.empty());
	EXPECT_FALSE(m.on_disk(5));
	// A failed write marks the chunk for resync: the daemon keeps it.
	bitmap_startwrite(&m.b, 6 * SECTORS, 8, 0);
	bitmap_endwrite(&m.b, 6 * SECTORS, 8, 0, 0);
	for (int i = 0; i < 3; i++)
		m.pass(5);
	EXPECT_TRUE(m.bit(6));
	EXPECT_EQ(m.counter(6), NEEDED_MASK | 2);
}

TEST(BitmapSync, MarkedChunksOnlyAndAbortKeepsMark)
{
	Bitmap m(16);
	m.area[0][256] = 0x0a; // chunks 1 and 3 marked on disk
	m.mddev.resync_start = 0;
	EXPECT_EQ(bitmap_load_bits(&m.b, 2 * SECTORS), 2UL);
	// Only chunks ending after the resync start need it.
	EXPECT_EQ(m.counter(1), 1);
	EXPECT_EQ(m.counter(3), NEEDED_MASK | 1);
	int blocks;
	EXPECT_EQ(bitmap_start_sync(&m.b, 0, &blocks, 0), 0);
	EXPECT_EQ(blocks, (int)SECTORS);
	EXPECT_EQ(bitmap_start_sync(&m.b, 3 * SECTORS + 8, &blocks, 0), 1);
	EXPECT_EQ(blocks, (int)SECTORS - 8);
	EXPECT_EQ(m.counter(3), RESYNC_MASK | 1);
	// A write during the resync keeps the chunk's mark.
	bitmap_startwrite(&m.b, 3 * SECTORS, 8, 0);
	EXPECT_EQ(m.counter(3), RESYNC_MASK | 3);
	bitmap_endwrite(&m.b, 3 * SECTORS, 8, 1, 0);
	bitmap_end_sync(&m.b, 3 * SECTORS, &blocks, 1);
	EXPECT_EQ(m.counter(3), NEEDED_MASK | 2);
	// Degraded: the chunk is synced but stays marked for the absent member.
	EXPECT_EQ(bitmap_start_sync(&m.b, 3 * SECTORS, &blocks, 1), 1);
	EXPECT_EQ(m.counter(3), NEEDED_MASK | 2);
	// Marked through bitmap_set_bits: past the end is ignored.
	bitmap_dirty_bits(&m.b, 14, 20);
	EXPECT_EQ(m.counter(15), NEEDED_MASK | 1);
	EXPECT_TRUE(m.bit(14) && m.bit(15));
}

TEST(BitmapCounters, CoarseCountersWithoutMemory)
{
	Bitmap m(4096);
	printk_log().clear();
	fakeslab::fail_next(1);
	bitmap_startwrite(&m.b, 10 * SECTORS, 8, 0);
	EXPECT_NE(printk_log().find("md0: bitmap_alloc_page FAILED\n"), std::string::npos);
	EXPECT_TRUE(m.b.counter_pages[0].borrowed);
	int blocks;
	// One counter covers chunks 0-1023; its span runs to the half's end.
	bitmap_counter_t *c = bitmap_get_counter(&m.b, 1000 * SECTORS, &blocks, 0);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(*c, 3);
	EXPECT_EQ(blocks, (int)(24 * SECTORS));
	EXPECT_EQ(m.counter(1024), 0);
	bitmap_endwrite(&m.b, 10 * SECTORS, 8, 1, 0);
	m.pass(5);
	EXPECT_EQ(*c, 1) << m.b.counter_pages[0].count;
	m.pass(5);
	EXPECT_FALSE(m.b.counter_pages[0].borrowed);
	EXPECT_FALSE(m.bit(10));
	EXPECT_EQ(m.b.missing_count, 2UL);
}

} // namespace
