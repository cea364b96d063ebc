// Which instructions may run in a probe's slot with a jump back instead of
// being single-stepped: those whose effect does not depend on where they
// run, and that do not change the flow of control in a way the jump back
// would miss (conditional jumps above all: the jump would be taken or not
// depending on the flags, and only one way comes back).
#include <kavix/kprobes.h>

// Bit n: the two-byte opcode 0x0f n may be boosted.
static constexpr u32 twobyte_is_boostable[256 / 32] = {
	0x0000034c, 0x0002000f, 0x0000ffff, 0xc0f0cfff, 0xffff0000, 0xf8ffbb3b, 0xbb2eff03, 0x772ebb26,
};

KAPI int __kprobes can_boost(const kprobe_opcode_t *opcodes)
{
	const kprobe_opcode_t *p = opcodes;
	for (;;) {
		if (p - opcodes > MAX_INSN_SIZE - 1)
			return 0; // prefixes only
		kprobe_opcode_t opcode = *p++;
		if (opcode == 0x0f) {
			if (p - opcodes > MAX_INSN_SIZE - 1)
				return 0;
			return (twobyte_is_boostable[*p >> 5] >> (*p & 31)) & 1;
		}
		switch (opcode & 0xf0) {
		case 0x60:
			if (opcode >= 0x64 && opcode <= 0x66)
				continue; // fs, gs, operand size
			return opcode != 0x62 && opcode != 0x67;
		case 0x70:
			return 0; // conditional jumps
		case 0xc0:
			// Returns and enter/leave; not int3, int or into.
			return (opcode >= 0xc2 && opcode <= 0xcb) || opcode == 0xcf;
		case 0xd0:
			return opcode == 0xd4 || opcode == 0xd5 || opcode == 0xd7;
		case 0xe0:
			// in/out and the far jump; not loops, jecxz or relative
			// calls and jumps.
			return (opcode & 0x04) || opcode == 0xea;
		case 0xf0:
			if (opcode == 0xf0 || opcode == 0xf2 || opcode == 0xf3)
				continue; // lock, repne, rep
			return opcode == 0xf5 || (opcode >= 0xf8 && opcode <= 0xfd);
		default:
			if (opcode == 0x26 || opcode == 0x36 || opcode == 0x3e)
				continue; // es, ss, ds
			return opcode != 0x2e && opcode != 0x9a;
		}
	}
}
