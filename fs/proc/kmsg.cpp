// /proc/kmsg: the caller environment's kernel log, read as syslog's blocking
// read; a reader that may not block gets -EAGAIN while nothing is unread,
// and poll reports the log readable while it holds unread text.
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/poll.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/errno.h>

static int kmsg_open(struct inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0); }

static int kmsg_release(struct inode *, struct file *)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0);
	return 0;
}

static ssize_t kmsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, count > 0x7fffffff ? 0x7fffffff : (int)count);
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
	struct ve_struct *ve = get_exec_env();
	if (ve->_log_wait)
		poll_wait(file, ve->_log_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0))
		return POLLIN | POLLRDNORM;
	return 0;
}

KAPI const struct file_operations proc_kmsg_operations = {
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};
