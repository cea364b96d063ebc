// Opening a device by number from the self-tests and benchmarks: a node is
// made in rootfs, opened and unlinked again, so nothing is left behind.
#pragma once

#include <kavix/fs.h>
#include <kavix/syscalls.h>
#include <kavix/err.h>

static inline struct file *open_dev(const char *path, unsigned major, unsigned minor, int flags)
{
	sys_mknod(path, S_IFCHR | 0666, new_encode_dev(MKDEV(major, minor)));
	struct file *f = filp_open(path, flags, 0);
	sys_unlink(path);
	return f;
}
