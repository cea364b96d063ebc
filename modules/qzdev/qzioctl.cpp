// The ioctl handler registry of the container control device: one list,
// newest first, under one spin lock that is never held while a handler
// runs; the module reference taken at lookup keeps the handler's code
// loaded for the call.
#include <qzdev/qzioctl.h>
#include <kavix/module.h>
#include <kavix/spinlock.h>
#include <kavix/errno.h>

namespace {

DEFINE_SPINLOCK(ioctl_lock);
LIST_HEAD(ioctls); // guarded by ioctl_lock

// The newest live record for the command's type, its owner pinned.
struct qzioctlinfo *qzctl_get_handler(unsigned int cmd)
{
	const u8 type = (cmd >> 8) & 0xff;
	SpinGuard guard(&ioctl_lock);
	for (struct qzioctlinfo *inf : list_range<struct qzioctlinfo, &qzioctlinfo::list>(&ioctls)) {
		if (inf->type != type)
			continue;
		// A handler whose module is going counts as none.
		return try_module_get(inf->owner) ? inf : nullptr;
	}
	return nullptr;
}

void qzctl_put_handler(struct qzioctlinfo *inf)
{
	if (inf)
		module_put(inf->owner);
}

} // namespace

KAPI void qzioctl_register(struct qzioctlinfo *inf)
{
	SpinGuard guard(&ioctl_lock);
	list_add(&inf->list, &ioctls);
}
EXPORT_SYMBOL(qzioctl_register);

KAPI void qzioctl_unregister(struct qzioctlinfo *inf)
{
	SpinGuard guard(&ioctl_lock);
	list_del_init(&inf->list);
}
EXPORT_SYMBOL(qzioctl_unregister);

namespace {

typedef long (*qzioctl_fn)(struct file *, unsigned int, unsigned long);

// The call through one of the handler's functions, or `none`.
long dispatch(struct file *file, unsigned int cmd, unsigned long arg, qzioctl_fn qzioctlinfo::*fn, long none)
{
	struct qzioctlinfo *inf = qzctl_get_handler(cmd);
	long err = none;
	if (inf && inf->*fn)
		err = (inf->*fn)(file, cmd, arg);
	qzctl_put_handler(inf);
	return err;
}

} // namespace

KAPI long qzctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return dispatch(file, cmd, arg, &qzioctlinfo::ioctl, -ENOTTY);
}

// -ENOIOCTLCMD lets the generic compat layer try its own conversions.
KAPI long compat_qzctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return dispatch(file, cmd, arg, &qzioctlinfo::compat_ioctl, -ENOIOCTLCMD);
}
