// Exception tables: for every kernel instruction that may fault on purpose
// (user-memory access), where execution continues instead of an oops.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct exception_table_entry {
	unsigned long insn;  // address of the instruction that may fault
	unsigned long fixup; // where to continue when it does
};
static_assert(sizeof(struct exception_table_entry) == 8, "exception table entry layout");

// Sorts [start, finish) by instruction address.
// The kernel's own table, bounds set by the linker script.
KAPI struct exception_table_entry __start___ex_table[], __stop___ex_table[];

KAPI void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
// Binary search of the sorted entries [first, last] (last included).
KAPI const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
							const struct exception_table_entry *last,
							unsigned long value);

// Sorts the kernel's own table once at boot, before the first lookup.
KAPI void sort_main_extable(void);
// The entry for a faulting instruction, from the kernel's table or a module's.
KAPI const struct exception_table_entry *search_exception_tables(unsigned long addr);

struct pt_regs;
// Redirects a faulting kernel context to its fix-up: 1 when the interrupted
// instruction has an entry (regs->eip now points at the fix-up), else 0 with
// regs untouched, and the fault is the caller's to treat as an oops.
KAPI int fixup_exception(struct pt_regs *regs);

// 1 when addr lies in the resident or boot-only kernel code, bounds included.
KAPI int core_kernel_text(unsigned long addr);
// Kernel or module code; the caller keeps the module list stable.
KAPI int __kernel_text_address(unsigned long addr);
// Kernel or module code, taking care of the module list itself.
KAPI int kernel_text_address(unsigned long addr);

// What the module loader answers for its modules' tables and code.
struct module;
KAPI const struct exception_table_entry *search_module_extables(unsigned long addr);
KAPI struct module *__module_text_address(unsigned long addr);
KAPI struct module *module_text_address(unsigned long addr);
