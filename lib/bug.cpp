// The table of internal-consistency checks and its report: every BUG() site
// records its address, source file and line; the invalid-opcode trap asks
// report_bug what the trapping instruction was.
#include <kavix/kernel.h>
#include <kavix/list.h>
#include <asm/bug.h>
#include <asm/ptrace.h>

// Tables of loaded modules; a module adds its own when it is linked in.
struct module_bug_table {
	struct list_head list;
	const struct bug_entry *table;
	unsigned num_bugs;
};
static LIST_HEAD(module_bug_list);

static const struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	module_bug_table *m;
	list_for_each_entry(m, &module_bug_list, list) {
		for (unsigned i = 0; i < m->num_bugs; i++)
			if (m->table[i].bug_addr == bugaddr)
				return &m->table[i];
	}
	return nullptr;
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
