// net.core: the socket buffer limits and defaults, the option memory per
// socket, the listen backlog ceiling and the network message rate limit;
// and the sysctl root's net/ directory they are registered under.
// The device layer's settings join this table when it is built; the
// transform framework's four settings stand here too.
#include <net/sock.h>
#include <net/xfrm.h>
#include <kavix/net_ratelimit.h>
#include <kavix/sysctl.h>
#include <kavix/init.h>

enum {
	NET_CORE = 1,
	NET_CORE_WMEM_MAX = 1,
	NET_CORE_RMEM_MAX = 2,
	NET_CORE_WMEM_DEFAULT = 3,
	NET_CORE_RMEM_DEFAULT = 4,
	NET_CORE_MSG_COST = 8,
	NET_CORE_MSG_BURST = 9,
	NET_CORE_OPTMEM_MAX = 10,
	NET_CORE_SOMAXCONN = 15,
};

static struct ctl_table core_table[] = {
	{NET_CORE_WMEM_MAX, "wmem_max", &sysctl_wmem_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{NET_CORE_RMEM_MAX, "rmem_max", &sysctl_rmem_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{NET_CORE_WMEM_DEFAULT, "wmem_default", &sysctl_wmem_default, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec},
	{NET_CORE_RMEM_DEFAULT, "rmem_default", &sysctl_rmem_default, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec},
	{NET_CORE_MSG_COST, "message_cost", &net_msg_cost, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies,
	 sysctl_jiffies},
	{NET_CORE_MSG_BURST, "message_burst", &net_msg_burst, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{NET_CORE_OPTMEM_MAX, "optmem_max", &sysctl_optmem_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{NET_CORE_SOMAXCONN, "somaxconn", &sysctl_somaxconn, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	// Without numbers: reached through /proc/sys only.
	{0, "xfrm_aevent_etime", &sysctl_xfrm_aevent_etime, sizeof(u32), 0644, nullptr, nullptr, proc_dointvec},
	{0, "xfrm_aevent_rseqth", &sysctl_xfrm_aevent_rseqth, sizeof(u32), 0644, nullptr, nullptr, proc_dointvec},
	{0, "xfrm_larval_drop", &sysctl_xfrm_larval_drop, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{0, "xfrm_acq_expires", &sysctl_xfrm_acq_expires, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{},
};
static struct ctl_table core_net_table[] = {
	{NET_CORE, "core", nullptr, 0, 0555, core_table},
	{},
};
static struct ctl_table core_root_table[] = {
	{CTL_NET, "net", nullptr, 0, 0555, core_net_table},
	{},
};

// Empty at boot: every networking table is registered at its protocol's
// start, net.core among them, and whose environments see it is the
// registration's choice (net.core the host's only, net.ipv4 everyone's).
struct ctl_table net_table[] = {
	{},
};

static int __init sysctl_core_init(void)
{
	register_sysctl_table(core_root_table);
	return 0;
}
fs_initcall(sysctl_core_init);
