// Which probed instructions may run in their slot with a jump back: never
// one that branches on the flags or traps, whatever its prefixes.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include <kavix/kprobes.h>

namespace {

int boost(std::vector<kprobe_opcode_t> bytes)
{
	bytes.resize(MAX_INSN_SIZE, 0x90);
	return can_boost(bytes.data());
}

TEST(KprobeBoost, Instructions)
{
	const struct {
		const char *what;
		std::vector<kprobe_opcode_t> bytes;
		int boostable;
	} cases[] = {
		{"mov %edx,%eax", {0x89, 0xd0}, 1},
		{"push %ebp", {0x55}, 1},
		{"ret", {0xc3}, 1},
		{"iret", {0xcf}, 1},
		{"cli", {0xfa}, 1},
		{"in", {0xec}, 1},
		{"far jmp", {0xea, 0, 0, 0, 0, 0x60, 0}, 1},
		{"jz short", {0x74, 0x05}, 0},
		{"jnz short", {0x75, 0x05}, 0},
		{"jg short", {0x7f, 0x05}, 0},
		{"jz near", {0x0f, 0x84, 0, 0, 0, 0}, 0},
		{"jnz near, cs hint", {0x2e, 0x0f, 0x85, 0, 0, 0, 0}, 0},
		{"jz short, ds hint", {0x3e, 0x74, 0x05}, 0},
		{"cmove", {0x0f, 0x44, 0xc2}, 1},
		{"rdtsc", {0x0f, 0x31}, 1},
		{"ud2", {0x0f, 0x0b}, 0},
		{"call rel", {0xe8, 0, 0, 0, 0}, 0},
		{"jmp rel", {0xe9, 0, 0, 0, 0}, 0},
		{"jmp short", {0xeb, 0x02}, 0},
		{"loop", {0xe2, 0xfe}, 0},
		{"jecxz", {0xe3, 0x02}, 0},
		{"far call", {0x9a, 0, 0, 0, 0, 0x60, 0}, 0},
		{"int3", {0xcc}, 0},
		{"int 0x80", {0xcd, 0x80}, 0},
		{"into", {0xce}, 0},
		{"bound", {0x62, 0x02}, 0},
		{"address size", {0x67, 0x8b, 0x00}, 0},
		{"hlt", {0xf4}, 0},
		{"group 3", {0xf7, 0xd8}, 0},
		{"inc/call group", {0xff, 0xd0}, 0},
		{"lock add", {0xf0, 0x01, 0x02}, 1},
		{"rep movsb", {0xf3, 0xa4}, 1},
		{"operand size mov", {0x66, 0x89, 0xd0}, 1},
		{"fs mov", {0x64, 0xa1, 0, 0, 0, 0}, 1},
		{"aam", {0xd4, 0x0a}, 1},
		{"shift", {0xd1, 0xe0}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(boost(c.bytes), c.boostable) << c.what;
}

// Prefixes filling the whole slot leave no instruction to decide on; a
// two-byte opcode whose second byte lies beyond the slot is not read.
TEST(KprobeBoost, PrefixesOnly)
{
	std::vector<kprobe_opcode_t> prefixes(MAX_INSN_SIZE, 0x66);
	EXPECT_EQ(can_boost(prefixes.data()), 0);
	std::vector<kprobe_opcode_t> late(MAX_INSN_SIZE + 1, 0x3e);
	late[MAX_INSN_SIZE - 1] = 0x0f;
	late[MAX_INSN_SIZE] = 0x31; // rdtsc, were it in the slot
	EXPECT_EQ(can_boost(late.data()), 0);
}

} // namespace
