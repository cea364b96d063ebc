// What every IPv4 port table shares: the environment fold of a bucket
// and the range automatic ports are drawn from.
#include <net/inet_sock.h>
#include <kavix/ve.h>
#include <kavix/seqlock.h>
#include "internal.h"

KAPI unsigned inet_env_fold(const struct ve_struct *ve)
{
	u32 e = ve ? ve->veid : 0;
	return e ^ (e >> 16);
}

int sysctl_local_port_range[2] = {32768, 61000};
static DEFINE_SEQLOCK(sysctl_port_range_lock);

void set_local_port_range(const int range[2])
{
	write_seqlock(&sysctl_port_range_lock);
	sysctl_local_port_range[0] = range[0];
	sysctl_local_port_range[1] = range[1];
	write_sequnlock(&sysctl_port_range_lock);
}

KAPI void inet_get_local_port_range(int *low, int *high)
{
	unsigned seq;
	do {
		seq = read_seqbegin(&sysctl_port_range_lock);
		*low = sysctl_local_port_range[0];
		*high = sysctl_local_port_range[1];
	} while (read_seqretry(&sysctl_port_range_lock, seq));
}
