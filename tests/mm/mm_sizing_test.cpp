// Zone arithmetic: buddy indexes, per-CPU list sizes, the watermark test,
// watermarks and low-memory reserves, table sizes, holes; and the way a
// firmware memory map becomes zone boundaries.
#include <gtest/gtest.h>
#include <string>

#include "fake_printk.h"

#include "hosted.h"
#include <asm/e820.h>
#include <asm/processor.h>
#include <kavix/mm_sizing.h>
#include <kavix/gfp.h>

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
unsigned long min_low_pfn, max_low_pfn, max_pfn;
unsigned long __FIXADDR_TOP = 0xfffff000;
}

using namespace mm_sizing;

// Every combination of the three deciding bits, with the other bits of the
// usual requests around them changing nothing.
TEST(GfpZone, DmaThenMovableHighThenHigh)
{
	const gfp_t others[] = { 0, GFP_KERNEL, GFP_ATOMIC | __GFP_COLD, GFP_KERNEL_UBC | __GFP_ZERO | __GFP_RECLAIMABLE };
	for (gfp_t other : others)
		for (unsigned int dma = 0; dma < 2; dma++)
			for (unsigned int high = 0; high < 2; high++)
				for (unsigned int movable = 0; movable < 2; movable++) {
					gfp_t gfp = other | (dma ? __GFP_DMA : 0) | (high ? __GFP_HIGHMEM : 0) |
						    (movable ? __GFP_MOVABLE : 0);
					int want = dma ? 0 : high && movable ? 3 : high ? 2 : 1;
					EXPECT_EQ(gfp_zone(gfp), want) << std::hex << gfp;
				}
	EXPECT_EQ(gfp_zone(GFP_HIGHUSER_MOVABLE), 3);
	EXPECT_EQ(gfp_zone(GFP_HIGHUSER), 2);
	EXPECT_EQ(gfp_zone(GFP_DMA | GFP_KERNEL), 0);
}

TEST(Buddy, IndexesPairAndCombine)
{
	// Frames 6 and 7 pair at order 0; the pair 4-7 with 0-3 at order 2.
	EXPECT_EQ(buddy_index(6, 0), 7UL);
	EXPECT_EQ(buddy_index(7, 0), 6UL);
	EXPECT_EQ(combined_index(7, 0), 6UL);
	EXPECT_EQ(buddy_index(4, 2), 0UL);
	EXPECT_EQ(combined_index(4, 2), 0UL);
	EXPECT_EQ(buddy_index(1024, 9), 1536UL);
	// Walking up from any frame always lands on an aligned block start.
	for (unsigned long idx = 0; idx < 2048; idx += 37) {
		unsigned long i = idx;
		for (unsigned o = 0; o < 10; o++) {
			EXPECT_EQ(buddy_index(buddy_index(i, o), o), i);
			i = combined_index(i, o);
			EXPECT_EQ(i & ((2UL << o) - 1), 0UL);
		}
	}
}

TEST(PerCpuLists, BatchFollowsZoneSize)
{
	struct {
		unsigned long present;
		int batch;
	} cases[] = {
		{ 4096, 0 },   // the 16 MB DMA zone: frees go straight back
		{ 8160, 0 },   // a 32 MB machine's Normal zone
		{ 16384, 3 },  // 64 MB: 16 / 4 = 4 -> 4 + 2 -> 4 - 1
		{ 127968, 31 },
		{ 262144, 31 }, // 1 GB: capped at 128 / 4 = 32 -> 31
		{ 4000000, 31 },
		{ 0, 0 },
	};
	for (auto &c : cases)
		EXPECT_EQ(zone_batch(c.present), c.batch) << c.present;

	pcp_sizes s = pageset_sizes(31);
	EXPECT_EQ(s.hot_high, 186);
	EXPECT_EQ(s.hot_batch, 31);
	EXPECT_EQ(s.cold_high, 62);
	EXPECT_EQ(s.cold_batch, 15);
	s = pageset_sizes(0);
	EXPECT_EQ(s.hot_high, 0);
	EXPECT_EQ(s.hot_batch, 1);
	EXPECT_EQ(s.cold_high, 0);
	EXPECT_EQ(s.cold_batch, 1);

	EXPECT_EQ(highmark_batch(3), 1);
	EXPECT_EQ(highmark_batch(100), 25);
	EXPECT_EQ(highmark_batch(10000), 96);
}

TEST(Watermark, FreeBlocksOfLowerOrdersDoNotCount)
{
	unsigned long nr_free[11] = {};
	// Order 0: free - 1 + 1 must exceed mark + reserve.
	EXPECT_TRUE(watermark_ok(101, 0, 100, 0, nr_free, 0));
	EXPECT_FALSE(watermark_ok(100, 0, 100, 0, nr_free, 0));
	EXPECT_FALSE(watermark_ok(110, 0, 100, 10, nr_free, 0)) << "the reserve adds to the mark";
	EXPECT_FALSE(watermark_ok(-5, 0, 0, 0, nr_free, 0)) << "a negative counter reads as empty";

	// ALLOC_HIGH halves the mark, ALLOC_HARDER takes another quarter off.
	EXPECT_TRUE(watermark_ok(51, 0, 100, 0, nr_free, ALLOC_HIGH_BIT));
	EXPECT_FALSE(watermark_ok(50, 0, 100, 0, nr_free, ALLOC_HIGH_BIT));
	EXPECT_TRUE(watermark_ok(39, 0, 100, 0, nr_free, ALLOC_HIGH_BIT | ALLOC_HARDER_BIT));
	EXPECT_FALSE(watermark_ok(38, 0, 100, 0, nr_free, ALLOC_HIGH_BIT | ALLOC_HARDER_BIT));

	// 1000 free pages all as single pages: enough for order 0, not order 2.
	nr_free[0] = 1000;
	EXPECT_TRUE(watermark_ok(1000, 0, 100, 0, nr_free, 0));
	EXPECT_FALSE(watermark_ok(1000, 2, 100, 0, nr_free, 0));
	// The same count held as order-2 blocks passes.
	nr_free[0] = 0;
	nr_free[2] = 250;
	EXPECT_TRUE(watermark_ok(1000, 2, 100, 0, nr_free, 0));
}

TEST(Watermarks, SharedByLowZonesHighZoneFloor)
{
	// min_free_kbytes 1024 on a 512 MB machine: 256 pages over 131040 low pages.
	watermarks dma = zone_watermarks(256, 3967, 3967 + 125947, false);
	watermarks normal = zone_watermarks(256, 125947, 3967 + 125947, false);
	EXPECT_EQ(dma.min + normal.min, 255UL); // shares round down
	EXPECT_EQ(normal.min, 248UL);
	EXPECT_EQ(normal.low, 248UL + 62);
	EXPECT_EQ(normal.high, 248UL + 124);

	struct {
		unsigned long present, min;
	} high[] = { { 1000, 32 }, { 32767, 32 }, { 40960, 40 }, { 132095, 128 }, { 132096, 128 }, { 900000, 128 } };
	for (auto &c : high)
		EXPECT_EQ(zone_watermarks(256, c.present, 131040, true).min, c.min) << c.present;
	// No minimum at all leaves low zones at 0 while high memory keeps its floor.
	EXPECT_EQ(zone_watermarks(0, 125947, 131040, false).min, 0UL);
	EXPECT_EQ(zone_watermarks(0, 5000, 131040, true).min, 32UL);
}

TEST(LowmemReserve, LowerZonesProtectedByTheSizeAbove)
{
	unsigned long present[4] = { 3967, 221093, 294880, 0 };
	int ratio[3] = { 256, 32, 32 };
	unsigned long r[4][4] = {};
	lowmem_reserves(present, 4, ratio, r);
	EXPECT_EQ(r[0][1], 221093UL / 256);
	EXPECT_EQ(r[0][2], (221093UL + 294880) / 256);
	EXPECT_EQ(r[1][2], 294880UL / 32);
	EXPECT_EQ(r[1][0], 0UL) << "higher zones keep nothing for lower requests";

	// Filled first, so that a zone's reserve against its own class must be
	// written as 0: the allocator's first pass leaves that reserve out.
	unsigned long own[4][4];
	for (auto &row : own)
		for (unsigned long &v : row)
			v = ~0UL;
	lowmem_reserves(present, 4, ratio, own);
	for (int k = 0; k < 4; k++)
		EXPECT_EQ(own[k][k], 0UL) << "zone " << k << " against its own class";

	int zero_ratio[3] = { 0, 32, 32 };
	unsigned long r2[4][4] = {};
	lowmem_reserves(present, 4, zero_ratio, r2);
	EXPECT_EQ(r2[0][2], 221093UL + 294880) << "a ratio below 1 counts as 1";
}

TEST(TableSizes, WaitTableAndPageBlockBitmap)
{
	EXPECT_EQ(wait_table_entries(0), 4UL);
	EXPECT_EQ(wait_table_entries(4096), 16UL);
	EXPECT_EQ(wait_table_entries(131040), 512UL);
	EXPECT_EQ(wait_table_entries(10000000), 4096UL);

	EXPECT_EQ(usemap_bytes(1), 4UL);       // one block: 3 bits in one word
	EXPECT_EQ(usemap_bytes(10 * 1024), 4UL); // 30 bits
	EXPECT_EQ(usemap_bytes(11 * 1024), 8UL); // 33 bits
	EXPECT_EQ(usemap_bytes(1024 * 1024), 384UL);
}

// The request is rounded up, then cut to the limit; requests from the
// command line may be anything an unsigned long holds.
TEST(TableSizes, HashTableRequestRoundedAndLimited)
{
	EXPECT_EQ(hash_table_log2(1, 1UL << 20), 0U);
	EXPECT_EQ(hash_table_log2(1000, 1UL << 20), 10U);
	EXPECT_EQ(hash_table_log2(1024, 1UL << 20), 10U);
	EXPECT_EQ(hash_table_log2(1UL << 21, 1UL << 20), 20U);
	EXPECT_EQ(hash_table_log2(3000, 3000), 11U) << "a limit that is no power of two rounds down";
	EXPECT_EQ(hash_table_log2(0x80000001UL, 4194304), 22U) << "past 2^31 the rounding must still end";
	EXPECT_EQ(hash_table_log2(0xffffffffUL, 0xffffffffULL), 31U);
}

TEST(Holes, AbsentPagesBetweenRanges)
{
	pfn_range r[] = { { 0, 159 }, { 256, 1000 }, { 2000, 3000 } };
	EXPECT_EQ(absent_pages_in_range(r, 3, 0, 4096), 4096UL - 159 - 744 - 1000);
	EXPECT_EQ(absent_pages_in_range(r, 3, 100, 300), 97UL + 0 - 0);
	EXPECT_EQ(absent_pages_in_range(r, 3, 1000, 2000), 1000UL);
	EXPECT_EQ(absent_pages_in_range(r, 3, 5, 5), 0UL);
}

// qemu's map of a 2 GB machine: the frame limits split it at 896 MB and the
// zones begin at 16 MB, the end of low memory and the end of RAM.
TEST(MapToZones, TwoGigabyteMachine)
{
	e820.nr_map = 0;
	add_memory_region(0, 0x9fc00, E820_RAM);
	add_memory_region(0x9fc00, 0x400, E820_RESERVED);
	add_memory_region(0xf0000, 0x10000, E820_RESERVED);
	add_memory_region(0x100000, 0x7fee0000, E820_RAM);
	add_memory_region(0x7ffe0000, 0x20000, E820_RESERVED);
	add_memory_region(0xfffc0000, 0x40000, E820_RESERVED);
	highmem_pages = (unsigned)-1;
	__VMALLOC_RESERVE = 128 << 20;
	find_max_pfn();
	unsigned long low = find_max_low_pfn();
	EXPECT_EQ(max_pfn, 524256UL);
	EXPECT_EQ(low, 229376UL);

	// One active range spans holes; the holes are absent from the zones only
	// when the ranges describe them, which the architecture does not do.
	pfn_range all[] = { { 0, max_pfn } };
	EXPECT_EQ(absent_pages_in_range(all, 1, 4096, low), 0UL);
	EXPECT_EQ(zone_batch(low - 4096), 31);
	EXPECT_EQ(zone_batch(max_pfn - low), 31);
	EXPECT_EQ(zone_watermarks(256, max_pfn - low, low, true).min, 128UL);
}

TEST(MapToZones, SmallMachineHasNoHighMemory)
{
	e820.nr_map = 0;
	add_memory_region(0, 0x9fc00, E820_RAM);
	add_memory_region(0x100000, 0x1ee0000, E820_RAM);
	highmem_pages = (unsigned)-1;
	__VMALLOC_RESERVE = 128 << 20;
	find_max_pfn();
	EXPECT_EQ(find_max_low_pfn(), 8160UL);
	EXPECT_EQ(max_pfn, 8160UL);
	EXPECT_EQ(highmem_pages, 0U);
}
