// Kernel probes in guest instructions, each figure less the call of the
// unprobed function: a hit whose instruction is single-stepped (a
// breakpoint and a debug trap), a boosted hit (the breakpoint only, the
// slot jumping back), and a return probe's entry and trampoline.
#include <kavix/bench.h>
#include <kavix/kprobes.h>
#include <kavix/printk.h>

namespace {

// Never cloned or folded into the loop: every call must reach the probe.
__attribute__((noipa)) int bench_kprobe_target(int x)
{
	__asm__ __volatile__("" ::: "memory");
	return x + 1;
}

int hits;
int count_pre(struct kprobe *, struct pt_regs *)
{
	hits++;
	return 0;
}
void nothing_post(struct kprobe *, struct pt_regs *, unsigned long) {}
int nothing_ret(struct kretprobe_instance *, struct pt_regs *) { return 0; }

const unsigned long calls = 20000;

u64 run_calls(void)
{
	int sum = 0;
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < calls; i++)
		sum += bench_kprobe_target((int)i);
	u64 t = bench_cycles() - t0;
	__asm__ __volatile__("" ::"r"(sum));
	return t;
}

void report(const char *what, u64 probed, u64 bare)
{
	bench_report("kprobes", what, calls, probed > bare ? probed - bare : 0);
}

} // namespace

// After the initialisation calls: probes are armed from then on.
KBENCH_THREADS(kprobes)
{
	u64 bare = run_calls();

	struct kprobe stepped = {};
	stepped.addr = (kprobe_opcode_t *)bench_kprobe_target;
	stepped.pre_handler = count_pre;
	stepped.post_handler = nothing_post; // a post-handler keeps it stepped
	if (register_kprobe(&stepped) == 0) {
		report("kprobe hit, single-stepped", run_calls(), bare);
		unregister_kprobe(&stepped);
	}

	struct kprobe boosted = {};
	boosted.addr = (kprobe_opcode_t *)bench_kprobe_target;
	boosted.pre_handler = count_pre;
	if (register_kprobe(&boosted) == 0) {
		bench_kprobe_target(0); // the first hit steps and boosts it
		if (boosted.ainsn.boostable != 1)
			printk(KERN_ERR "bench kprobes: the target was not boosted\n");
		report("kprobe hit, boosted", run_calls(), bare);
		unregister_kprobe(&boosted);
	}

	struct kretprobe rp = {};
	rp.kp.addr = (kprobe_opcode_t *)bench_kprobe_target;
	rp.handler = nothing_ret;
	if (register_kretprobe(&rp) == 0) {
		bench_kprobe_target(0);
		report("kretprobe hit", run_calls(), bare);
		unregister_kretprobe(&rp);
	}
}
