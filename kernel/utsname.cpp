// The system's names: the host's UTS namespace, copies made for new UTS
// namespaces, and the one release string the container layer shows instead
// of the kernel's own.
#include <kavix/vermagic.h>
#include <kavix/utsname.h>
#include <kavix/nsproxy.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/string.h>
#include <asm/bug.h>

// Supplies the set of names a task sees and manages copies of it. A task without a namespace of
// its own falls back to the static init_uts_ns; copy_utsname either shares the old namespace
// through another reference or clones it, and uts_sem keeps a clone from copying a name that is
// half changed.
#define UTS_SYSNAME "Kavix"
#define UTS_NODENAME "(none)"
#define UTS_DOMAINNAME "(none)"
#define UTS_MACHINE "i386"
#define UTS_VERSION "#1 SMP"

struct uts_namespace init_uts_ns = {
	.kref = ATOMIC_INIT(2),
	.name = {
		UTS_SYSNAME,
		UTS_NODENAME,
		UTS_RELEASE,
		UTS_VERSION,
		UTS_MACHINE,
		UTS_DOMAINNAME,
	},
};

struct new_utsname virt_utsname = {
	"", "", UTS_RELEASE, "", "", "",
};

DECLARE_RWSEM(uts_sem);

KAPI struct new_utsname *utsname(void)
{
	struct nsproxy *ns = current->nsproxy;
	return ns && ns->uts_ns ? &ns->uts_ns->name : &init_uts_ns.name;
}

KAPI struct uts_namespace *clone_uts_ns(struct uts_namespace *old_ns)
{
	struct uts_namespace *ns = (struct uts_namespace *)kmalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		return (struct uts_namespace *)ERR_PTR(-ENOMEM);
	down_read(&uts_sem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	up_read(&uts_sem);
	atomic_set(&ns->kref, 1);
	return ns;
}

KAPI struct uts_namespace *copy_utsname(unsigned long flags, struct uts_namespace *old_ns)
{
	BUG_ON(!old_ns);
	// Without CLONE_NEWUTS this reference goes to the caller with old_ns. Otherwise it only pins
	// old_ns during the copy, and the clone (count 1) or ERR_PTR is passed on.
	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEWUTS))
		return old_ns;
	struct uts_namespace *new_ns = clone_uts_ns(old_ns);
	put_uts_ns(old_ns);
	return new_ns;
}

KAPI void free_uts_ns(struct uts_namespace *ns)
{
	// init_uts_ns is a static object that did not come from kmalloc, so it must not reach kfree.
	BUG_ON(ns == &init_uts_ns);
	kfree(ns);
}
