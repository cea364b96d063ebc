// Requests completed through the block softirq on a processor that goes
// off line before that softirq runs there: its list of finished requests
// moves to a live processor, where each request completes once.
#include <kavix/selftest.h>
#include <kavix/blkdev.h>
#include <kavix/cpu.h>
#include <kavix/smp.h>
#include <kavix/delay.h>
#include <kavix/gfp.h>
#include <asm/atomic.h>
#include "blk_testdisk.h"
#include "cpu_dying.h"

namespace {

constexpr int NR = 3;
struct request *finished[NR];
int finished_calls[NR];
atomic_t nr_done;
int done_on = -1;

void count_done(struct request *rq)
{
	for (int i = 0; i < NR; i++)
		if (finished[i] == rq)
			finished_calls[i]++;
	done_on = smp_processor_id();
	atomic_inc(&nr_done);
}

// On the dying processor: requests finish there and wait on its list.
void complete_all()
{
	for (struct request *rq : finished)
		blk_complete_request(rq);
}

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
	cpu_dying_work dying = {complete_all, BLOCK_SOFTIRQ, -1};
	KT_EXPECT_EQ(down_last_cpu_after(dying), 0);
	for (int t = 0; t < 100 && atomic_read(&nr_done) < NR; t++)
		msleep(10);
	KT_EXPECT_EQ(atomic_read(&nr_done), NR);
	KT_EXPECT(done_on >= 0 && done_on != dying.cpu);
	for (int calls : finished_calls)
		KT_EXPECT_EQ(calls, 1);
	for (struct request *rq : finished)
		blk_put_request(rq);
	KT_EXPECT_EQ(cpu_up((unsigned)dying.cpu), 0);
	testdisk_destroy(td);
}
