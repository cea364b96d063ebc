// The processes the host environment sees, as the all-processes capability
// call walks them: every process after the initial task, each once.
#include <kavix/selftest.h>
#include <kavix/pid.h>
#include <kavix/sched.h>
#include <kavix/spinlock.h>

KSELFTEST_THREADS(vewalk)
{
	bool saw_init = false, saw_kthreadd = false, saw_idle = false;
	int n = 0;
	read_lock(&tasklist_lock);
	for (struct task_struct *p = first_task_ve(); p && n < 10000; p = next_task_ve(p), n++) {
		saw_init |= p->pid == 1;
		saw_kthreadd |= p->pid == 2;
		saw_idle |= p == &init_task;
		KT_EXPECT(p->group_leader == p);
	}
	read_unlock(&tasklist_lock);
	KT_EXPECT(n > 2 && n < 10000);
	KT_EXPECT(saw_init);
	KT_EXPECT(saw_kthreadd);
	KT_EXPECT(!saw_idle);
}
