// The module loader for units tested without it: no module is loaded, so a
// reference always succeeds and no module table or text holds an address.
#include "hosted.h"
#include <kavix/module.h>
#include <kavix/extable.h>

bool try_module_get(struct module *mod) { return true; }
void module_put(struct module *mod) {}
const struct exception_table_entry *search_module_extables(unsigned long addr) { return nullptr; }
struct module *__module_text_address(unsigned long addr) { return nullptr; }
struct module *module_text_address(unsigned long addr) { return nullptr; }
