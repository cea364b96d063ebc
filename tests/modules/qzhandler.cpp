// A handler for the container control device, serving ioctl type 'Q':
// command 1 answers 42 plus its argument, for callers with CAP_SYS_ADMIN
// only (the device leaves that check to its handlers).
#include <qzdev/qzioctl.h>
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/capability.h>
#include <kavix/errno.h>

namespace {

constexpr unsigned int QZHANDLER_ANSWER = ('Q' << 8) | 1;

long handler_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return cmd == QZHANDLER_ANSWER ? 42 + (long)arg : -ENOTTY;
}

struct qzioctlinfo handler = {'Q', handler_ioctl, nullptr, THIS_MODULE, LIST_HEAD_INIT(handler.list)};

} // namespace

static int __init qzhandler_init(void)
{
	qzioctl_register(&handler);
	return 0;
}

static void qzhandler_exit(void) { qzioctl_unregister(&handler); }

module_init(qzhandler_init);
module_exit(qzhandler_exit);
