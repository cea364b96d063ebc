// The System V limits as sysctl entries under "kernel". One table for the
// whole system points into the host's namespace; each access is redirected
// to the same field of the caller's own IPC namespace, so an environment
// reads and sets only its own limits.
#include <kavix/ipc_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/sched.h>
#include <kavix/sysctl.h>
#include <kavix/errno.h>
#include <kavix/init.h>

// The caller's copy of the field the entry names, or null without a
// namespace.
static void *get_ipc(const struct ctl_table *table)
{
	struct ipc_namespace *ns = current->nsproxy ? current->nsproxy->ipc_ns : nullptr;
	if (!ns)
		return nullptr;
	size_t offset = (size_t)((char *)table->data - (char *)&init_ipc_ns);
	return (char *)ns + offset;
}

static int proc_ipc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	struct ctl_table ipc_table = *table;
	ipc_table.data = get_ipc(table);
	return proc_dointvec(&ipc_table, write, filp, buffer, lenp, ppos);
}

static int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	struct ctl_table ipc_table = *table;
	ipc_table.data = get_ipc(table);
	return proc_doulongvec_minmax(&ipc_table, write, filp, buffer, lenp, ppos);
}

static int sysctl_ipc_data(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			   void *newval, size_t newlen)
{
	struct ctl_table ipc_table = *table;
	ipc_table.data = table->data ? get_ipc(table) : nullptr;
	return sysctl_data(&ipc_table, name, nlen, oldval, oldlenp, newval, newlen);
}

#define IPC_ENTRY(nr, procname, field, handler)                                                                    \
	{                                                                                                         \
		nr, procname, &init_ipc_ns.field, sizeof(init_ipc_ns.field), 0644, nullptr, nullptr, handler,       \
			sysctl_ipc_data, nullptr, nullptr, nullptr, 1                                              \
	}

static struct ctl_table ipc_kern_table[] = {
	IPC_ENTRY(34, "shmmax", shmmax, proc_ipc_doulongvec_minmax),
	IPC_ENTRY(41, "shmall", shmall, proc_ipc_doulongvec_minmax),
	IPC_ENTRY(45, "shmmni", shmmni, proc_ipc_dointvec),
	IPC_ENTRY(35, "msgmax", msgmax, proc_ipc_dointvec),
	IPC_ENTRY(42, "msgmni", msgmni, proc_ipc_dointvec),
	IPC_ENTRY(36, "msgmnb", msgmnb, proc_ipc_dointvec),
	IPC_ENTRY(43, "sem", sem_limits, proc_ipc_dointvec),
	{},
};
static_assert(sizeof(init_ipc_ns.shmmax) == 4 && sizeof(init_ipc_ns.sem_limits) == 16);

static struct ctl_table ipc_root_table[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, ipc_kern_table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
	{},
};

static int __init ipc_sysctl_init(void)
{
	register_glob_sysctl_table(ipc_root_table);
	return 0;
}
device_initcall(ipc_sysctl_init);
