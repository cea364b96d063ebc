// write(2) for the first user programs, before the VFS has files: standard
// output and standard error go to the kernel console, every other
// descriptor is bad. The VFS's write replaces this unit.
#include <kavix/syscalls.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

KAPI long sys_write(unsigned int fd, const char *buf, size_t count)
{
	if (fd != 1 && fd != 2)
		return -EBADF;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	size_t done = 0;
	char chunk[128];
	while (done < count) {
		size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		if (copy_from_user(chunk, buf + done, n))
			return done ? (long)done : -EFAULT;
		printk("%.*s", (int)n, chunk);
		done += n;
	}
	return (long)done;
}
