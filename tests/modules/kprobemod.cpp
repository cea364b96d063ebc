// Kernel probes and markers placed by a module on its own instructions and on the
// kernel's: the instructions whose single-step needs fixing up (cli, a
// relative call), boosting (a plain mov is boosted after one hit, a
// conditional jump never), aggregates, a jprobe whose entry changes its
// stack arguments, a return probe on a recursive function, a handler's
// fault and a probe on the module's own code that does not pin it; and
// a marker of the module's, armed, busy and of the wrong format, with the
// image's own marker reporting the formats probes take. The
// boot test's self-test (tests/selftest/kprobes.cpp) loads it and runs
// kprobemod_run.
#include "kprobemod.h"
#include <kavix/kprobes.h>
#include <kavix/marker.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/module.h>
#include <kavix/init.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <asm/uaccess.h>

// The targets, in assembly so the probed instructions are known exactly.
// With regparm(3) the arguments come in eax, edx and ecx.
__asm__(".text\n"
	// The flags just after cli.
	".globl kpm_cli\n"
	"kpm_cli:\n\t"
	".globl kpm_cli_insn\n"
	"kpm_cli_insn: cli\n\t"
	"pushfl\n\t"
	"popl %eax\n\t"
	"ret\n"
	// The return address the callee of a relative call finds.
	".globl kpm_call\n"
	"kpm_call:\n\t"
	".globl kpm_call_insn\n"
	"kpm_call_insn: call kpm_callee\n\t"
	"ret\n"
	"kpm_callee:\n\t"
	"movl (%esp), %eax\n\t"
	"ret\n"
	// Its second argument.
	".globl kpm_mov\n"
	"kpm_mov:\n\t"
	".globl kpm_mov_insn\n"
	"kpm_mov_insn: movl %edx, %eax\n\t"
	"ret\n"
	// 1 for a zero argument, else 2.
	".globl kpm_jcc\n"
	"kpm_jcc:\n\t"
	"testl %eax, %eax\n\t"
	".globl kpm_jcc_insn\n"
	"kpm_jcc_insn: jz 1f\n\t"
	"movl $2, %eax\n\t"
	"ret\n"
	"1: movl $1, %eax\n\t"
	"ret\n");

KAPI unsigned long kpm_cli(void);
KAPI unsigned long kpm_call(void);
KAPI int kpm_mov(int a, int b);
KAPI int kpm_jcc(int x);
KAPI int kpm_sum5(int a, int b, int c, int d, int e);
KAPI int kpm_depth(int n);
KAPI char kpm_cli_insn[], kpm_call_insn[], kpm_mov_insn[], kpm_jcc_insn[];

// Five arguments: the last two on the stack, which a jprobe's entry owns.
KAPI __attribute__((noipa)) int kpm_sum5(int a, int b, int c, int d, int e)
{
	__asm__ __volatile__("" ::: "memory");
	return a + b + 10 * c + 100 * d + 1000 * e;
}

// The depth it was called with, counted on the way back up.
KAPI __attribute__((noipa)) int kpm_depth(int n)
{
	int r = n > 0 ? kpm_depth(n - 1) + 1 : 0;
	__asm__ __volatile__("" : "+r"(r)); // no loop made of the recursion
	return r;
}

namespace {

int hits, post_hits;
int order[4], norder;

int count_pre(struct kprobe *, struct pt_regs *)
{
	hits++;
	return 0;
}
void count_post(struct kprobe *, struct pt_regs *, unsigned long) { post_hits++; }

struct kprobe ordered[2];
int ordered_pre(struct kprobe *p, struct pt_regs *)
{
	if (norder < 4)
		order[norder++] = (int)(p - ordered) + 1;
	return 0;
}

void reset(void)
{
	hits = post_hits = norder = 0;
}

#define T __kt

// IF after a probed cli is what the instruction made it, not what the
// probed context had.
void test_cli(struct selftest_ctx *__kt)
{
	struct kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)kpm_cli_insn;
	kp.pre_handler = count_pre;
	kp.post_handler = count_post; // single-stepped every time
	reset();
	KT_EXPECT_EQ(register_kprobe(&kp), 0);
	unsigned long flags;
	local_irq_save(flags);
	local_irq_enable();
	unsigned long after = kpm_cli();
	local_irq_restore(flags);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(hits, 1);
	KT_EXPECT_EQ(post_hits, 1);
	KT_EXPECT(!(after & X86_EFLAGS_IF));
	KT_EXPECT(!(after & X86_EFLAGS_TF));
}

void test_relative_call(struct selftest_ctx *__kt)
{
	struct kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)kpm_call_insn;
	kp.pre_handler = count_pre;
	reset();
	KT_EXPECT_EQ(register_kprobe(&kp), 0);
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(kpm_call(), (unsigned long)kpm_call_insn + 5);
	KT_EXPECT_EQ(kp.ainsn.boostable, -1);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(hits, 2);
}

// The first hit single-steps the mov and gives its slot a jump back; later
// hits run the slot directly. A conditional jump goes either way and is
// stepped every time.
void test_boosting(struct selftest_ctx *__kt)
{
	struct kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)kpm_mov_insn;
	kp.pre_handler = count_pre;
	reset();
	KT_EXPECT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT_EQ(kp.ainsn.boostable, 0);
	KT_EXPECT_EQ(kpm_mov(1, 7), 7);
	KT_EXPECT_EQ(kp.ainsn.boostable, 1);
	// The jump after the 2-byte copy goes back to the ret.
	const kprobe_opcode_t *slot = kp.ainsn.insn;
	KT_EXPECT_EQ(slot[2], 0xe9);
	s32 rel;
	__builtin_memcpy(&rel, slot + 3, 4);
	KT_EXPECT_EQ((unsigned long)slot + 7 + rel, (unsigned long)kpm_mov_insn + 2);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(kpm_mov(1, 100 + i), 100 + i);
	KT_EXPECT_EQ(hits, 4);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(kpm_mov(1, 9), 9);
	KT_EXPECT_EQ(hits, 4);

	struct kprobe jp = {};
	jp.addr = (kprobe_opcode_t *)kpm_jcc_insn;
	jp.pre_handler = count_pre;
	reset();
	KT_EXPECT_EQ(register_kprobe(&jp), 0);
	KT_EXPECT_EQ(jp.ainsn.boostable, -1);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(kpm_jcc(0), 1);
		KT_EXPECT_EQ(kpm_jcc(5), 2);
	}
	KT_EXPECT_EQ(jp.ainsn.boostable, -1);
	unregister_kprobe(&jp);
	KT_EXPECT_EQ(hits, 4);
}

// Two probes on one address: newest first; either can go; the last one
// out gives the address back.
void test_aggregate(struct selftest_ctx *__kt)
{
	for (int gone = 0; gone < 2; gone++) {
		for (auto &kp : ordered) {
			kp = {};
			kp.addr = (kprobe_opcode_t *)kpm_mov_insn;
			kp.pre_handler = ordered_pre;
		}
		reset();
		KT_EXPECT_EQ(register_kprobe(&ordered[0]), 0);
		KT_EXPECT_EQ(register_kprobe(&ordered[1]), 0);
		struct kprobe *aggr = get_kprobe(kpm_mov_insn);
		KT_EXPECT(aggr && aggr != &ordered[0] && aggr != &ordered[1]);
		KT_EXPECT_EQ(kpm_mov(0, 3), 3);
		KT_EXPECT_EQ(norder, 2);
		KT_EXPECT_EQ(order[0], 2);
		KT_EXPECT_EQ(order[1], 1);

		unregister_kprobe(&ordered[gone]);
		norder = 0;
		KT_EXPECT_EQ(kpm_mov(0, 4), 4);
		KT_EXPECT_EQ(norder, 1);
		KT_EXPECT_EQ(order[0], 2 - gone);
		KT_EXPECT(get_kprobe(kpm_mov_insn) == aggr);

		unregister_kprobe(&ordered[1 - gone]);
		KT_EXPECT(get_kprobe(kpm_mov_insn) == nullptr);
		KT_EXPECT_EQ((u8)kpm_mov_insn[0], 0x89);
		norder = 0;
		KT_EXPECT_EQ(kpm_mov(0, 5), 5);
		KT_EXPECT_EQ(norder, 0);
	}
}

// The entry sees the arguments, scribbles over its stack ones and the
// probed function still gets the originals.
int seen[5];
int kpm_sum5_entry(int a, int b, int c, int d, int e)
{
	seen[0] = a, seen[1] = b, seen[2] = c, seen[3] = d, seen[4] = e;
	d = e = 0;
	__asm__ __volatile__("" : "+m"(d), "+m"(e));
	jprobe_return();
	return 0;
}

void test_jprobe(struct selftest_ctx *__kt)
{
	struct jprobe jp = {};
	jp.kp.addr = (kprobe_opcode_t *)kpm_sum5;
	jp.entry = (void *)kpm_sum5_entry;
	KT_EXPECT_EQ(register_jprobe(&jp), 0);
	struct jprobe second = {};
	second.kp.addr = (kprobe_opcode_t *)kpm_sum5;
	second.entry = (void *)kpm_sum5_entry;
	KT_EXPECT_EQ(register_jprobe(&second), -EEXIST);
	// A plain probe may share the address.
	struct kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)kpm_sum5;
	kp.pre_handler = count_pre;
	reset();
	KT_EXPECT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT_EQ(kpm_sum5(1, 2, 3, 4, 5), 5433);
	KT_EXPECT_EQ(seen[0], 1);
	KT_EXPECT_EQ(seen[2], 3);
	KT_EXPECT_EQ(seen[3], 4);
	KT_EXPECT_EQ(seen[4], 5);
	KT_EXPECT_EQ(hits, 1);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(kpm_sum5(2, 0, 0, 0, 7), 7002);
	KT_EXPECT_EQ(seen[4], 7);
	unregister_jprobe(&jp);
}

// Every level of the recursion returns where it should; with 33 calls in
// flight and 32 instances, one return is missed.
int returns[40], nreturns;
int depth_ret(struct kretprobe_instance *, struct pt_regs *regs)
{
	if (nreturns < 40)
		returns[nreturns++] = (int)regs->eax;
	return 0;
}

void test_kretprobe(struct selftest_ctx *__kt)
{
	struct kretprobe rp = {};
	rp.kp.addr = (kprobe_opcode_t *)kpm_depth;
	rp.handler = depth_ret;
	KT_EXPECT_EQ(register_kretprobe(&rp), 0);
	KT_EXPECT_EQ(rp.max_active, 32);
	nreturns = 0;
	KT_EXPECT_EQ(kpm_depth(5), 5);
	KT_EXPECT_EQ(nreturns, 6);
	bool in_order = true;
	for (int i = 0; i < nreturns; i++)
		in_order &= returns[i] == i;
	KT_EXPECT(in_order);
	KT_EXPECT_EQ(rp.missed_count, 0);

	nreturns = 0;
	KT_EXPECT_EQ(kpm_depth(32), 32);
	KT_EXPECT_EQ(rp.missed_count, 1);
	KT_EXPECT_EQ(nreturns, 32);
	unregister_kretprobe(&rp);
	nreturns = 0;
	KT_EXPECT_EQ(kpm_depth(3), 3);
	KT_EXPECT_EQ(nreturns, 0);
}

// A handler reading an unmapped user address is fixed up by the access's
// exception entry; the hit counts as missed.
int fault_result;
int faulting_pre(struct kprobe *, struct pt_regs *)
{
	int v = 0;
	fault_result = get_user(v, (int *)0x1000);
	return 0;
}

void test_handler_fault(struct selftest_ctx *__kt)
{
	struct kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)kpm_mov_insn;
	kp.pre_handler = faulting_pre;
	fault_result = 0;
	KT_EXPECT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT_EQ(kpm_mov(0, 11), 11);
	KT_EXPECT_EQ(fault_result, -EFAULT);
	KT_EXPECT_EQ(kp.missed_count, 1ul);
	unregister_kprobe(&kp);
}

// ---- Markers ----

KAPI void kpm_mark(int v);
KAPI __attribute__((noipa)) void kpm_mark(int v) { trace_mark(kpm_value, "value %d", v); }

int mark_calls, mark_last;
void *mark_private, *mark_call_data;
// The probe's private data is the marker's; the site passes its own.
void value_probe(const struct marker *m, void *call_data, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	mark_last = va_arg(ap, int);
	va_end(ap);
	mark_private = m->private_;
	mark_call_data = call_data;
	mark_calls++;
}

char format_seen[64];
void core_probe(const struct marker *, void *, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *name = va_arg(ap, const char *), *format = va_arg(ap, const char *);
	va_end(ap);
	if (!strcmp(name, "kpm_value"))
		strlcpy(format_seen, format, sizeof(format_seen));
}

// Fires the marker once: whether the probe ran, with the value.
bool fires(int v)
{
	int before = mark_calls;
	mark_last = -1;
	kpm_mark(v);
	return mark_calls == before + 1 && mark_last == v;
}

void test_markers(struct selftest_ctx *__kt)
{
	static int priv;
	KT_EXPECT_EQ(marker_arm("kpm_value"), -ENOENT);
	KT_EXPECT_EQ(marker_probe_register("kpm_value", "value %d", value_probe, &priv), 0);
	KT_EXPECT(!fires(1)); // registered, not armed
	KT_EXPECT_EQ(marker_disarm("kpm_value"), -EPERM);
	KT_EXPECT_EQ(marker_probe_register("kpm_value", "value %d", value_probe, nullptr), -EBUSY);
	KT_EXPECT_EQ(marker_arm("kpm_value"), 0);
	KT_EXPECT(fires(42));
	KT_EXPECT(mark_private == &priv);
	KT_EXPECT(mark_call_data == nullptr);
	KT_EXPECT(marker_get_private_data("kpm_value") == &priv);
	KT_EXPECT_EQ(marker_probe_register("kpm_value", "value %d", value_probe, nullptr), -EBUSY);
	// Armed twice, disarmed once: still connected.
	KT_EXPECT_EQ(marker_arm("kpm_value"), 0);
	KT_EXPECT_EQ(marker_disarm("kpm_value"), 0);
	KT_EXPECT(fires(7));
	KT_EXPECT_EQ(marker_disarm("kpm_value"), 0);
	KT_EXPECT(!fires(8));
	KT_EXPECT(marker_probe_unregister("kpm_value") == &priv);
	KT_EXPECT(marker_probe_unregister("kpm_value") == ERR_PTR(-ENOENT));
	KT_EXPECT(marker_get_private_data("kpm_value") == ERR_PTR(-ENOENT));

	// A probe expecting another format is never connected.
	KT_EXPECT_EQ(marker_probe_register("kpm_value", "value %u", value_probe, &priv), 0);
	KT_EXPECT_EQ(marker_arm("kpm_value"), 0);
	KT_EXPECT(!fires(9));
	KT_EXPECT(marker_probe_unregister_private_data(&priv) == &priv);
	KT_EXPECT(marker_probe_unregister_private_data(&priv) == ERR_PTR(-ENOENT));

	// Without a format the probe takes the marker's, which the image's
	// marker reports.
	KT_EXPECT_EQ(marker_probe_register("core_marker_format", "name %s format %s", core_probe, nullptr), 0);
	KT_EXPECT_EQ(marker_arm("core_marker_format"), 0);
	format_seen[0] = 0;
	KT_EXPECT_EQ(marker_probe_register("kpm_value", nullptr, value_probe, nullptr), 0);
	KT_EXPECT_EQ(format_seen[0], 0);
	KT_EXPECT_EQ(marker_arm("kpm_value"), 0);
	KT_EXPECT(!strcmp(format_seen, "value %d"));
	KT_EXPECT(fires(3));
	KT_EXPECT(marker_probe_unregister("kpm_value") == nullptr);
	KT_EXPECT(!fires(4));
	KT_EXPECT(marker_probe_unregister("core_marker_format") == nullptr);
}

} // namespace

KAPI void kprobemod_run(struct selftest_ctx *__kt, kprobemod_target_t kernel_target, const char *kernel_symbol)
{
	test_cli(__kt);
	test_relative_call(__kt);
	test_boosting(__kt);
	test_aggregate(__kt);
	test_jprobe(__kt);
	test_kretprobe(__kt);
	test_handler_fault(__kt);
	test_markers(__kt);

	// A kernel instruction named by symbol, and the module's own code:
	// neither pins the module.
	unsigned int refs = module_refcount(THIS_MODULE);
	struct kprobe kk = {}, own = {};
	kk.symbol = kernel_symbol;
	kk.pre_handler = count_pre;
	own.addr = (kprobe_opcode_t *)kpm_mov;
	own.pre_handler = count_pre;
	reset();
	KT_EXPECT_EQ(register_kprobe(&kk), 0);
	KT_EXPECT(kk.addr == (kprobe_opcode_t *)kernel_target);
	KT_EXPECT_EQ(register_kprobe(&own), 0);
	KT_EXPECT_EQ(own.module_ref_held, 0);
	KT_EXPECT_EQ(module_refcount(THIS_MODULE), refs);
	KT_EXPECT_EQ(kernel_target(20), 21);
	KT_EXPECT_EQ(kpm_mov(0, 1), 1);
	KT_EXPECT_EQ(hits, 2);
	unregister_kprobe(&kk);
	unregister_kprobe(&own);
}
EXPORT_SYMBOL(kprobemod_run);

// A probe armed before the module loads is connected to this marker by
// the time the module runs.
static int __init kprobemod_init(void)
{
	trace_mark(kpm_loaded, "init %d", 1);
	return 0;
}
static void kprobemod_exit(void) {}
module_init(kprobemod_init);
module_exit(kprobemod_exit);
