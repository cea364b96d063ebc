// Loadable modules as the rest of the kernel sees them: the module record,
// references (one test and one per-CPU add, inline at the callers), the
// export tables, and the lookups by name or address that reach into loaded
// modules. Module sources also find here what marks them up: their
// .modinfo entries, their exports and THIS_MODULE.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/kobject.h>
#include <kavix/elf.h>
#include <kavix/moduleparam.h>
#include <asm/thread_info.h>

#define MODULE_NAME_LEN 60
// Each CPU's reference counter has a cache line of its own.
#define MODULE_REF_ALIGN 128
#define MODULE_NR_CPUS 32

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
};

// An exported symbol: the loader resolves a module's undefined names
// against these, the image's first, then every loaded module's.
struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(struct kernel_symbol) == 8, "export tables are arrays of 8-byte entries");

// The image's export tables (kernel/exports.list, laid out by the link).
KAPI const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
KAPI const struct kernel_symbol __start___ksymtab_unused[], __stop___ksymtab_unused[];

// /sys/module: one directory per module, built in or loaded.
struct module_kobject {
	struct kobject kobj;
	struct module *mod;          // null for a built-in unit
	struct kobject *drivers_dir; // "drivers", made on first use
};

struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *, struct module *, char *);
	ssize_t (*store)(struct module_attribute *, struct module *, const char *, size_t);
	void (*setup)(struct module *, const char *);
	int (*test)(struct module *);
	void (*free)(struct module *);
};

struct module_ref {
	long count;
} __aligned(MODULE_REF_ALIGN);

struct bug_entry;
struct exception_table_entry;
struct task_struct;
struct module_param_attrs;
struct module_sect_attrs;
struct module_notes_attrs;
struct marker;

struct module {
	int state; // enum module_state
	struct list_head list; // in modules, newest first
	char name[MODULE_NAME_LEN];
	struct module_kobject mkobj;
	struct module_param_attrs *param_attrs;
	struct module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;

	// Exported symbols: the plain table and the one going away.
	const struct kernel_symbol *syms;
	unsigned int num_syms;
	const unsigned long *crcs;
	const struct kernel_symbol *unused_syms;
	unsigned int num_unused_syms;
	const unsigned long *unused_crcs;

	unsigned int num_exentries;
	const struct exception_table_entry *extable;

	int (*init)(void);
	// The init region goes once init has returned; the core region
	// holds this record and lives as long as the module.
	void *module_init;
	void *module_core;
	unsigned long init_size, core_size;
	unsigned long init_text_size, core_text_size;
	unsigned int taints; // bit 1: loaded without version magic

	// The module's consistency-check table, on module_bug_list while loaded.
	struct list_head bug_list;
	const struct bug_entry *bug_table;
	unsigned num_bugs;

	// References: only the sum of the counters means anything.
	struct module_ref ref[MODULE_NR_CPUS];
	struct list_head modules_which_use_me; // module_use records
	struct task_struct *waiter; // woken by every put while going
	void (*exit)(void);

	// The symbol table kept for kallsyms, info bytes turned type letters.
	Elf32_Sym *symtab;
	unsigned long num_symtab;
	char *strtab;

	struct module_sect_attrs *sect_attrs;
	struct module_notes_attrs *notes_attrs;
	void *percpu; // the block in the per-CPU module area, or null
	char *args;
	struct marker *markers;
	unsigned int num_markers;
};

// One module that uses another: on the used module's users list.
struct module_use {
	struct list_head list;
	struct module *module_which_uses;
};

static inline bool module_is_going(const struct module *mod) { return mod->state == MODULE_STATE_GOING; }

// A reference taken and given back on one CPU or on two: a task is never
// preempted inside the kernel, so nothing comes between the state test and
// the add, and a going module (whose count is then tested with every other
// CPU stopped) gains none. A null module is the kernel itself.
static inline long *__module_ref_addr(struct module *mod)
{
	return &mod->ref[current_thread_info()->cpu].count;
}

static inline void __module_get(struct module *mod)
{
	if (mod)
		__asm__ __volatile__("incl %0" : "+m"(*__module_ref_addr(mod)));
}

// A reference on a module that is not on its way out; the caller keeps
// preemption off from the test to the increment of this CPU's counter.
[[nodiscard]] static inline bool module_try_ref(struct module *mod)
{
	if (unlikely(mod->state == MODULE_STATE_GOING))
		return false;
	__asm__ __volatile__("incl %0" : "+m"(*__module_ref_addr(mod)));
	return true;
}

#ifndef __KAVIX_HOSTED_TEST
static inline bool try_module_get(struct module *mod) { return !mod || module_try_ref(mod); }
#else
// Unit tests count the references their units take.
KAPI bool try_module_get(struct module *mod);
#endif

KAPI void module_put(struct module *mod);
KAPI unsigned int module_refcount(struct module *mod);
KAPI void __module_put_and_exit(struct module *mod, long code) __attribute__((noreturn));
#define module_put_and_exit(code) __module_put_and_exit(THIS_MODULE, code)

// Symbols of the kernel and of loaded modules by name, with a strong
// reference on their owner while held.
KAPI void *__symbol_get(const char *name);
KAPI void __symbol_put(const char *name);
KAPI void symbol_put_addr(void *addr);
#define symbol_get(x) ((__typeof__(&x))(__symbol_get(#x)))
#define symbol_put(x) __symbol_put(#x)

// The loaded modules' symbol tables, asked for addresses outside the
// kernel's own table: a name (null or -ERANGE when no module covers the
// address), entry `symnum` of all modules' tables counted newest first
// (-ERANGE past the last), and an address by name (0 when none has it;
// "module:name" asks that module alone).
KAPI const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				       char **modname);
KAPI int lookup_module_symbol_name(unsigned long addr, char *symname);
KAPI int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
				    char *name);
KAPI int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
			    int *exported);
KAPI unsigned long module_kallsyms_lookup_name(const char *name);
KAPI int is_module_address(unsigned long addr);
// The modules linked in, for oops reports.
KAPI void print_modules(void);
struct file_operations;
// /proc/modules: the loaded modules, newest first, for the host only.
KAPI const struct file_operations proc_modules_operations;

struct notifier_block;
// Told (event MODULE_STATE_COMING) of every module about to run its init.
KAPI int register_module_notifier(struct notifier_block *nb);
KAPI int unregister_module_notifier(struct notifier_block *nb);

// Loading a module by name through the user-mode helper.
KAPI int request_module(const char *fmt, ...) __printf(1, 2);

// The driver core links a driver with its module's directory.
struct device_driver;
KAPI void module_add_driver(struct module *mod, struct device_driver *drv);
KAPI void module_remove_driver(struct device_driver *drv);

KAPI struct kset module_subsys;
KAPI int module_sysfs_initialized;
KAPI struct module_param_attrs *param_sysfs_setup(struct module_kobject *mk, const struct kernel_param *kparam,
						   unsigned int num_params, unsigned int name_skip);
KAPI int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params);
KAPI void module_param_sysfs_remove(struct module *mod);
KAPI int param_sysfs_init(void);

// ---- Module sources ----

#ifdef MODULE
KAPI struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif

#define MODULE_INFO(tag, info) __MODULE_INFO(tag, tag, info)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_text) MODULE_INFO(description, _text)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_PARM_DESC(_parm, _text) MODULE_INFO(parm, #_parm ":" _text)

#ifdef MODULE
// A module's own exports: the image exports through kernel/exports.list.
#define __EXPORT_SYMBOL(sym, sec)                                                              \
	static const char __kstrtab_##sym[] __used __section("__ksymtab_strings") __aligned(1) = #sym; \
	static const struct kernel_symbol __ksymtab_##sym __used __section(sec) __aligned(4) = {   \
		(unsigned long)&sym, __kstrtab_##sym }
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "__ksymtab")
#define EXPORT_UNUSED_SYMBOL(sym) __EXPORT_SYMBOL(sym, "__ksymtab_unused")
#endif
