// Loadable modules from the init thread, through init_module and
// delete_module as a loader program calls them, with the test modules and
// the corrupted images of the boot test's archive: none of the corrupted
// images loads or leaves a trace; exports, weak and qualified lookups, the
// users of a module and its references; unloading with and without
// O_NONBLOCK; the loader's errors; /proc/modules, /sys/module and
// /proc/kallsyms; the links of a module's driver; the control device qzctl;
// and what a container may not do.
#include <kavix/selftest.h>
#include <kavix/module.h>
#include <kavix/moduleloader.h>
#include <kavix/highmem.h>
#include <kavix/mm.h>
#include <kavix/kallsyms.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/notifier.h>
#include <kavix/syscalls.h>
#include <kavix/vmalloc.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/extable.h>
#include <kavix/fs.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include "kfile.h"

namespace {

#define T __kt
#define MODDIR "/lib/modules/2.6.24-qsr006.2/kernel/"

struct ve_struct other_env;

struct image {
	char *data = nullptr;
	unsigned long len = 0;
	~image() { vfree(data); }
};

bool read_image(const char *path, struct image *img)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return false;
	long len = sys_lseek(fd, 0, 2);
	sys_lseek(fd, 0, 0);
	img->data = len > 0 ? (char *)vmalloc(len) : nullptr;
	long got = img->data ? sys_read(fd, img->data, len) : -1;
	sys_close(fd);
	img->len = len;
	return got == len;
}

long load(const char *name, const char *args = "")
{
	char path[96];
	snprintf(path, sizeof(path), MODDIR "%s.ko", name);
	struct image img;
	if (!read_image(path, &img))
		return -ENOENT;
	return sys_init_module(img.data, img.len, args);
}

long unload(const char *name, unsigned int flags = O_NONBLOCK) { return sys_delete_module(name, flags); }

// The /proc/modules line of the module from its reference count on, without
// the address (what varies from run to run): "1 qzhandler, Live", or ""
// when it is not listed.
char proc_buf[4096];
const char *modules_line(const char *name, char *line, size_t size)
{
	line[0] = 0;
	kt_read_file("/proc/modules", proc_buf, sizeof(proc_buf));
	const size_t n = strlen(name);
	for (char *p = proc_buf; *p;) {
		char *end = strchr(p, '\n');
		if (!end)
			break;
		*end = 0;
		if (strncmp(p, name, n) == 0 && p[n] == ' ') {
			char *count = strchr(p + n + 1, ' ');
			strlcpy(line, count ? count + 1 : "", size);
			if (char *addr = strstr(line, " 0x")) {
				const char *rest = strchr(addr + 1, ' ');
				memmove(addr, rest ? rest : "", strlen(rest ? rest : "") + 1);
			}
			break;
		}
		p = end + 1;
	}
	return line;
}

bool listed(const char *name)
{
	char line[160];
	return modules_line(name, line, sizeof(line))[0] != 0;
}

bool in_sysfs(const char *name)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/module/%s", name);
	return kt_exists(path);
}

// The first line of a small sysfs file.
const char *sysfs_read(const char *path, char *buf, size_t size)
{
	if (kt_read_file(path, buf, size) < 0)
		buf[0] = 0;
	return buf;
}

bool gone(const char *name) { return !listed(name) && !in_sysfs(name); }

// Whether the text occurs in a file of any length: read in pieces, each
// with the end of the one before, so that no line is missed at a seam.
bool file_contains(const char *path, const char *what)
{
	static char chunk[8192];
	const size_t keep = 255;
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return false;
	bool found = false;
	size_t have = 0;
	for (long n; !found && (n = sys_read(fd, chunk + have, sizeof(chunk) - 1 - have)) > 0;) {
		have += n;
		chunk[have] = 0;
		found = strstr(chunk, what) != nullptr;
		if (have > keep) {
			memmove(chunk, chunk + have - keep, keep);
			have = keep;
		}
	}
	sys_close(fd);
	return found;
}

// ---- Corrupted images ----

// Each image breaks one field of qzdev.ko; the original loads.
void test_corrupted_images(struct selftest_ctx *__kt)
{
	static char index[4096];
	KT_EXPECT(kt_read_file("/corrupt/index", index, sizeof(index)) > 0);
	int cases = 0;
	for (char *p = index; *p;) {
		char *end = strchr(p, '\n');
		if (!end)
			break;
		*end = 0;
		char *sp = strchr(p, ' ');
		if (!sp)
			break;
		*sp = 0;
		long want = -simple_strtol(sp + 1, nullptr, 10);
		char path[96];
		snprintf(path, sizeof(path), "/corrupt/%s.ko", p);
		struct image img;
		KT_EXPECT(read_image(path, &img));
		long r = sys_init_module(img.data, img.len, "");
		if (r != want || !gone("qzdev")) {
			printk(KERN_ERR "module: corrupted image %s gave %ld, not %ld\n", p, r, want);
			if (r == 0)
				unload("qzdev");
		}
		KT_EXPECT_EQ(r, want);
		KT_EXPECT(gone("qzdev"));
		cases++;
		p = end + 1;
	}
	KT_EXPECT(cases > 20);
	KT_EXPECT_EQ(load("qzdev"), 0);
	KT_EXPECT_EQ(unload("qzdev"), 0);
	KT_EXPECT(gone("qzdev"));
}

// The image as a whole: its length and where it is read from.
void test_image_arguments(struct selftest_ctx *__kt)
{
	static char small[51];
	KT_EXPECT_EQ(sys_init_module(small, sizeof(small), ""), -ENOEXEC);
	KT_EXPECT_EQ(sys_init_module(small, 0x4000001, ""), -ENOMEM);
	mm_segment_t fs = get_fs();
	set_fs(USER_DS);
	// A kernel address is no user memory.
	static char image[64];
	KT_EXPECT_EQ(sys_init_module(image, sizeof(image), ""), -EFAULT);
	KT_EXPECT_EQ(sys_delete_module((const char *)image, 0), -EFAULT);
	set_fs(fs);
	KT_EXPECT_EQ(unload("nosuchmodule"), -ENOENT);
}

// ---- Symbols, users and references ----

typedef int (*int_fn)(void);
typedef int (*cpu_fn)(int);

void test_exports_and_users(struct selftest_ctx *__kt)
{
	char line[160], buf[64];
	KT_EXPECT_EQ(load("modsyms", "count=4"), 0);
	KT_EXPECT_EQ(load("modsyms"), -EEXIST);
	auto value = (int_fn)__symbol_get("modsyms_value");
	KT_EXPECT(value != nullptr);
	if (!value)
		return;
	KT_EXPECT_EQ(value(), 1004);
	KT_EXPECT_EQ(((int_fn)__symbol_get("modsyms_weak_is_null"))(), 1);
	__symbol_put("modsyms_weak_is_null");
	// The per-CPU template reached every CPU's copy, then init added the
	// CPU's number.
	auto percpu = (cpu_fn)__symbol_get("modsyms_percpu");
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			KT_EXPECT_EQ(percpu(cpu), 77 + cpu);
	// A reference given back by the address of the module's code.
	symbol_put_addr((void *)percpu);
	KT_EXPECT_EQ(strcmp(sysfs_read("/sys/module/modsyms/version", buf, sizeof(buf)), "1.2\n"), 0);
	KT_EXPECT_EQ(strcmp(sysfs_read("/sys/module/modsyms/parameters/count", buf, sizeof(buf)), "4\n"), 0);
	KT_EXPECT_EQ(strcmp(sysfs_read("/sys/module/modsyms/initstate", buf, sizeof(buf)), "live\n"), 0);
	KT_EXPECT(kt_exists("/sys/module/modsyms/notes/.note.modsyms"));
	KT_EXPECT(kt_exists("/sys/module/modsyms/sections/.text"));
	KT_EXPECT(kt_exists("/sys/module/modsyms/sections/.symtab"));
	// One reference held through __symbol_get.
	KT_EXPECT_EQ(strcmp(sysfs_read("/sys/module/modsyms/refcnt", buf, sizeof(buf)), "1\n"), 0);
	KT_EXPECT_EQ(strcmp(modules_line("modsyms", line, sizeof(line)), "1 - Live"), 0);

	// Two of its symbols make one use and one reference.
	KT_EXPECT_EQ(load("modsymsuser"), 0);
	auto *result = (int *)__symbol_get("modsymsuser_result");
	KT_EXPECT(result && *result == 2015);
	__symbol_put("modsymsuser_result");
	KT_EXPECT_EQ(strcmp(modules_line("modsyms", line, sizeof(line)), "2 modsymsuser, Live"), 0);
	KT_EXPECT(kt_exists("/sys/module/modsyms/holders/modsymsuser"));
	KT_EXPECT_EQ(unload("modsyms"), -EWOULDBLOCK);
	KT_EXPECT(listed("modsyms"));

	// By name: a qualified name asks its module alone.
	const unsigned long addr = (unsigned long)value;
	KT_EXPECT_EQ(module_kallsyms_lookup_name("modsyms:modsyms_value"), addr);
	KT_EXPECT_EQ(module_kallsyms_lookup_name("modsymsuser:modsyms_value"), 0UL);
	KT_EXPECT_EQ(module_kallsyms_lookup_name("nosuchmodule:modsyms_value"), 0UL);
	KT_EXPECT_EQ(kallsyms_lookup_name("modsyms_value"), addr);
	// By address: data is inside the module, not inside its text.
	auto *data = (int *)__symbol_get("modsyms_data");
	char *modname = nullptr;
	unsigned long size, offset;
	const char *name = module_address_lookup((unsigned long)data, &size, &offset, &modname);
	KT_EXPECT(name && strcmp(name, "modsyms_data") == 0 && modname && strcmp(modname, "modsyms") == 0);
	KT_EXPECT(__module_text_address((unsigned long)data) == nullptr);
	KT_EXPECT(__module_text_address(addr) != nullptr);
	__symbol_put("modsyms_data");
	char sym[KSYM_SYMBOL_LEN];
	sprint_symbol(sym, addr + 1);
	KT_EXPECT(strncmp(sym, "modsyms_value+0x1/", 18) == 0 && strstr(sym, " [modsyms]") != nullptr);

	KT_EXPECT_EQ(unload("modsymsuser"), 0);
	KT_EXPECT(!kt_exists("/sys/module/modsyms/holders/modsymsuser"));
	__symbol_put("modsyms_value");
	KT_EXPECT_EQ(strcmp(sysfs_read("/sys/module/modsyms/refcnt", buf, sizeof(buf)), "0\n"), 0);
	KT_EXPECT_EQ(strcmp(modules_line("modsyms", line, sizeof(line)), "0 - Live"), 0);
}

// A module symbol in its own export table lists upper case, the others
// lower case.
void test_kallsyms(struct selftest_ctx *__kt)
{
	KT_EXPECT(file_contains("/proc/kallsyms", " T modsyms_value\t[modsyms]\n"));
	KT_EXPECT(file_contains("/proc/kallsyms", " t init_module\t[modsyms]\n"));
	KT_EXPECT(file_contains("/proc/kallsyms", " D modsyms_data\t[modsyms]\n"));
}

// Told of every module about to run its init, also of one whose init fails.
int comings;
int count_coming(struct notifier_block *, unsigned long event, void *data)
{
	if (event == MODULE_STATE_COMING && ((struct module *)data)->state == MODULE_STATE_COMING)
		comings++;
	return NOTIFY_OK;
}
struct notifier_block coming_nb = {count_coming, nullptr, 0};

// What a failed load or init leaves: nothing, and every reference back.
void test_failures(struct selftest_ctx *__kt)
{
	char line[160];
	KT_EXPECT_EQ(register_module_notifier(&coming_nb), 0);
	comings = 0;
	const struct {
		const char *name, *args;
		long err;
	} cases[] = {
		{"initfail", "", -ENODEV},      // its init fails after taking modsyms
		{"unknownsym", "", -ENOENT},    // calls what nobody exports
		{"dupexport", "", -ENOEXEC},    // exports a name of the kernel's
		{"commonsym", "", -ENOEXEC},    // has a common symbol
		{"badmagic", "", -ENOEXEC},     // version magic without its last blank
		{"modsymsuser", "count=1", -ENOENT}, // a parameter it does not have
	};
	for (const auto &c : cases) {
		long r = load(c.name, c.args);
		if (r != c.err)
			printk(KERN_ERR "module: %s gave %ld\n", c.name, r);
		KT_EXPECT_EQ(r, c.err);
		KT_EXPECT(gone(c.name));
	}
	// Only initfail's loading reached its init.
	KT_EXPECT_EQ(comings, 1);
	KT_EXPECT_EQ(unregister_module_notifier(&coming_nb), 0);
	KT_EXPECT_EQ(strcmp(modules_line("modsyms", line, sizeof(line)), "0 - Live"), 0);
	KT_EXPECT_EQ(unload("modsyms"), 0);
	KT_EXPECT(gone("modsyms"));
	// A parameter that does not parse.
	KT_EXPECT_EQ(load("modsyms", "count=abc"), -EINVAL);
	KT_EXPECT(gone("modsyms"));
}

// No exit: never removed. No version magic: taints, and says so.
void test_permanent_and_forced(struct selftest_ctx *__kt)
{
	char line[160];
	KT_EXPECT_EQ(load("noexit"), 0);
	KT_EXPECT_EQ(strcmp(modules_line("noexit", line, sizeof(line)), "0 [permanent], Live"), 0);
	KT_EXPECT_EQ(unload("noexit"), -EBUSY);
	KT_EXPECT_EQ(load("nomagic"), 0);
	KT_EXPECT_EQ(strcmp(modules_line("nomagic", line, sizeof(line)), "0 - Live (F)"), 0);
	KT_EXPECT_EQ(unload("nomagic"), 0);
	KT_EXPECT(gone("nomagic"));
}

// A driver of a module and the module's directory point at each other.
void test_driver_links(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(load("drvmod"), 0);
	KT_EXPECT(kt_exists("/sys/module/drvmod/drivers/platform:drvmod"));
	KT_EXPECT(kt_exists("/sys/bus/platform/drivers/drvmod/module"));
	KT_EXPECT(kt_exists("/sys/bus/platform/drivers/drvmod/module/initstate"));
	KT_EXPECT_EQ(unload("drvmod"), 0);
	KT_EXPECT(gone("drvmod"));
	KT_EXPECT(!kt_exists("/sys/bus/platform/drivers/drvmod"));
}

// ---- Unloading while referenced ----

struct holder {
	const char *symbol;
	bool released;
	char state[16];
	char line[160];
	struct completion done;
};

// Looks at the module while its unload waits, then lets it go.
int release_later(void *data)
{
	auto *h = (struct holder *)data;
	msleep(50);
	sysfs_read("/sys/module/qzdev/initstate", h->state, sizeof(h->state));
	modules_line("qzdev", h->line, sizeof(h->line));
	h->released = true;
	__symbol_put(h->symbol);
	complete(&h->done);
	return 0;
}

void test_qzctl_and_unloading(struct selftest_ctx *__kt)
{
	char buf[64];
	KT_EXPECT_EQ(load("qzdev"), 0);
	KT_EXPECT(kt_exists("/sys/class/qzctl/qzctl"));
	KT_EXPECT_EQ(strcmp(sysfs_read("/sys/class/qzctl/qzctl/dev", buf, sizeof(buf)), "126:0\n"), 0);
	long fd = sys_open("/dev/qzctl", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	const unsigned int answer = ('Q' << 8) | 1;
	KT_EXPECT_EQ(sys_ioctl(fd, answer, 5), -ENOTTY);
	KT_EXPECT_EQ(load("qzhandler"), 0);
	KT_EXPECT_EQ(sys_ioctl(fd, answer, 5), 47L);
	KT_EXPECT_EQ(sys_ioctl(fd, ('R' << 8) | 1, 5), -ENOTTY);
	// Used by the handler module: not removable, with or without waiting.
	KT_EXPECT_EQ(unload("qzdev"), -EWOULDBLOCK);
	KT_EXPECT_EQ(unload("qzdev", 0), -EWOULDBLOCK);
	KT_EXPECT_EQ(unload("qzhandler"), 0);
	KT_EXPECT_EQ(sys_ioctl(fd, answer, 5), -ENOTTY);
	// The open file holds the device's module: O_NONBLOCK gives up and
	// leaves it working.
	KT_EXPECT_EQ(unload("qzdev"), -EWOULDBLOCK);
	KT_EXPECT_EQ(strcmp(sysfs_read("/sys/module/qzdev/initstate", buf, sizeof(buf)), "live\n"), 0);
	KT_EXPECT_EQ(sys_ioctl(fd, answer, 5), -ENOTTY);
	sys_close(fd);

	// Without O_NONBLOCK the unload waits for the last reference.
	static struct holder h;
	h.symbol = "qzioctl_register";
	h.released = false;
	init_completion(&h.done);
	KT_EXPECT(__symbol_get(h.symbol) != nullptr);
	struct task_struct *t = kthread_run(release_later, &h, "modrelease");
	KT_EXPECT(!IS_ERR(t));
	KT_EXPECT_EQ(unload("qzdev", 0), 0);
	KT_EXPECT(h.released);
	wait_for_completion(&h.done);
	KT_EXPECT_EQ(strcmp(h.state, "going\n"), 0);
	KT_EXPECT_EQ(strcmp(h.line, "1 - Unloading"), 0);
	KT_EXPECT(gone("qzdev"));
	KT_EXPECT(!kt_exists("/sys/class/qzctl"));
}

// Freed module text is filled with int3, the init region's and the core's
// each up to its own text size, and the data after it is left alone. The
// pages are held past the free to be read.
void test_freed_text_poisoned(struct selftest_ctx *__kt)
{
	const unsigned long size = 3 * PAGE_SIZE, text = PAGE_SIZE + 904;
	for (int core = 0; core < 2; core++) {
		u8 *region = (u8 *)module_alloc(size);
		KT_EXPECT(region != nullptr);
		if (!region)
			return;
		memset(region, 0x90, size);
		// Static: the record is too large for a 4 KB stack.
		static struct module fake;
		memset(&fake, 0, sizeof(fake));
		if (core) {
			fake.module_core = region;
			fake.core_text_size = text;
		} else {
			fake.module_init = region;
			fake.init_text_size = text;
		}
		struct page *pages[3];
		for (int i = 0; i < 3; i++) {
			pages[i] = vmalloc_to_page(region + i * PAGE_SIZE);
			get_page(pages[i]);
		}
		module_free(&fake, region);
		unsigned long poisoned = 0, kept = 0;
		for (int i = 0; i < 3; i++) {
			const u8 *p = (const u8 *)kmap(pages[i]);
			for (unsigned long j = 0; j < PAGE_SIZE; j++) {
				const unsigned long at = i * PAGE_SIZE + j;
				if (at < text ? p[j] == 0xcc : p[j] == 0x90)
					(at < text ? poisoned : kept)++;
			}
			kunmap(pages[i]);
			put_page(pages[i]);
		}
		KT_EXPECT_EQ(poisoned, text);
		KT_EXPECT_EQ(kept, size - text);
	}
	module_free(nullptr, nullptr);
}

// ---- Containers ----

void test_containers(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(load("qzdev"), 0);
	struct ve_struct *host = get_exec_env();
	set_exec_env(&other_env);
	KT_EXPECT_EQ(load("modsyms"), -EPERM);
	KT_EXPECT_EQ(unload("qzdev"), -EPERM);
	KT_EXPECT_EQ(kt_read_file("/proc/modules", proc_buf, sizeof(proc_buf)), 0L);
	KT_EXPECT(!file_contains("/proc/kallsyms", "[qzdev]"));
	KT_EXPECT(!file_contains("/proc/kallsyms", " T printk\n"));
	KT_EXPECT_EQ(sys_open("/dev/qzctl", O_RDWR, 0), -EPERM);
	set_exec_env(host);
	KT_EXPECT(listed("qzdev"));
	KT_EXPECT(file_contains("/proc/kallsyms", "[qzdev]"));
	long fd = sys_open("/dev/qzctl", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	sys_close(fd);
	KT_EXPECT_EQ(unload("qzdev"), 0);
}

} // namespace

KSELFTEST_THREADS(module)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	if (!kt_exists(MODDIR "qzdev.ko")) {
		set_fs(old_fs);
		KT_SKIP("no test modules in the initramfs");
		return;
	}
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/proc", (char *)"proc", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/sys", (char *)"sysfs", 0, nullptr), 0);
	test_corrupted_images(T);
	test_image_arguments(T);
	test_exports_and_users(T);
	test_kallsyms(T);
	test_failures(T);
	test_permanent_and_forced(T);
	test_driver_links(T);
	test_qzctl_and_unloading(T);
	test_containers(T);
	test_freed_text_poisoned(T);
	KT_EXPECT_EQ(sys_umount((char *)"/sys", 0), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/proc", 0), 0);
	set_fs(old_fs);
}
