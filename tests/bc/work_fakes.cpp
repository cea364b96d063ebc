// The beancounters' release path on the host: one thread and no lockless
// readers, so the shared queue runs a release at once and every grace
// period has passed (call_rcu comes with the slab's fakes or the test).
#include <kavix/workqueue.h>
#include <kavix/rcupdate.h>

int schedule_work(struct work_struct *work)
{
	work->func(work);
	return 1;
}
void synchronize_rcu(void) {}
