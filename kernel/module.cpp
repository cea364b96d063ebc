// The module loader as the rest of the kernel sees it: references on a
// module, and the lookups of its exception tables and code.
#include <kavix/module.h>
#include <kavix/extable.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/traps.h>

// Filled in when the module loader is built: until then no module is ever
// loaded, so every module record is built in (a reference always succeeds
// and is nothing to drop), no module table, text or symbol holds an
// address, and the oops report lists no modules.
KAPI bool try_module_get(struct module *mod) { return true; }
KAPI void module_put(struct module *mod) {}

KAPI const struct exception_table_entry *search_module_extables(unsigned long addr) { return nullptr; }
KAPI struct module *__module_text_address(unsigned long addr) { return nullptr; }
KAPI struct module *module_text_address(unsigned long addr) { return nullptr; }

KAPI const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				       char **modname)
{
	return nullptr;
}
KAPI int lookup_module_symbol_name(unsigned long addr, char *symname) { return -ERANGE; }
KAPI int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
				    char *name)
{
	return -ERANGE;
}
KAPI int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
			    int *exported)
{
	return -ERANGE;
}
KAPI unsigned long module_kallsyms_lookup_name(const char *name) { return 0; }

KAPI void print_modules(void)
{
	printk("Modules linked in:");
	printk("\n");
}
