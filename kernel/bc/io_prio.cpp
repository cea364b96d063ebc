// The I/O priority of a beancounter: how long its group's turn on a disk
// lasts under CFQ.
#include <kavix/beancounter.h>
#include <kavix/ioprio.h>
#include <kavix/errno.h>

KAPI int bc_set_ioprio(int id, int prio)
{
	if (prio < 0 || prio >= IOPRIO_BE_NR)
		return -ERANGE;
	struct user_beancounter *ub = get_beancounter_byuid((unsigned int)id, 0);
	if (!ub)
		return -ESRCH;
	ub->io_prio.ioprio = prio;
	put_beancounter(ub);
	return 0;
}
