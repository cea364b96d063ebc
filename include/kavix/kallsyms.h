// The kernel's table of its own symbols: addresses to names for reports
// and traces, names to addresses for the rare caller that needs one, and
// the listing in /proc/kallsyms. The tables are generated from the linked
// image (scripts/kallsyms.py) and linked into its read-only data.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define KSYM_NAME_LEN 128
// Room for "name+0xoffset/0xsize [module]".
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + 2 * (32 * 3 / 10) + (60 - 1) + 1)

// The generated tables (see the generator for their layout).
KAPI const unsigned long kallsyms_addresses[];
KAPI const unsigned long kallsyms_num_syms;
KAPI const u8 kallsyms_names[];
KAPI const unsigned long kallsyms_markers[];
KAPI const u8 kallsyms_token_table[];
KAPI const u16 kallsyms_token_index[];

KAPI int is_ksym_addr(unsigned long addr);
KAPI unsigned long kallsyms_lookup_name(const char *name);
KAPI int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
KAPI const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
				 char **modname, char *namebuf);
KAPI int lookup_symbol_name(unsigned long addr, char *symname);
KAPI int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
			     char *name);
KAPI int sprint_symbol(char *buffer, unsigned long address);
// Prints `address` as a symbol through `fmt`, which holds one "%s".
KAPI void __print_symbol(const char *fmt, unsigned long address);
#define print_fn_descriptor_symbol(fmt, addr) __print_symbol(fmt, (unsigned long)(addr))
