// net.unix: the datagram queue length every new local socket starts with,
// one table for the whole system.
#include <net/af_unix.h>
#include <kavix/sysctl.h>

enum { NET_UNIX = 4, NET_UNIX_MAX_DGRAM_QLEN = 3 };

static struct ctl_table unix_table[] = {
	{NET_UNIX_MAX_DGRAM_QLEN, "max_dgram_qlen", &sysctl_unix_max_dgram_qlen, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec},
	{},
};
static struct ctl_table unix_net_table[] = {
	{NET_UNIX, "unix", nullptr, 0, 0555, unix_table},
	{},
};
static struct ctl_table unix_root_table[] = {
	{CTL_NET, "net", nullptr, 0, 0555, unix_net_table},
	{},
};

KAPI void unix_sysctl_register(void) { register_glob_sysctl_table(unix_root_table); }
