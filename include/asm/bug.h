// Internal consistency checks. A fatal check is a ud2 instruction with an
// entry in the bug table naming its source file and line; the invalid-opcode
// trap finds the entry and reports it before the oops.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct bug_entry {
	unsigned long bug_addr;
	const char *file;
	unsigned short line;
	unsigned short flags;
};
static_assert(sizeof(struct bug_entry) == 12, "bug table entries are 12 bytes");

#define BUGFLAG_WARNING (1 << 0)

#define __BUG_FLAGS(flags)                                                    \
	__asm__ __volatile__("1:\tud2\n"                                       \
			     ".pushsection __bug_table,\"a\"\n"                \
			     "2:\t.long 1b, %c0\n"                             \
			     "\t.word %c1, %c2\n"                              \
			     "\t.org 2b + %c3\n"                               \
			     ".popsection"                                     \
			     :                                                 \
			     : "i"(__FILE__), "i"(__LINE__), "i"(flags),       \
			       "i"(sizeof(struct bug_entry)))

#define BUG()                            \
	do {                             \
		__BUG_FLAGS(0);          \
		__builtin_unreachable(); \
	} while (0)

#define BUG_ON(cond)                \
	do {                        \
		if (unlikely(cond)) \
			BUG();      \
	} while (0)

KAPI void dump_stack(void);

// The standard warning report: file, line and function, a stack dump, go on.
#define WARN_ON(cond)                                                                          \
	({                                                                                     \
		int __ret_warn_on = !!(cond);                                                  \
		if (unlikely(__ret_warn_on)) {                                                 \
			printk("WARNING: at %s:%d %s()\n", __FILE__, __LINE__, __func__);      \
			dump_stack();                                                          \
		}                                                                              \
		unlikely(__ret_warn_on);                                                       \
	})

#define WARN_ON_ONCE(cond)                              \
	({                                              \
		static bool __warned;                   \
		int __ret_warn_once = !!(cond);         \
		if (unlikely(__ret_warn_once))          \
			if (WARN_ON(!__warned))         \
				__warned = true;        \
		unlikely(__ret_warn_once);              \
	})

struct pt_regs;
enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

KAPI enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
// The kernel's own table, bounds set by the linker script.
KAPI const struct bug_entry __start___bug_table[], __stop___bug_table[];
KAPI const struct bug_entry *find_bug(unsigned long bugaddr);
KAPI int is_valid_bugaddr(unsigned long addr);
