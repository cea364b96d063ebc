// Beancounters and the host environment as start-up leaves them: ub0 with
// the boot task's references, a charge of an unused resource that shows up
// and goes away, and ve0 on the environment list.
#include <kavix/selftest.h>
#include <kavix/beancounter.h>
#include <kavix/virtinfo.h>
#include <kavix/ve.h>
#include <kavix/errno.h>

static int vi_answer(struct virtinfo_block *self, unsigned long event, void *data, int old)
{
	return old | (event == VI_EV_SYSINFO ? VIRTNOTIFY_FAIL : 0);
}

KSELFTEST(bc)
{
	struct user_beancounter *ub = get_ub0();

	KT_EXPECT_EQ(ub->magic, UB_MAGIC);
	KT_EXPECT(atomic_read(&ub->refcount) >= 4);
	KT_EXPECT_EQ(ub->parms[UB_NUMPROC].held, 1UL);
	KT_EXPECT_EQ(ub->parms[UB_KMEMSIZE].limit, UB_MAXVALUE);
	KT_EXPECT(get_exec_ub() == ub);
	KT_EXPECT(current->task_bc.own_bc == ub && current->task_bc.fork_bc == ub);
	KT_EXPECT(ub_hash[0].first == &ub->hash);

	// "dummy" is never charged by the kernel itself.
	unsigned long failcnt = ub->parms[UB_DUMMY].failcnt;
	KT_EXPECT_EQ(charge_beancounter(ub, UB_DUMMY, 5, UB_BARRIER), 0);
	KT_EXPECT_EQ(ub->parms[UB_DUMMY].held, 5UL);
	KT_EXPECT(ub->parms[UB_DUMMY].maxheld >= 5UL);
	ub->parms[UB_DUMMY].limit = 7;
	KT_EXPECT_EQ(charge_beancounter(ub, UB_DUMMY, 3, UB_BARRIER), -ENOMEM);
	KT_EXPECT_EQ(ub->parms[UB_DUMMY].failcnt, failcnt + 1);
	ub->parms[UB_DUMMY].limit = UB_MAXVALUE;
	uncharge_beancounter(ub, UB_DUMMY, 5);
	KT_EXPECT_EQ(ub->parms[UB_DUMMY].held, 0UL);

	// The template of new beancounters.
	KT_EXPECT_EQ(default_beancounter.parms[UB_NUMPTY].limit, 16UL);

	KT_EXPECT(ve_list_head.next == &ve0.ve_list);
	KT_EXPECT(current->ve_task_info.owner_env == &ve0);
	KT_EXPECT(atomic_read(&ve0.counter) >= 1);

	static struct virtinfo_block vb = {vi_answer, nullptr, 0};
	virtinfo_notifier_register(VI_CHAIN_CORE, &vb);
	KT_EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_SYSINFO, nullptr), VIRTNOTIFY_FAIL);
	KT_EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_MEMINFO, nullptr), 0);
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &vb);
	KT_EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_SYSINFO, nullptr), 0);
}
