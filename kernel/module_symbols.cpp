// Symbols between the kernel and its modules: resolving a module's
// undefined names against the export tables (the kernel's, then every
// loaded module's, newest first) and recording who uses whom, refusing a
// second export of a name, and the questions asked of loaded modules by
// name or address (kallsyms, oops reports, exception fix-ups).
#include "module_internal.h"
#include <kavix/extable.h>
#include <kavix/kallsyms.h>
#include <kavix/slab.h>
#include <kavix/sysfs.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>

namespace {

void printk_unused_warning(const char *name)
{
	printk(KERN_WARNING "Symbol %s is marked as UNUSED, however this module is using it.\n", name);
	printk(KERN_WARNING "This symbol will go away in the future.\n");
	printk(KERN_WARNING "Please evalute if this is the right api to use, and if it really is, report it to "
			    "the kernel developers together with your code.\n");
}

const struct kernel_symbol *lookup_symbol(const char *name, const struct kernel_symbol *start,
					  const struct kernel_symbol *stop)
{
	for (const struct kernel_symbol *ks = start; ks < stop; ks++)
		if (strcmp(ks->name, name) == 0)
			return ks;
	return nullptr;
}

// The value of the first export of that name, with its owner (null: the
// kernel); 0 if nothing exports it. module_mutex held or preemption off.
unsigned long __find_symbol(const char *name, struct module **owner, const unsigned long **crc)
{
	*crc = nullptr;
	*owner = nullptr;
	if (const struct kernel_symbol *ks = lookup_symbol(name, __start___ksymtab, __stop___ksymtab))
		return ks->value;
	if (const struct kernel_symbol *ks = lookup_symbol(name, __start___ksymtab_unused, __stop___ksymtab_unused)) {
		printk_unused_warning(name);
		return ks->value;
	}
	for (struct module *mod : list_range<struct module, &module::list>(&modules)) {
		*owner = mod;
		if (const struct kernel_symbol *ks = lookup_symbol(name, mod->syms, mod->syms + mod->num_syms))
			return ks->value;
		if (const struct kernel_symbol *ks =
			    lookup_symbol(name, mod->unused_syms, mod->unused_syms + mod->num_unused_syms)) {
			printk_unused_warning(name);
			return ks->value;
		}
	}
	*owner = nullptr;
	return 0;
}

bool already_uses(struct module *a, struct module *b)
{
	for (struct module_use *use : list_range<struct module_use, &module_use::list>(&b->modules_which_use_me))
		if (use->module_which_uses == a)
			return true;
	return false;
}

// a uses b: one record and one reference however many of b's symbols a
// takes. module_mutex held, so the allocation must not sleep.
bool use_module(struct module *a, struct module *b)
{
	if (!b || already_uses(a, b))
		return true;
	if (!module_try_ref_live(b))
		return false;
	auto *use = (struct module_use *)kmalloc(sizeof(struct module_use), GFP_ATOMIC);
	if (!use) {
		printk("%s: out of memory loading\n", a->name);
		module_put(b);
		return false;
	}
	use->module_which_uses = a;
	list_add(&use->list, &b->modules_which_use_me);
	// a's directory is made later: mod_sysfs_setup adds b's holders link.
	return true;
}

unsigned long resolve_symbol(struct module *mod, const char *name)
{
	struct module *owner;
	const unsigned long *crc;
	unsigned long value = __find_symbol(name, &owner, &crc);
	if (value && !use_module(mod, owner))
		return 0;
	return value;
}

bool is_exported(const char *name, const struct module *mod)
{
	if (!mod)
		return lookup_symbol(name, __start___ksymtab, __stop___ksymtab) != nullptr;
	return lookup_symbol(name, mod->syms, mod->syms + mod->num_syms) != nullptr;
}

bool is_mapping_symbol(const char *str)
{
	return str[0] == '$' && strchr("atd", str[1]) && (str[2] == 0 || str[2] == '.');
}

bool within(unsigned long addr, const void *start, unsigned long size)
{
	return addr >= (unsigned long)start && addr - (unsigned long)start < size;
}

const char *get_ksymbol(struct module *mod, unsigned long addr, unsigned long *size, unsigned long *offset)
{
	unsigned int best = 0;
	unsigned long nextval;
	if (within(addr, mod->module_init, mod->init_size))
		nextval = (unsigned long)mod->module_init + mod->init_text_size;
	else
		nextval = (unsigned long)mod->module_core + mod->core_text_size;
	for (unsigned int i = 1; i < mod->num_symtab; i++) {
		const Elf32_Sym *sym = &mod->symtab[i];
		if (sym->st_shndx == SHN_UNDEF)
			continue;
		const char *name = mod->strtab + sym->st_name;
		if (!*name || is_mapping_symbol(name))
			continue;
		if (sym->st_value <= addr && (best == 0 || sym->st_value > mod->symtab[best].st_value))
			best = i;
		if (sym->st_value > addr && sym->st_value < nextval)
			nextval = sym->st_value;
	}
	if (!best)
		return nullptr;
	if (size)
		*size = nextval - mod->symtab[best].st_value;
	if (offset)
		*offset = addr - mod->symtab[best].st_value;
	return mod->strtab + mod->symtab[best].st_name;
}

struct module *module_covering(unsigned long addr)
{
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		if (within(addr, mod->module_init, mod->init_size) || within(addr, mod->module_core, mod->core_size))
			return mod;
	return nullptr;
}

unsigned long mod_find_symname(struct module *mod, const char *name)
{
	for (unsigned int i = 0; i < mod->num_symtab; i++)
		if (strcmp(name, mod->strtab + mod->symtab[i].st_name) == 0 && mod->symtab[i].st_info != 'U')
			return mod->symtab[i].st_value;
	return 0;
}

struct module *find_module_locked(const char *name, size_t len)
{
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		if (strlen(mod->name) == len && strncmp(mod->name, name, len) == 0)
			return mod;
	return nullptr;
}

} // namespace

// ---- Load time ----

int simplify_symbols(struct module *mod, const struct load_info *info, unsigned int pcpuindex)
{
	Elf32_Shdr *sechdrs = info->sechdrs;
	auto *sym = (Elf32_Sym *)sechdrs[info->symindex].sh_addr;
	const char *strtab = (const char *)sechdrs[info->strindex].sh_addr;
	const unsigned int n = sechdrs[info->symindex].sh_size / sizeof(Elf32_Sym);
	int ret = 0;
	for (unsigned int i = 1; i < n; i++) {
		const char *name = strtab + sym[i].st_name;
		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			printk("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			break;
		case SHN_UNDEF:
			sym[i].st_value = resolve_symbol(mod, name);
			if (!sym[i].st_value && ELF32_ST_BIND(sym[i].st_info) != STB_WEAK) {
				printk(KERN_WARNING "%s: Unknown symbol %s\n", mod->name, name);
				ret = -ENOENT;
			}
			break;
		default:
			// Other reserved indices were refused by the image checks.
			if (sym[i].st_shndx == pcpuindex)
				sym[i].st_value += (unsigned long)mod->percpu;
			else
				sym[i].st_value += sechdrs[sym[i].st_shndx].sh_addr;
			break;
		}
	}
	return ret;
}

int verify_export_symbols(struct module *mod)
{
	const struct {
		const struct kernel_symbol *sym;
		unsigned int num;
	} tables[] = {{mod->syms, mod->num_syms}, {mod->unused_syms, mod->num_unused_syms}};
	// The names were placed by the image's own relocations: they must
	// lie inside the module before anything compares them.
	for (const auto &t : tables)
		for (unsigned int i = 0; i < t.num; i++)
			if (!module_holds_string(mod, t.sym[i].name))
				return -ENOEXEC;
	for (unsigned int i = 0; i < mod->num_syms; i++) {
		struct module *owner;
		const unsigned long *crc;
		if (__find_symbol(mod->syms[i].name, &owner, &crc)) {
			printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, mod->syms[i].name,
			       owner ? owner->name : "kernel");
			return -ENOEXEC;
		}
	}
	return 0;
}

void add_kallsyms(struct module *mod, const struct load_info *info)
{
	const Elf32_Shdr *sechdrs = info->sechdrs;
	mod->symtab = (Elf32_Sym *)sechdrs[info->symindex].sh_addr;
	mod->num_symtab = sechdrs[info->symindex].sh_size / sizeof(Elf32_Sym);
	mod->strtab = (char *)sechdrs[info->strindex].sh_addr;
	for (unsigned int i = 0; i < mod->num_symtab; i++)
		mod->symtab[i].st_info =
			(unsigned char)module_elf_type(&mod->symtab[i], sechdrs, info->hdr->e_shnum, info->secstrings);
}

void module_unload_free(struct module *mod)
{
	for (struct module *other : list_range<struct module, &module::list>(&modules)) {
		for (struct module_use *use :
		     list_range<struct module_use, &module_use::list>(&other->modules_which_use_me)) {
			if (use->module_which_uses != mod)
				continue;
			module_put(other);
			list_del(&use->list);
			kfree(use);
			sysfs_remove_link(other->holders_dir, mod->name);
			break; // at most one record per module
		}
	}
}

// ---- By name ----

KAPI void *__symbol_get(const char *symbol)
{
	struct module *owner;
	const unsigned long *crc;
	unsigned long value = __find_symbol(symbol, &owner, &crc);
	if (value && owner && !module_try_ref_live(owner))
		value = 0;
	return (void *)value;
}

KAPI void __symbol_put(const char *symbol)
{
	struct module *owner;
	const unsigned long *crc;
	BUG_ON(!__find_symbol(symbol, &owner, &crc));
	module_put(owner);
}

KAPI void symbol_put_addr(void *addr)
{
	if (core_kernel_text((unsigned long)addr))
		return;
	struct module *mod = __module_text_address((unsigned long)addr);
	BUG_ON(!mod);
	module_put(mod);
}

KAPI unsigned long module_kallsyms_lookup_name(const char *name)
{
	if (const char *colon = strchr(name, ':')) {
		struct module *mod = find_module_locked(name, colon - name);
		return mod ? mod_find_symname(mod, colon + 1) : 0;
	}
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		if (unsigned long value = mod_find_symname(mod, name))
			return value;
	return 0;
}

// ---- By address ----

KAPI const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				       char **modname)
{
	struct module *mod = module_covering(addr);
	if (!mod)
		return nullptr;
	if (modname)
		*modname = mod->name;
	return get_ksymbol(mod, addr, size, offset);
}

KAPI int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	struct module *mod = module_covering(addr);
	const char *sym = mod ? get_ksymbol(mod, addr, nullptr, nullptr) : nullptr;
	if (!sym)
		return -ERANGE;
	strlcpy(symname, sym, KSYM_NAME_LEN);
	return 0;
}

KAPI int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
				    char *name)
{
	struct module *mod = module_covering(addr);
	const char *sym = mod ? get_ksymbol(mod, addr, size, offset) : nullptr;
	if (!sym)
		return -ERANGE;
	if (modname)
		strlcpy(modname, mod->name, MODULE_NAME_LEN);
	if (name)
		strlcpy(name, sym, KSYM_NAME_LEN);
	return 0;
}

KAPI int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
			    int *exported)
{
	for (struct module *mod : list_range<struct module, &module::list>(&modules)) {
		if (symnum < mod->num_symtab) {
			const Elf32_Sym *sym = &mod->symtab[symnum];
			*value = sym->st_value;
			*type = (char)sym->st_info;
			strlcpy(name, mod->strtab + sym->st_name, KSYM_NAME_LEN);
			strlcpy(module_name, mod->name, MODULE_NAME_LEN);
			*exported = is_exported(name, mod);
			return 0;
		}
		symnum -= mod->num_symtab;
	}
	return -ERANGE;
}

KAPI const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	for (struct module *mod : list_range<struct module, &module::list>(&modules)) {
		if (mod->num_exentries == 0)
			continue;
		if (const struct exception_table_entry *e =
			    search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr))
			return e;
	}
	return nullptr;
}

KAPI int is_module_address(unsigned long addr)
{
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		if (within(addr, mod->module_core, mod->core_size))
			return 1;
	return 0;
}

KAPI struct module *__module_text_address(unsigned long addr)
{
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		if (within(addr, mod->module_init, mod->init_text_size) ||
		    within(addr, mod->module_core, mod->core_text_size))
			return mod;
	return nullptr;
}

KAPI struct module *module_text_address(unsigned long addr) { return __module_text_address(addr); }
