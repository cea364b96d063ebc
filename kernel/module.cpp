// The module loader as the rest of the kernel sees it: references on a
// module, and the lookups of its exception tables and code.
#include <kavix/module.h>
#include <kavix/extable.h>
#include <kavix/printk.h>
#include <asm/traps.h>

// Filled in when the module loader is built: until then no module is ever
// loaded, so every module record is built in (a reference always succeeds
// and is nothing to drop), no module table or text holds an address, and
// the oops report lists no modules.
KAPI bool try_module_get(struct module *mod) { return true; }
KAPI void module_put(struct module *mod) {}

KAPI const struct exception_table_entry *search_module_extables(unsigned long addr) { return nullptr; }
KAPI struct module *__module_text_address(unsigned long addr) { return nullptr; }
KAPI struct module *module_text_address(unsigned long addr) { return nullptr; }

KAPI void print_modules(void)
{
	printk("Modules linked in:");
	printk("\n");
}
