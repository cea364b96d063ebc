// Loader test: a module whose pieces the loader must place and link:
// exports (one of them going away), per-CPU data, a parameter, a version,
// a note section and a weak reference nobody satisfies.
#include "modsyms.h"
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/percpu.h>
#include <kavix/cpumask.h>
#include <kavix/init.h>

MODULE_VERSION("1.2");
MODULE_DESCRIPTION("loader test: exports");

int count = 3;
module_param(count, int, 0644);
MODULE_PARM_DESC(count, "added to the exported value");

DEFINE_PER_CPU(int, modsyms_counter) = 77;
int modsyms_data = 5;

// Nobody exports it: it must resolve to nothing, silently.
KAPI int modsyms_missing_weak(void) __attribute__((weak));

struct note {
	unsigned int namesz, descsz, type;
	char name[8];
	unsigned int desc;
};
__attribute__((section(".note.modsyms"), used, aligned(4))) const struct note modsyms_note = {8, 4, 1, "modsyms", 0x1234};

KAPI int modsyms_value(void) { return 1000 + count; }
EXPORT_SYMBOL(modsyms_value);
KAPI int modsyms_twice(int x) { return 2 * x; }
EXPORT_SYMBOL(modsyms_twice);
KAPI int modsyms_percpu(int cpu) { return per_cpu(modsyms_counter, cpu); }
EXPORT_SYMBOL(modsyms_percpu);
KAPI int modsyms_weak_is_null(void) { return &modsyms_missing_weak == nullptr; }
EXPORT_SYMBOL(modsyms_weak_is_null);
EXPORT_SYMBOL(modsyms_data);
// Exported as going away: a user is warned.
KAPI int modsyms_old(void) { return 7; }
EXPORT_UNUSED_SYMBOL(modsyms_old);

static int __init modsyms_init(void)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			per_cpu(modsyms_counter, cpu) += cpu;
	return 0;
}

static void modsyms_exit(void) {}

module_init(modsyms_init);
module_exit(modsyms_exit);
