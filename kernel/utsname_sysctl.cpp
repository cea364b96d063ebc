// The system's names as sysctl entries under "kernel". The table is
// registered once for the whole system and points into the host's names;
// each access is redirected to the same name in the caller's own UTS
// namespace, so a container reads and sets only its own.
#include <kavix/utsname.h>
#include <kavix/sysctl.h>
#include <kavix/rwsem.h>
#include <kavix/string.h>
#include <kavix/init.h>

// Serves the names by pointing a string handler at the right field while uts_sem is held. get_uts
// takes the semaphore, exclusively for a write and shared for a read, and carries the offset of
// table->data within the host's names over to the caller's; virt_osrelease lies outside that
// structure and is returned directly. The semaphore stays held on return, so each handler finishes
// with put_uts, passing the same write value to release it in the same mode.
KAPI char *get_uts(struct ctl_table *table, int write)
{
	if (write)
		down_write(&uts_sem);
	else
		down_read(&uts_sem);
	if (!strcmp(table->procname, "virt_osrelease"))
		return virt_utsname.release;
	size_t offset = (size_t)((char *)table->data - (char *)init_utsname());
	return (char *)utsname() + offset;
}

KAPI void put_uts(struct ctl_table *, int write)
{
	if (write)
		up_write(&uts_sem);
	else
		up_read(&uts_sem);
}

static int proc_do_uts_string(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	// The registered entry is shared by concurrent callers, so data is redirected in a copy on the
	// stack; changed in place, it could send another task to this caller's namespace.
	struct ctl_table uts_table = *table;
	uts_table.data = get_uts(table, write);
	int r = proc_dostring(&uts_table, write, filp, buffer, lenp, ppos);
	put_uts(table, write);
	return r;
}

static int sysctl_uts_string(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			     void *newval, size_t newlen)
{
	// A new value of length 0 counts as a read and takes the semaphore shared.
	int write = newval && newlen;
	struct ctl_table uts_table = *table;
	uts_table.data = get_uts(table, write);
	int r = sysctl_string(&uts_table, name, nlen, oldval, oldlenp, newval, newlen);
	put_uts(table, write);
	return r;
}

#define UTS_ENTRY(nr, procname, field, mode, in_containers)                                                       \
	{                                                                                                          \
		nr, procname, init_uts_ns.name.field, sizeof(init_uts_ns.name.field), mode, nullptr, nullptr,      \
			proc_do_uts_string, sysctl_uts_string, nullptr, nullptr, nullptr, in_containers            \
	}

// The data pointers mark which field is meant: for "hostname" it is the host's nodename, which
// get_uts turns into the nodename of the caller's namespace. The empty entry ends the table.
static struct ctl_table uts_kern_table[] = {
	UTS_ENTRY(1, "ostype", sysname, 0444, 0),
	UTS_ENTRY(2, "osrelease", release, 0444, 0),
	UTS_ENTRY(4, "version", version, 0444, 0),
	UTS_ENTRY(7, "hostname", nodename, 0644, 1),
	UTS_ENTRY(8, "domainname", domainname, 0644, 1),
	{0, "virt_osrelease", virt_utsname.release, sizeof(virt_utsname.release), 0644, nullptr, nullptr,
	 proc_do_uts_string, sysctl_uts_string, nullptr, nullptr, nullptr, 0},
	{},
};

static struct ctl_table uts_root_table[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, uts_kern_table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
	{},
};

static int __init utsname_sysctl_init(void)
{
	register_glob_sysctl_table(uts_root_table);
	return 0;
}
device_initcall(utsname_sysctl_init);
