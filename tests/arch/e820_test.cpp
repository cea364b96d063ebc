// Machine memory map: sanitising firmware lists (a table of maps plus a
// randomised comparison with a per-page model), the legacy-hole split, the
// mem/memmap/highmem/vmalloc options, the frame limits and the PCI gap.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fake_printk.h"
// Bound by reference, so clearing or comparing this name acts on the very string that printk_log()
// hands out.
static std::string &logged = printk_log();

#include "hosted.h"
#include <asm/e820.h>
#include <asm/processor.h>
#include <kavix/bootmem.h>
#include <kavix/errno.h>
#include <kavix/string.h>

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
unsigned long min_low_pfn, max_low_pfn, max_pfn;
// The vmalloc cases lower this to imitate a reservation at the top of the address space, so the
// fixture puts the value back before each test.
unsigned long __FIXADDR_TOP = 0xfffff000;
}

namespace {

// A map entry with value equality, so whole maps can be compared as vectors and a mismatch shows
// the complete list.
struct ent {
	u64 addr, size;
	u32 type;
	bool operator==(const ent &o) const { return addr == o.addr && size == o.size && type == o.type; }
};

// gtest uses this to print entries of a failed comparison. The stream goes back to decimal before
// the type, so type 12 reads as 12 and not as c.
std::ostream &operator<<(std::ostream &os, const ent &e)
{
	return os << std::hex << "[" << e.addr << "+" << e.size << std::dec << " t" << e.type << "]";
}

// Runs the sanitiser on a copy of the list and returns what the array holds afterwards, with the
// status in ret. The array has E820MAX slots, so the input must not be longer. After a refusal the
// returned list shows whether the input was left alone.
std::vector<ent> run_sanitize(const std::vector<ent> &in, int *ret)
{
	static e820entry map[E820MAX];
	for (size_t i = 0; i < in.size(); i++)
		map[i] = {in[i].addr, in[i].size, in[i].type};
	// The count goes in and comes back through this byte, and the loop below trusts the value
	// written back.
	u8 nr = in.size();
	*ret = sanitize_e820_map(map, &nr);
	std::vector<ent> out;
	for (int i = 0; i < nr; i++)
		out.push_back({map[i].addr, map[i].size, map[i].type});
	return out;
}

std::vector<ent> current_map()
{
	std::vector<ent> out;
	for (u32 i = 0; i < e820.nr_map; i++)
		out.push_back({e820.map[i].addr, e820.map[i].size, e820.map[i].type});
	return out;
}

// Replaces the global map by appending in the given order. Nothing is sorted or merged here, so
// tests can set up overlapping or unordered maps.
void set_map(const std::vector<ent> &in)
{
	e820.nr_map = 0;
	for (auto &e : in)
		add_memory_region(e.addr, e.size, e.type);
}

constexpr u32 RAM = E820_RAM, RES = E820_RESERVED, ACPI = E820_ACPI, NVS = E820_NVS;

TEST(E820Sanitize, TableOfMaps)
{
	struct {
		const char *what;
		std::vector<ent> in, out;
	} cases[] = {
		{"typical firmware map is unchanged",
		 {{0, 0x9fc00, RAM}, {0x9fc00, 0x400, RES}, {0xe0000, 0x20000, RES}, {0x100000, 0x1ff00000, RAM}},
		 {{0, 0x9fc00, RAM}, {0x9fc00, 0x400, RES}, {0xe0000, 0x20000, RES}, {0x100000, 0x1ff00000, RAM}}},
		{"reserved inside usable splits it",
		 {{0, 0x1000000, RAM}, {0x200000, 0x100000, RES}},
		 {{0, 0x200000, RAM}, {0x200000, 0x100000, RES}, {0x300000, 0xd00000, RAM}}},
		{"overlapping usable entries merge",
		 {{0, 0x200000, RAM}, {0x100000, 0x300000, RAM}},
		 {{0, 0x400000, RAM}}},
		{"adjacent entries of one type merge",
		 {{0x100000, 0x100000, RAM}, {0, 0x100000, RAM}},
		 {{0, 0x200000, RAM}}},
		{"contained entry of the same type disappears",
		 {{0, 0x10000, RAM}, {0x1000, 0x1000, RAM}},
		 {{0, 0x10000, RAM}}},
		{"unsorted entries come out sorted, holes stay",
		 {{0x100000, 0x100000, RAM}, {0xf0000, 0x10000, RES}, {0, 0x9f000, RAM}},
		 {{0, 0x9f000, RAM}, {0xf0000, 0x10000, RES}, {0x100000, 0x100000, RAM}}},
		{"higher type wins: NVS over ACPI over reserved",
		 {{0x1000, 0x3000, ACPI}, {0x3000, 0x2000, RES}, {0x2000, 0x1000, NVS}},
		 {{0x1000, 0x1000, ACPI}, {0x2000, 0x1000, NVS}, {0x3000, 0x1000, ACPI}, {0x4000, 0x1000, RES}}},
		{"unknown types are kept and outrank the known ones",
		 {{0, 0x4000, RES}, {0x1000, 0x1000, 12}},
		 {{0, 0x1000, RES}, {0x1000, 0x1000, 12}, {0x2000, 0x2000, RES}}},
		{"entries of size 0 vanish",
		 {{0, 0x1000, RAM}, {0x500, 0, RES}, {0x2000, 0x1000, RAM}},
		 {{0, 0x1000, RAM}, {0x2000, 0x1000, RAM}}},
		{"identical duplicates collapse",
		 {{0x1000, 0x1000, RES}, {0x1000, 0x1000, RES}},
		 {{0x1000, 0x1000, RES}}},
		{"reserved hole ending exactly where usable resumes",
		 {{0, 0x3000, RAM}, {0x1000, 0x1000, RES}, {0x2000, 0x1000, RAM}},
		 {{0, 0x1000, RAM}, {0x1000, 0x1000, RES}, {0x2000, 0x1000, RAM}}},
		{"memory above 4 GB",
		 {{0x100000000ULL, 0x40000000, RAM}, {0, 0x9fc00, RAM}},
		 {{0, 0x9fc00, RAM}, {0x100000000ULL, 0x40000000, RAM}}},
	};
	// The vector comparison covers order and length too, so a leftover or unmerged entry fails as
	// surely as a wrong address.
	for (auto &c : cases) {
		int ret;
		EXPECT_EQ(run_sanitize(c.in, &ret), c.out) << c.what;
		EXPECT_EQ(ret, 0) << c.what;
	}
}

// A refusal must return -1 and leave the list as it was. In the second case the last entry starts
// 0x1000 below 2^64 and is 0x2000 long, so its end wraps round to 0x1000.
TEST(E820Sanitize, RefusesListsItCannotUse)
{
	struct {
		const char *what;
		std::vector<ent> in;
	} cases[] = {
		{"one entry", {{0x1000, 0x1000, RES}}},
		{"end beyond 2^64", {{0, 0x1000, RAM}, {~0ULL - 0xfff, 0x2000, RES}}},
	};
	for (auto &c : cases) {
		int ret;
		EXPECT_EQ(run_sanitize(c.in, &ret), c.in) << c.what;
		EXPECT_EQ(ret, -1) << c.what;
	}

	// A count byte above the list's 128 slots is garbage, not a licence to
	// read past the list.
	e820entry big[E820MAX + 1] = {};
	// 129 still fits the count byte, and the array really has that many elements, so the test
	// itself stays within bounds.
	u8 nr = E820MAX + 1;
	EXPECT_EQ(sanitize_e820_map(big, &nr), -1);
	EXPECT_EQ(nr, E820MAX + 1);
}

TEST(E820Sanitize, OutputStopsAt128Entries)
{
	// One big usable range pierced by 127 reserved pages: 255 pieces.
	std::vector<ent> in{{0, 0x10000000, RAM}};
	// Reserved pages start 0x2000 apart and are 0x1000 long, which leaves one usable page between
	// neighbours. With the big range that makes 128 input entries, exactly filling the array in
	// run_sanitize().
	for (int i = 0; i < 127; i++)
		in.push_back({0x100000 + i * 0x2000ULL, 0x1000, RES});
	int ret;
	auto out = run_sanitize(in, &ret);
	EXPECT_EQ(ret, 0);
	ASSERT_EQ(out.size(), 128u);
	EXPECT_EQ(out[0], (ent{0, 0x100000, RAM}));
	EXPECT_EQ(out[1], (ent{0x100000, 0x1000, RES}));
	// After out[0], reserved page i lands at index 2i+1 and the usable page behind it at 2i+2.
	// Index 126 is therefore the gap after page 62, and index 127 is reserved page 63, the last
	// that fits.
	EXPECT_EQ(out[126], (ent{0x100000 + 62 * 0x2000ULL + 0x1000, 0x1000, RAM}));
	EXPECT_EQ(out[127], (ent{0x100000 + 63 * 0x2000ULL, 0x1000, RES}));
}

// Builds the expected map a second way: each page takes the highest type covering it, then runs of
// equal pages become entries. All addresses are page multiples, so the model loses nothing.
TEST(E820Sanitize, RandomisedAgainstPerPageModel)
{
	// A fixed seed repeats the same 400 lists on each run, so the round number in a failure
	// message is enough to find the list again.
	std::mt19937 rng(820);
	constexpr int PAGES = 64;
	for (int round = 0; round < 400; round++) {
		// At least two entries, because a list of one is refused.
		int n = 2 + rng() % 12;
		std::vector<ent> in;
		// Zero marks a page that no entry covers, which is why the random types start at 1.
		u32 model[PAGES] = {};
		for (int i = 0; i < n; i++) {
			// About one entry in five is empty. The others have 1 to PAGES - s pages, so s + len
			// never passes the end of the model.
			u64 s = rng() % PAGES, len = rng() % 5 == 0 ? 0 : 1 + rng() % (PAGES - s);
			u32 type = 1 + rng() % 5;
			in.push_back({s * 0x1000, len * 0x1000, type});
			for (u64 p = s; p < s + len; p++)
				model[p] = std::max(model[p], type);
		}
		std::vector<ent> want;
		for (int p = 0; p < PAGES; p++) {
			if (!model[p])
				continue;
			// A page extends the last entry only if the type is equal and the entry ends exactly
			// where the page begins; a hole between two equal ranges keeps them apart.
			if (!want.empty() && want.back().type == model[p] && want.back().addr + want.back().size == p * 0x1000ULL)
				want.back().size += 0x1000;
			else
				want.push_back({p * 0x1000ULL, 0x1000, model[p]});
		}
		int ret;
		ASSERT_EQ(run_sanitize(in, &ret), want) << "round " << round;
	}
}

// The functions under test work on globals, so each test starts from an empty map, an empty log
// and default options.
class E820 : public ::testing::Test {
protected:
	void SetUp() override
	{
		e820.nr_map = 0;
		logged.clear();
		highmem_pages = -1;
		__VMALLOC_RESERVE = 128 << 20;
		__FIXADDR_TOP = 0xfffff000;
		user_defined_memmap = 0;
		max_pfn = 0;
	}
};

TEST_F(E820, CopySplitsUsableMemoryAroundTheLegacyHole)
{
	e820entry fw[] = {
		{0, 0x100000, RAM},         // cut to 640 KB
		{0x90000, 0x170000, RAM},   // split in two
		{0xa0000, 0x60000, RAM},    // entirely in the hole: dropped
		{0xc0000, 0x140000, RAM},   // keeps only the part from 1 MB
		{0xe0000, 0x20000, RES},    // other types untouched
	};
	// The second entry runs from 0x90000 to 0x200000 and becomes 0x90000-0xa0000 plus
	// 0x100000-0x200000. Copying does not sanitise: the duplicate range from 1 MB stays, and the
	// order is that of the input.
	EXPECT_EQ(copy_e820_map(fw, 5), 0);
	EXPECT_EQ(current_map(), (std::vector<ent>{{0, 0xa0000, RAM},
						  {0x90000, 0x10000, RAM},
						  {0x100000, 0x100000, RAM},
						  {0x100000, 0x100000, RAM},
						  {0xe0000, 0x20000, RES}}));

	e820.nr_map = 0;
	// A list with a single entry is refused here as well.
	EXPECT_EQ(copy_e820_map(fw, 1), -1);
	// The second entry starts at the last byte of the address space, so adding its size of 2 wraps
	// the end to 1.
	e820entry bad[] = {{0, 0x1000, RAM}, {~0ULL, 2, RES}};
	EXPECT_EQ(copy_e820_map(bad, 2), -1);
}

TEST_F(E820, AddBeyondCapacityIsDroppedWithMessage)
{
	for (int i = 0; i < E820MAX; i++)
		add_memory_region(i * 0x1000ULL, 0x1000, RAM);
	// Filling the last slot is still quiet; the message belongs to the entry after it, which
	// leaves the count at E820MAX.
	EXPECT_TRUE(logged.empty());
	add_memory_region(0x1000000, 0x1000, RES);
	EXPECT_EQ(e820.nr_map, (u32)E820MAX);
	EXPECT_EQ(logged, "<3>Ooops! Too many entries in the memory map!\n");
}

TEST_F(E820, PrintFormat)
{
	set_map({{0, 0x9fc00, RAM}, {0x9fc00, 0x400, RES}, {0xfec00000, 0x1000, ACPI}, {0x100000000ULL, 0x1000, NVS},
		 {0x200000000ULL, 0x1000, 12}});
	// The second address of each line is the exclusive end: 0x9fc00 + 0x400 prints as a0000. A
	// type without a name is shown by its number.
	print_memory_map("BIOS-e820");
	EXPECT_EQ(logged, " BIOS-e820: 0000000000000000 - 000000000009fc00 (usable)\n"
			  " BIOS-e820: 000000000009fc00 - 00000000000a0000 (reserved)\n"
			  " BIOS-e820: 00000000fec00000 - 00000000fec01000 (ACPI data)\n"
			  " BIOS-e820: 0000000100000000 - 0000000100001000 (ACPI NVS)\n"
			  " BIOS-e820: 0000000200000000 - 0000000200001000 type 12\n");
}

const std::vector<ent> pc_map = {{0, 0x9fc00, RAM},
				 {0x9fc00, 0x400, RES},
				 {0xe0000, 0x20000, RES},
				 {0x100000, 0x7f00000, RAM}, // to 128 MB
				 {0xfec00000, 0x1000, RES}};

// 64M is 0x4000000, so the range from 1 MB shrinks to 0x4000000 - 0x100000 = 0x3f00000. The
// reserved entry at 0xfec00000 lies behind the cut and goes too, although it is not usable memory.
TEST_F(E820, MemOptionCutsAndDropsEverythingAfter)
{
	set_map(pc_map);
	char arg[] = "64M";
	EXPECT_EQ(parse_mem(arg), 0);
	EXPECT_EQ(current_map(), (std::vector<ent>{{0, 0x9fc00, RAM},
						  {0x9fc00, 0x400, RES},
						  {0xe0000, 0x20000, RES},
						  {0x100000, 0x3f00000, RAM}}));
	EXPECT_EQ(user_defined_memmap, 1);
	EXPECT_NE(logged.find(" limit_regions start: 0000000000000000"), std::string::npos);
	EXPECT_NE(logged.find(" limit_regions endfor: 0000000000100000 - 0000000004000000 (usable)\n"),
		  std::string::npos);

	// A limit inside the legacy hole: the first usable entry reaching it
	// starts above it and goes too.
	set_map(pc_map);
	// The first usable entry ends at 0x9fc00, short of the limit, so it stays along with the two
	// reserved ones; the range from 1 MB and the entry behind it go.
	limit_regions(0xa0000);
	EXPECT_EQ(current_map().size(), 3u);

	// No usable entry reaches the limit: nothing changes.
	set_map(pc_map);
	logged.clear();
	limit_regions(1ULL << 32);
	EXPECT_EQ(current_map(), pc_map);
	EXPECT_NE(logged.find(" limit_regions endfunc: "), std::string::npos);

	EXPECT_EQ(parse_mem(nullptr), -EINVAL);
}

TEST_F(E820, MemNopentiumDropsLargePages)
{
	boot_cpu_data.x86_capability[0] = 0xffffffff;
	char arg[] = "nopentium";
	EXPECT_EQ(parse_mem(arg), 0);
	// Bit 3 is the large-page (PSE) feature, and the other 31 bits must survive. The memory map is
	// not touched, so user_defined_memmap stays 0.
	EXPECT_EQ(boot_cpu_data.x86_capability[0], 0xfffffff7u);
	EXPECT_EQ(disable_pse, 1);
	EXPECT_EQ(user_defined_memmap, 0);
}

TEST_F(E820, MemmapExactmapAndTypedRanges)
{
	set_map(pc_map);
	char exact[] = "exactmap", low[] = "640K@0", high[] = "255M@1M", acpi[] = "64K#0x7ff0000",
	     res[] = "4K$0xfec00000";
	// exactmap has to come first because it empties the map that the later options fill. It
	// records the old top frame before that: 128 MB / 4 KB = 0x8000.
	EXPECT_EQ(parse_memmap(exact), 0);
	EXPECT_EQ(saved_max_pfn, 0x8000UL);
	EXPECT_EQ(user_defined_memmap, 1);
	EXPECT_EQ(e820.nr_map, 0u);
	EXPECT_EQ(parse_memmap(low), 0);
	EXPECT_EQ(parse_memmap(high), 0);
	EXPECT_EQ(current_map(), (std::vector<ent>{{0, 0xa0000, RAM}, {0x100000, 0xff00000, RAM}}));
	EXPECT_EQ(parse_memmap(acpi), 0);
	EXPECT_EQ(parse_memmap(res), 0);
	// The separator picks the type: @ usable, # ACPI, $ reserved. This range overlaps the usable
	// one from 1 MB, yet it is simply appended.
	EXPECT_EQ(current_map()[2], (ent{0x7ff0000, 0x10000, ACPI}));
	EXPECT_EQ(current_map()[3], (ent{0xfec00000, 0x1000, RES}));

	// A bare size behaves as mem=.
	set_map(pc_map);
	user_defined_memmap = 0;
	char bare[] = "32M";
	EXPECT_EQ(parse_memmap(bare), 0);
	// The limit is 0x2000000, which leaves 0x1f00000 from 1 MB on; that entry is last because the
	// reserved one above it was dropped.
	EXPECT_EQ(current_map().back(), (ent{0x100000, 0x1f00000, RAM}));
	EXPECT_EQ(user_defined_memmap, 1);
	EXPECT_EQ(parse_memmap(nullptr), -EINVAL);
}

// Partial pages do not count. The range 0x1800-0x2800 rounds inwards to start and end at frame 2,
// which leaves nothing. Reserved memory is ignored however high it lies.
TEST_F(E820, MaxPfnCountsWholeUsablePages)
{
	set_map({{0, 0x9fc00, RAM}, {0x1800, 0x1000, RAM}, {0x100000, 0x5ff00000, RAM}, {0xfec00000, 0x1000, RES}});
	find_max_pfn();
	EXPECT_EQ(max_pfn, 0x60000UL);

	set_map({{0x1800, 0x1000, RAM}, {0xf0000000, 0x1000000, RES}});
	find_max_pfn();
	// The previous call left 0x60000 here, so zero also shows that the search starts afresh.
	EXPECT_EQ(max_pfn, 0UL) << "a usable entry without a whole page adds nothing";
}

// Low memory is at most 1 GB less the vmalloc reserve: 128 MB gives 896 MB, or 0x38000 frames, and
// 256 MB gives 0x30000. A highmem= size can lower max_pfn on a big machine, or take frames from
// low memory on a small one. With 512 MB, asking for 480 MB would leave 32 MB low, under the 64 MB
// floor.
TEST_F(E820, LowAndHighMemorySplit)
{
	struct {
		const char *what;
		unsigned long pfn;
		unsigned highmem; // -1: not given
		unsigned vmalloc_mb;
		unsigned long want_low, want_max;
		unsigned want_highmem;
		const char *message;
	} cases[] = {
		{"1.5 GB default", 0x60000, -1U, 128, 0x38000, 0x60000, 0x28000, ""},
		{"1.5 GB highmem=0", 0x60000, 0, 128, 0x38000, 0x38000, 0, ""},
		{"1.5 GB highmem=256M", 0x60000, 0x10000, 128, 0x38000, 0x48000, 0x10000, ""},
		{"1.5 GB highmem=1G", 0x60000, 0x40000, 128, 0x38000, 0x60000, 0,
		 "only 640MB highmem pages available, ignoring highmem size of 1024MB.\n"},
		{"6 GB", 0x180000, -1U, 128, 0x38000, 0x100000, 0x148000,
		 "<4>Warning only 4GB will be used.\n<4>Use a kernel built for more than 4GB.\n"},
		{"1.5 GB vmalloc=256M", 0x60000, -1U, 256, 0x30000, 0x60000, 0x30000, ""},
		{"512 MB default", 0x20000, -1U, 128, 0x20000, 0x20000, 0, ""},
		{"512 MB highmem=256M", 0x20000, 0x10000, 128, 0x10000, 0x20000, 0x10000, ""},
		{"512 MB highmem=600M", 0x20000, 0x25800, 128, 0x20000, 0x20000, 0,
		 "<3>highmem size specified (600MB) is bigger than pages available (512MB)!.\n"},
		{"512 MB highmem=480M", 0x20000, 0x1e000, 128, 0x20000, 0x20000, 0,
		 "<3>highmem size 480MB results in smaller than 64MB lowmem, ignoring it.\n"},
	};
	for (auto &c : cases) {
		logged.clear();
		// The call reads these globals and may rewrite max_pfn and highmem_pages, so all three
		// inputs are set again for each case.
		max_pfn = c.pfn;
		highmem_pages = c.highmem;
		__VMALLOC_RESERVE = c.vmalloc_mb << 20;
		EXPECT_EQ(find_max_low_pfn(), c.want_low) << c.what;
		EXPECT_EQ(max_pfn, c.want_max) << c.what;
		EXPECT_EQ(highmem_pages, c.want_highmem) << c.what;
		EXPECT_EQ(logged, c.message) << c.what;
	}
}

TEST_F(E820, HighmemOption)
{
	char hm[] = "512M";
	EXPECT_EQ(parse_highmem(hm), 0);
	// The option is given in bytes but stored in pages: 512 MB / 4 KB = 0x20000.
	EXPECT_EQ(highmem_pages, 0x20000u);
	EXPECT_EQ(parse_highmem(nullptr), -EINVAL);
}

// An accepted reserve must keep low memory, the vmalloc area and the kmap
// area apart for any amount of memory; anything else is refused and named.
TEST_F(E820, VmallocOptionBounds)
{
	struct {
		const char *arg;
		unsigned long fixaddr_top;
		unsigned int want_mb; // the reserve afterwards (128: unchanged)
		bool refused;
	} cases[] = {
		{"192M", 0xfffff000, 192, false},
		{"24M", 0xfffff000, 24, false},   // the vmalloc area still starts below the kmap area
		{"23M", 0xfffff000, 128, true},
		{"1M", 0xfffff000, 128, true},
		{"0", 0xfffff000, 128, true},
		{"960M", 0xfffff000, 960, false}, // 64 MB left directly mapped
		{"961M", 0xfffff000, 128, true},
		{"1G", 0xfffff000, 128, true},
		{"4G", 0xfffff000, 128, true},    // must not wrap to a small reserve
		{"5G", 0xfffff000, 128, true},
		{"88M", 0xfbfff000, 88, false},   // 64 MB reserved at the top moves the minimum up
		{"87M", 0xfbfff000, 128, true},
	};
	for (auto &c : cases) {
		// gtest runs SetUp once per test, not per row, so it is called by hand to restore the 128
		// MB reserve and clear the log. The row's top address must be set after it, or it would be
		// overwritten.
		SetUp();
		__FIXADDR_TOP = c.fixaddr_top;
		char arg[16];
		strcpy(arg, c.arg);
		// A refused size still returns 0; the unchanged reserve and the logged message are what
		// tell it apart.
		EXPECT_EQ(parse_vmalloc(arg), 0) << c.arg;
		EXPECT_EQ(__VMALLOC_RESERVE, c.want_mb << 20) << c.arg;
		EXPECT_EQ(logged.find("ignored") != std::string::npos, c.refused) << c.arg << ": " << logged;
		// Whatever is kept passes mem_init's layout checks even when low
		// memory reaches as far as the reserve lets it.
		u64 top = __FIXADDR_TOP, lowmem_end = 0xc0000000ULL + (0x40000000ULL - __VMALLOC_RESERVE);
		// With 24M low memory could end at 0xfe800000, so this gives 0xff000000, below the kmap
		// area at 0xff800000. With 23M it would come out at 0xff800000 itself, leaving no room,
		// hence the minimum.
		u64 vmalloc_start = (lowmem_end + (16 << 20) - 1) & ~((8ULL << 20) - 1);
		u64 pkmap_base = (top - 0x5fe000) & ~((4ULL << 20) - 1);
		EXPECT_LE(pkmap_base + (4 << 20), top - 0x1ec000) << c.arg;
		EXPECT_LE(vmalloc_start, pkmap_base - 8192) << c.arg;
		// At 960M exactly 64 MB of the kernel's 1 GB remains for the direct mapping; one megabyte
		// more breaks this bound.
		EXPECT_GE(0x40000000ULL - __VMALLOC_RESERVE, 64ULL << 20) << c.arg;
	}
	EXPECT_EQ(parse_vmalloc(nullptr), -EINVAL);
}

TEST_F(E820, PciGap)
{
	// Usable memory ends at 0xe0000000, so the gap up to 4 GB is 0x20000000 long. The expected
	// start lies 0x2000000 above its beginning, a sixteenth of the gap.
	set_map({{0, 0x9fc00, RAM}, {0x100000, 0xdff00000, RAM}});
	e820_register_memory();
	EXPECT_EQ(pci_mem_start, 0xe2000000UL);
	EXPECT_EQ(logged, "Allocating PCI resources starting at e2000000 (gap: e0000000:20000000)\n");

	set_map({{0, 0x9fc00, RAM}, {0x100000, 0x1ff00000, RAM}, {0xfec00000, 0x1000, RES}, {0xfee00000, 0x1000, RES},
		 {0x100000000ULL, 0x100000000ULL, RAM}});
	e820_register_memory();
	EXPECT_EQ(pci_mem_start, 0x30000000UL); // gap 0x20000000-0xfec00000, round 256 MB

	// Memory right up to 4 GB: the default guess stays.
	set_map({{0, 0xfff00000, RAM}, {0xfff00000, 0x100000, RES}});
	e820_register_memory();
	// The earlier 0x30000000 must not linger: each call works out the start anew, even when there
	// is no gap to use.
	EXPECT_EQ(pci_mem_start, 0x10100000UL);
}

// Range ends are exclusive and type 0 matches any type. 0x9f000-0xa0000 is usable up to 0x9fc00
// and reserved after it, so it is fully mapped for type 0 but only partly for usable memory. The
// hole 0xa0000-0x100000 touches entries on both sides and still counts as unmapped.
TEST_F(E820, AnyAndAllMapped)
{
	set_map({{0, 0x9fc00, RAM}, {0x9fc00, 0x400, RES}, {0x100000, 0x100000, RAM}, {0x200000, 0x100000, RAM}});
	struct {
		u64 s, e;
		unsigned type;
		int any, all;
	} cases[] = {
		{0, 0x1000, RAM, 1, 1},
		{0x9f000, 0xa0000, RAM, 1, 0},
		{0x9f000, 0xa0000, 0, 1, 1},
		{0x9fc00, 0xa0000, RES, 1, 1},
		{0xa0000, 0x100000, 0, 0, 0},
		{0x180000, 0x280000, RAM, 1, 1}, // spans two adjacent entries
		{0x180000, 0x380000, RAM, 1, 0},
		{0x100000, 0x200000, ACPI, 0, 0},
		{0x300000, 0x400000, 0, 0, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(e820_any_mapped(c.s, c.e, c.type), c.any) << std::hex << c.s << "-" << c.e;
		EXPECT_EQ(e820_all_mapped(c.s, c.e, c.type), c.all) << std::hex << c.s << "-" << c.e;
	}
}

} // namespace
