// Requests completed through the block softirq on a processor that goes
// off line before that softirq runs there: its list of finished requests
// moves to a live processor, where each request completes once.
#include <kavix/selftest.h>
#include <kavix/blkdev.h>
#include <kavix/cpu.h>
#include <kavix/notifier.h>
#include <kavix/smp.h>
#include <kavix/delay.h>
#include <kavix/gfp.h>
#include <kavix/hardirq.h>
#include <kavix/interrupt.h>
#include <asm/atomic.h>
#include "blk_testdisk.h"

namespace {

constexpr int NR = 3;
struct request *finished[NR];
int finished_calls[NR];
atomic_t nr_done;
long dying_cpu = -1;
int done_on = -1;

void count_done(struct request *rq)
{
	for (int i = 0; i < NR; i++)
		if (finished[i] == rq)
			finished_calls[i]++;
	done_on = smp_processor_id();
	atomic_inc(&nr_done);
}

// On the dying processor with interrupts off: requests finish there and its
// block softirq is taken as never having come round before it died, so they
// wait on its list.
int complete_while_dying(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_TASKS_FROZEN) == CPU_DYING && (long)hcpu == dying_cpu) {
		for (struct request *rq : finished)
			blk_complete_request(rq);
		irq_stat[dying_cpu].__softirq_pending &= ~(1u << BLOCK_SOFTIRQ);
	}
	return NOTIFY_OK;
}

struct notifier_block dying_nb = {complete_while_dying, nullptr, 0};

} // namespace

KSELFTEST_THREADS(blkcpu)
{
	if (num_online_cpus() < 2) {
		KT_SKIP("one processor");
		return;
	}
	struct testdisk *td = testdisk_create(64, "noop");
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	blk_queue_softirq_done(td->q, count_done);
	for (auto &rq : finished)
		rq = blk_get_request(td->q, READ, GFP_KERNEL);
	int cpu;
	for_each_online_cpu(cpu)
		dying_cpu = cpu;
	register_cpu_notifier(&dying_nb);
	KT_EXPECT_EQ(cpu_down(dying_cpu), 0);
	unregister_cpu_notifier(&dying_nb);
	for (int t = 0; t < 100 && atomic_read(&nr_done) < NR; t++)
		msleep(10);
	KT_EXPECT_EQ(atomic_read(&nr_done), NR);
	KT_EXPECT(done_on >= 0 && done_on != dying_cpu);
	for (int calls : finished_calls)
		KT_EXPECT_EQ(calls, 1);
	for (struct request *rq : finished)
		blk_put_request(rq);
	KT_EXPECT_EQ(cpu_up(dying_cpu), 0);
	testdisk_destroy(td);
}
