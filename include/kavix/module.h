// The record of a loadable module as the rest of the kernel sees it: its
// state decides whether references can still be taken. The loader owns the
// fields that follow these.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/kobject.h>

#define MODULE_NAME_LEN 60

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
};

struct bug_entry;

struct module {
	int state; // enum module_state
	struct list_head list;
	char name[MODULE_NAME_LEN];
	// The module's consistency-check table, on module_bug_list while loaded.
	struct list_head bug_list;
	const struct bug_entry *bug_table;
	unsigned num_bugs;
};

static inline bool module_is_going(const struct module *mod) { return mod->state == MODULE_STATE_GOING; }

// References: taking one fails once the module is going.
KAPI bool try_module_get(struct module *mod);
KAPI void module_put(struct module *mod);
// The modules' symbol tables, asked for addresses outside the kernel's
// own table: a name (null or -ERANGE when no module covers the address),
// entry `symnum` of all modules' tables counted newest first (-ERANGE past
// the last), and an address by name (0 when none has it).
KAPI const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				       char **modname);
KAPI int lookup_module_symbol_name(unsigned long addr, char *symname);
KAPI int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
				    char *name);
KAPI int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
			    int *exported);
KAPI unsigned long module_kallsyms_lookup_name(const char *name);
// Loading a module by name through the user-mode helper.
KAPI int request_module(const char *fmt, ...) __printf(1, 2);

// /sys/module: one directory per module, built in or loaded.
struct module_kobject {
	struct kobject kobj;
	struct module *mod; // null for a built-in unit
};

struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *, struct module *, char *);
	ssize_t (*store)(struct module_attribute *, struct module *, const char *, size_t);
};

struct kernel_param;
struct module_param_attrs;
KAPI struct kset module_subsys;
KAPI struct module_param_attrs *param_sysfs_setup(struct module_kobject *mk, const struct kernel_param *kparam,
						   unsigned int num_params, unsigned int name_skip);
KAPI int param_sysfs_init(void);
