// Kernel probes from the init thread: the test module's probes on its own
// and the kernel's instructions (tests/modules/kprobemod.cpp), the
// addresses that cannot be probed, the debugfs files (the list of probes
// and the switch that disarms them all), and a marker of the module's
// connected as it loads.
#include <kavix/selftest.h>
#include <kavix/kprobes.h>
#include <kavix/marker.h>
#include <kavix/err.h>
#include <kavix/module.h>
#include <kavix/syscalls.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/traps.h>
#include "kfile.h"
#include "../modules/kprobemod.h"

// Never cloned or folded into its callers: probes must see every call.
KAPI __attribute__((noipa)) int kprobes_selftest_target(int x)
{
	__asm__ __volatile__("" ::: "memory");
	return x + 1;
}

namespace {

#define T __kt

int hits;
int count_pre(struct kprobe *, struct pt_regs *)
{
	hits++;
	return 0;
}

long load_module(const char *path)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long len = sys_lseek((unsigned int)fd, 0, 2);
	sys_lseek((unsigned int)fd, 0, 0);
	char *data = len > 0 ? (char *)vmalloc(len) : nullptr;
	long got = data ? sys_read((unsigned int)fd, data, len) : -1;
	sys_close((unsigned int)fd);
	long r = got == len ? sys_init_module(data, len, "") : -EIO;
	vfree(data);
	return r;
}

void test_refusals(struct selftest_ctx *__kt)
{
	static int not_text;
	struct {
		const char *what;
		void *addr;
		const char *symbol;
		int result;
	} cases[] = {
		{"probe machinery", (void *)kprobe_fault_handler, nullptr, -EINVAL},
		{"trap entry", (void *)do_int3, nullptr, -EINVAL},
		{"data", &not_text, nullptr, -EINVAL},
		{"no address", nullptr, nullptr, -EINVAL},
		{"unknown symbol", nullptr, "no_such_function_here", -EINVAL},
		{"address and symbol", (void *)kprobes_selftest_target, "kprobes_selftest_target", -EINVAL},
	};
	for (const auto &c : cases) {
		struct kprobe kp = {};
		kp.addr = (kprobe_opcode_t *)c.addr;
		kp.symbol = c.symbol;
		kp.pre_handler = count_pre;
		int r = register_kprobe(&kp);
		if (r != c.result)
			printk(KERN_ERR "kprobes: %s gave %d\n", c.what, r);
		KT_EXPECT_EQ(r, c.result);
		if (!r)
			unregister_kprobe(&kp);
	}
	struct kretprobe rp = {};
	rp.kp.symbol = "__switch_to";
	KT_EXPECT_EQ(register_kretprobe(&rp), -EINVAL);
}

int loaded_calls;
void loaded_probe(const struct marker *, void *, const char *, ...) { loaded_calls++; }

char buf[2048];

// Leaves the stack below its caller's frame full of c for the next call.
__attribute__((noipa)) void paint_stack(char c)
{
	volatile char area[512];
	for (unsigned int i = 0; i < sizeof(area); i++)
		area[i] = c;
}

// The list shows each probe with its type and place; the switch disarms
// them (the original byte is back) until it is turned on again, and text
// it does not know changes nothing.
void test_debugfs(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/kp_dbg", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"debugfs", (char *)"/kp_dbg", (char *)"debugfs", 0, nullptr), 0);
	struct kprobe kp = {};
	kp.symbol = "kprobes_selftest_target";
	kp.pre_handler = count_pre;
	struct kretprobe rp = {};
	rp.kp.symbol = "kprobes_selftest_target";
	KT_EXPECT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT_EQ(register_kretprobe(&rp), 0);
	const u8 first = kp.opcode;
	KT_EXPECT(first != BREAKPOINT_INSTRUCTION);

	KT_EXPECT(kt_read_file("/kp_dbg/kprobes/list", buf, sizeof(buf)) > 0);
	char line[128];
	snprintf(line, sizeof(line), "%p  r  kprobes_selftest_target+0x0   \n", (void *)kp.addr);
	KT_EXPECT(strstr(buf, line) != nullptr);
	snprintf(line, sizeof(line), "%p  k  kprobes_selftest_target+0x0   \n", (void *)kp.addr);
	KT_EXPECT(strstr(buf, line) != nullptr);
	// Newest first within an aggregate.
	KT_EXPECT(strstr(buf, "  r  kprobes_selftest_target") < strstr(buf, "  k  kprobes_selftest_target"));

	const struct {
		const char *write;
		const char *reads;
		bool armed;
	} steps[] = {
		{"no\n", "0\n", false},
		{"x", "0\n", false},
		{"Y", "1\n", true},
		{"0", "0\n", false},
		{"1", "1\n", true},
	};
	for (const auto &s : steps) {
		KT_EXPECT_EQ(kt_write_file("/kp_dbg/kprobes/enabled", s.write), (long)strlen(s.write));
		KT_EXPECT(kt_read_file("/kp_dbg/kprobes/enabled", buf, sizeof(buf)) == 2 && !strcmp(buf, s.reads));
		hits = 0;
		KT_EXPECT_EQ(kprobes_selftest_target(1), 2);
		KT_EXPECT_EQ(hits, s.armed ? 1 : 0);
		KT_EXPECT_EQ(((u8 *)kp.addr)[0], s.armed ? BREAKPOINT_INSTRUCTION : first);
	}
	// An empty write has no text to go by. Its buffer is left as the
	// stack had it, so the stack is first painted with "disable".
	long fd = sys_open("/kp_dbg/kprobes/enabled", O_WRONLY, 0);
	struct file *file = fd >= 0 ? fget((unsigned)fd) : nullptr;
	KT_EXPECT(file != nullptr);
	if (file) {
		paint_stack('0');
		KT_EXPECT_EQ(file->f_op->write(file, "", 0, &file->f_pos), 0);
		fput(file);
		KT_EXPECT(kt_read_file("/kp_dbg/kprobes/enabled", buf, sizeof(buf)) == 2 && !strcmp(buf, "1\n"));
	}
	if (fd >= 0)
		sys_close((unsigned)fd);
	unregister_kretprobe(&rp);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(((u8 *)kp.addr)[0], first);
	KT_EXPECT(kt_read_file("/kp_dbg/kprobes/list", buf, sizeof(buf)) == 0);
	KT_EXPECT_EQ(sys_umount((char *)"/kp_dbg", 0), 0);
}

} // namespace

KSELFTEST_THREADS(kprobes)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	test_refusals(__kt);
	test_debugfs(__kt);

	const char *module_path = "/lib/modules/2.6.24-qsr006.2/kernel/kprobemod.ko";
	if (!kt_exists(module_path)) {
		// The rest needs the test module of the probes' own archive.
		KT_SKIP("no test module in the archive");
		set_fs(old_fs);
		return;
	}
	KT_EXPECT_EQ(marker_probe_register("kpm_loaded", "init %d", loaded_probe, nullptr), 0);
	KT_EXPECT_EQ(marker_arm("kpm_loaded"), 0);
	long r = load_module(module_path);
	KT_EXPECT_EQ(r, 0);
	KT_EXPECT_EQ(loaded_calls, 1);
	KT_EXPECT(!IS_ERR(marker_probe_unregister("kpm_loaded")));
	if (!r) {
		auto *run = (decltype(&kprobemod_run))__symbol_get("kprobemod_run");
		KT_EXPECT(run != nullptr);
		if (run) {
			run(__kt, kprobes_selftest_target, "kprobes_selftest_target");
			__symbol_put("kprobemod_run");
		}
		KT_EXPECT_EQ(sys_delete_module("kprobemod", O_NONBLOCK), 0);
	}
	set_fs(old_fs);
}
