// The kernel's exception table and the "is this kernel code?" tests used by
// fault fix-ups, stack dumps and probes. Modules' tables and text are asked
// of the module loader.
#include <kavix/extable.h>
#include <kavix/sort.h>
#include <asm/ptrace.h>
#include <asm/sections.h>

struct module;

static int cmp_ex(const void *a, const void *b)
{
	const auto *x = static_cast<const struct exception_table_entry *>(a);
	const auto *y = static_cast<const struct exception_table_entry *>(b);

	if (x->insn > y->insn)
		return 1;
	if (x->insn < y->insn)
		return -1;
	return 0;
}

KAPI void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex, nullptr);
}

KAPI const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
							const struct exception_table_entry *last,
							unsigned long value)
{
	// Half-open [lo, hi) so that no pointer is ever formed before first,
	// as "mid - 1" would when the table's first entry is passed.
	const struct exception_table_entry *lo = first, *hi = last + 1;

	while (lo < hi) {
		const struct exception_table_entry *mid = lo + (hi - lo) / 2;
		if (mid->insn < value)
			lo = mid + 1;
		else if (mid->insn > value)
			hi = mid;
		else
			return mid;
	}
	return nullptr;
}

KAPI void sort_main_extable(void)
{
	sort_extable(__start___ex_table, __stop___ex_table);
}

KAPI const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;

	size_t count = __stop___ex_table - __start___ex_table;

	if (count)
		e = search_extable(__start___ex_table, __start___ex_table + count - 1, addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}

KAPI int fixup_exception(struct pt_regs *regs)
{
	const struct exception_table_entry *e = search_exception_tables(regs->eip);

	if (!e)
		return 0;
	regs->eip = e->fixup;
	return 1;
}

KAPI int core_kernel_text(unsigned long addr)
{
	if (addr >= (unsigned long)_stext && addr <= (unsigned long)_etext)
		return 1;
	// Still counts once freed: addresses there may sit in saved stacks.
	if (addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext)
		return 1;
	return 0;
}

KAPI int __kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	return __module_text_address(addr) != nullptr;
}

KAPI int kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	return module_text_address(addr) != nullptr;
}
