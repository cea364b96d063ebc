// Modules in guest instructions: a reference taken and given back on a
// live module, as every open of a device or file system of a module does
// (one state test and one per-CPU add each way), and a load and unload.
#include <kavix/bench.h>
#include <kavix/module.h>
#include <kavix/syscalls.h>
#include <kavix/vmalloc.h>
#include <kavix/fs.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>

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

// Loading and unloading the dummy module (its one device included) from
// the boot archive's module tree, as insmod and rmmod call the loader: the
// linear search of the export table for each of its symbols dominates.
namespace {

struct module_image {
	char *data = nullptr;
	long len = 0;
	~module_image() { vfree(data); }
};

bool read_module(const char *path, struct module_image *img)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return false;
	img->len = sys_lseek((unsigned)fd, 0, 2);
	sys_lseek((unsigned)fd, 0, 0);
	img->data = img->len > 0 ? (char *)vmalloc((unsigned long)img->len) : nullptr;
	long got = img->data ? sys_read((unsigned)fd, img->data, (size_t)img->len) : -1;
	sys_close((unsigned)fd);
	return got == img->len;
}

} // namespace

KBENCH_THREADS(modload)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	struct module_image img;
	if (read_module("/lib/modules/2.6.24-qsr006.2/kernel/dummy.ko", &img)) {
		const unsigned long pairs = 20;
		unsigned long done = 0;
		u64 t0 = bench_cycles();
		for (unsigned long i = 0; i < pairs; i++)
			if (!sys_init_module(img.data, (unsigned long)img.len, "") && !sys_delete_module("dummy", O_NONBLOCK))
				done++;
		bench_report("modload", "insmod+rmmod dummy", done, bench_cycles() - t0);
	} else {
		printk(KERN_ERR "bench modload: no dummy.ko\n");
	}
	set_fs(old_fs);
}
