// Exception tables and kernel-text tests: bisection over a sorted table
// (boundaries, gaps, misses), sorting the kernel's own table in place, fault
// fix-ups, and the inclusive bounds of the kernel text ranges.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

#include "hosted.h"
#include <asm/ptrace.h>
#include <kavix/extable.h>

// Stand-ins for the linker script's symbols: text ranges laid out in data,
// with a gap between them, and an unsorted kernel table in "__ex_table".
asm(".pushsection .data.fake_text, \"aw\"\n"
    ".byte 0\n"
    ".globl _stext\n_stext: .skip 64\n"
    ".globl _etext\n_etext: .byte 0\n"
    ".skip 31\n"
    ".globl _sinittext\n_sinittext: .skip 16\n"
    ".globl _einittext\n_einittext: .byte 0\n"
    ".skip 15\n"
    ".popsection\n");
extern "C" char _stext[], _etext[], _sinittext[], _einittext[];

__attribute__((used, section("__ex_table"))) static exception_table_entry kernel_table[] = {
	{0xc0100300, 0xc0200300}, {0xc0100100, 0xc0200100}, {0xc0100500, 0xc0200500},
	{0xc0100200, 0xc0200200}, {0xc0100400, 0xc0200400},
};

namespace {

TEST(Extable, SortThenSearchFindsEveryEntryAndOnlyThose)
{
	std::mt19937 rng(1);
	for (size_t n : {1u, 2u, 3u, 7u, 64u, 257u}) {
		std::vector<exception_table_entry> t;
		for (size_t k = 0; k < n; k++)
			t.push_back({0x1000 + 16 * (unsigned long)k, 0x9000 + (unsigned long)k});
		std::shuffle(t.begin(), t.end(), rng);
		sort_extable(t.data(), t.data() + t.size());
		ASSERT_TRUE(std::is_sorted(t.begin(), t.end(), [](auto &a, auto &b) { return a.insn < b.insn; }));

		const exception_table_entry *first = t.data(), *last = t.data() + n - 1;
		for (size_t k = 0; k < n; k++) {
			unsigned long insn = 0x1000 + 16 * k;
			const exception_table_entry *e = search_extable(first, last, insn);
			ASSERT_NE(e, nullptr) << n << " " << k;
			EXPECT_EQ(e->fixup, 0x9000 + k); // the pair stayed together
			EXPECT_EQ(search_extable(first, last, insn + 1), nullptr);
		}
		EXPECT_EQ(search_extable(first, last, 0x0fff), nullptr); // below the first
		EXPECT_EQ(search_extable(first, last, 0), nullptr);
		EXPECT_EQ(search_extable(first, last, 0x1000 + 16 * n), nullptr); // above the last
		EXPECT_EQ(search_extable(first, last, ~0UL), nullptr);
	}
}

TEST(Extable, KernelTableIsSortedOnceAndSearched)
{
	sort_main_extable();
	for (size_t k = 1; k < 5; k++)
		EXPECT_LT(kernel_table[k - 1].insn, kernel_table[k].insn);

	for (unsigned long insn = 0xc0100100; insn <= 0xc0100500; insn += 0x100) {
		const exception_table_entry *e = search_exception_tables(insn);
		ASSERT_NE(e, nullptr) << std::hex << insn;
		EXPECT_EQ(e->fixup, insn + 0x100000);
	}
	// No module is loaded: a miss in the kernel's table is a miss.
	EXPECT_EQ(search_exception_tables(0xc0100101), nullptr);
	EXPECT_EQ(search_exception_tables(0xc01000ff), nullptr);
	EXPECT_EQ(search_exception_tables(0xc0100501), nullptr);
}

TEST(Extable, FixupRedirectsOnlyListedInstructions)
{
	sort_main_extable();
	pt_regs regs;
	std::fill((char *)&regs, (char *)(&regs + 1), 0x11);

	regs.eip = (long)0xc0100300;
	EXPECT_EQ(fixup_exception(&regs), 1);
	EXPECT_EQ((unsigned long)regs.eip, 0xc0200300ul);

	pt_regs before;
	std::fill((char *)&before, (char *)(&before + 1), 0x11);
	before.eip = (long)0xc0100304;
	regs = before;
	EXPECT_EQ(fixup_exception(&regs), 0);
	EXPECT_TRUE(std::equal((char *)&regs, (char *)(&regs + 1), (char *)&before));
}

TEST(KernelText, BothRangesWithTheirBoundsIncluded)
{
	auto a = [](const char *p) { return (unsigned long)p; };
	struct Case {
		unsigned long addr;
		int text;
	} cases[] = {
		{a(_stext) - 1, 0}, {a(_stext), 1},      {a(_stext) + 10, 1}, {a(_etext), 1},
		{a(_etext) + 1, 0}, {a(_sinittext) - 1, 0}, {a(_sinittext), 1}, {a(_einittext), 1},
		{a(_einittext) + 1, 0}, {0, 0},          {~0UL, 0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(core_kernel_text(c.addr), c.text) << std::hex << c.addr;
		EXPECT_EQ(__kernel_text_address(c.addr), c.text) << std::hex << c.addr;
		EXPECT_EQ(kernel_text_address(c.addr), c.text) << std::hex << c.addr;
	}
}

} // namespace
