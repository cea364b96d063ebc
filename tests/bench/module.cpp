// Module references in guest instructions: a reference taken and given back
// on a live module, as every open of a device or file system of a module
// does (one state test and one per-CPU add each way).
#include <kavix/bench.h>
#include <kavix/module.h>

KBENCH(module)
{
	static struct module mod = {};
	mod.state = MODULE_STATE_LIVE;
	const unsigned long pairs = 100000;
	unsigned long taken = 0;
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < pairs; i++) {
		taken += try_module_get(&mod);
		module_put(&mod);
	}
	u64 t1 = bench_cycles();
	bench_report("module", "try_module_get+module_put", taken, t1 - t0);
}
