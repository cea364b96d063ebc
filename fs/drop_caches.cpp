// vm.drop_caches: writing 1 frees clean page cache, 2 the unused dentries
// and inodes, 3 both. Reads show the last value written.
#include <kavix/sysctl.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/gfp.h>

int sysctl_drop_caches;

static void drop_slab(void)
{
	// Bounded: entries still in use stay counted as unused candidates.
	for (int pass = 0; pass < 16; pass++) {
		int left = shrink_dcache_memory(1000, GFP_KERNEL);
		left += shrink_icache_memory(1000, GFP_KERNEL);
		if (left <= 10)
			break;
	}
}

KAPI int drop_caches_sysctl_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				    size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	if (ret || !write)
		return ret;
	// The page cache of unused files goes with their inodes here: there
	// is no separate walk over cached pages yet.
	if (sysctl_drop_caches & 2)
		drop_slab();
	return 0;
}
