// The table of internal-consistency checks and its report: every BUG() site
// records its address, source file and line; the invalid-opcode trap asks
// report_bug what the trapping instruction was.
#include <kavix/bug.h>
#include <kavix/kernel.h>
#include <kavix/list.h>
#include <kavix/module.h>
#include <kavix/rculist.h>
#include <kavix/rcupdate.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <asm/ptrace.h>

// Tables of loaded modules. A trap may search while a module comes or goes:
// readers walk the list under RCU, writers take the lock.
static LIST_HEAD(module_bug_list);
static DEFINE_SPINLOCK(module_bug_lock);

static const struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	const struct bug_entry *found = nullptr;
	rcu_read_lock();
	struct module *mod;
	list_for_each_entry(mod, &module_bug_list, bug_list) {
		for (unsigned i = 0; i < mod->num_bugs && !found; i++)
			if (mod->bug_table[i].bug_addr == bugaddr)
				found = &mod->bug_table[i];
		if (found)
			break;
	}
	rcu_read_unlock();
	return found;
}

KAPI int module_bug_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	for (unsigned i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug_table = (const struct bug_entry *)sechdrs[i].sh_addr;
		mod->num_bugs = sechdrs[i].sh_size / sizeof(struct bug_entry);
		break;
	}
	SpinGuard guard(&module_bug_lock);
	list_add_rcu(&mod->bug_list, &module_bug_list);
	return 0;
}

KAPI void module_bug_cleanup(struct module *mod)
{
	{
		SpinGuard guard(&module_bug_lock);
		list_del_rcu(&mod->bug_list);
	}
	// A search that found the list entry may still be reading the table.
	synchronize_rcu();
}

KAPI const struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (const bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bug->bug_addr == bugaddr)
			return bug;
	return module_find_bug(bugaddr);
}

KAPI enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	const bug_entry *bug = find_bug(bugaddr);
	printk(KERN_EMERG "------------[ cut here ]------------\n");

	const char *file = bug ? bug->file : nullptr;
	unsigned line = bug ? bug->line : 0;

	if (bug && (bug->flags & BUGFLAG_WARNING)) {
		if (file)
			printk(KERN_ERR "Badness at %s:%u\n", file, line);
		else
			printk(KERN_ERR "Badness at %p [verbose debug info unavailable]\n", (void *)bugaddr);
		show_regs(regs);
		return BUG_TRAP_TYPE_WARN;
	}

	if (file)
		printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	else
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}
