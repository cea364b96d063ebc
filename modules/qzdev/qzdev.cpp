// The container control device: character major 126 "qzctl", its class and
// the node 126:0 "qzctl", through which the container tools reach the
// handlers that other modules register (qzioctl.cpp). Only the host
// environment may open it.
#include <qzdev/qzioctl.h>
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/fs.h>
#include <kavix/cdev.h>
#include <kavix/device.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/err.h>
#include <kavix/errno.h>

MODULE_DESCRIPTION("Marquelle Interface");

namespace {

constexpr unsigned int QZCTL_MAJOR = 126;
const char QZCTL_NAME[] = "qzctl";

struct dev_class *qzctl_class;

// A container reaching the host's control device could reach every other
// container through it.
int qzctl_open(struct inode *, struct file *) { return ve_is_super(get_exec_env()) ? 0 : -EPERM; }

const struct file_operations qzctl_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = qzctl_ioctl,
	.compat_ioctl = compat_qzctl_ioctl,
	.open = qzctl_open,
};

int __init qzctl_init(void)
{
	int ret = register_chrdev(QZCTL_MAJOR, QZCTL_NAME, &qzctl_fops);
	if (ret < 0)
		return ret;
	qzctl_class = class_create(THIS_MODULE, QZCTL_NAME);
	if (IS_ERR(qzctl_class)) {
		ret = (int)PTR_ERR(qzctl_class);
		goto out_chrdev;
	}
	{
		struct class_device *cdev = class_device_create(qzctl_class, nullptr, MKDEV(QZCTL_MAJOR, 0), nullptr,
								"%s", QZCTL_NAME);
		if (IS_ERR(cdev)) {
			ret = (int)PTR_ERR(cdev);
			goto out_class;
		}
	}
	return 0;
out_class:
	class_destroy(qzctl_class);
out_chrdev:
	unregister_chrdev(QZCTL_MAJOR, QZCTL_NAME);
	return ret;
}

void qzctl_exit(void)
{
	class_device_destroy(qzctl_class, MKDEV(QZCTL_MAJOR, 0));
	class_destroy(qzctl_class);
	unregister_chrdev(QZCTL_MAJOR, QZCTL_NAME);
}

} // namespace

module_init(qzctl_init);
module_exit(qzctl_exit);
