// The initrd: an image kept as /initrd.image is loaded into the first RAM
// disk and, unless the RAM disk is the root itself, run as a temporary
// root whose /kavixrc prepares the real one; the old root then moves to
// /initrd of the real root, or its memory is freed.
#include <kavix/do_mounts.h>
#include <kavix/start_kernel.h>
#include <kavix/fs.h>
#include <kavix/blkdev.h>
#include <kavix/mount.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <asm/uaccess.h>

static int __initdata mount_initrd = 1;
static long old_fd, root_fd;

static int __init no_initrd(char *)
{
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

static int __init do_kavixrc(void *)
{
	static const char *const argv[] = {"kavixrc", nullptr};
	sys_close(old_fd);
	sys_close(root_fd);
	sys_close(0);
	sys_close(1);
	sys_close(2);
	sys_setsid();
	(void)sys_open("/dev/console", O_RDWR, 0);
	(void)sys_dup(0);
	(void)sys_dup(0);
	return kernel_execve("/kavixrc", argv, envp_init);
}

static void __init handle_initrd(void)
{
	real_root_dev = new_encode_dev(ROOT_DEV);
	create_dev("/dev/root.old", Root_RAM0);
	mount_block_root("/dev/root.old", root_mountflags & ~MS_RDONLY);
	sys_mkdir("/old", 0700);
	root_fd = sys_open("/", 0, 0);
	old_fd = sys_open("/old", 0, 0);
	sys_chdir("/root");
	sys_mount((char *)".", (char *)"/", nullptr, MS_MOVE, nullptr);
	sys_chroot(".");

	// The temporary root's program runs as a child; the init thread
	// must not freeze while it waits.
	current->flags |= PF_FREEZER_SKIP;
	const int pid = kernel_thread(do_kavixrc, nullptr, SIGCHLD);
	if (pid > 0) {
		// The init thread ignores SIGCHLD: the child is reaped as it
		// exits, and the wait for it ends in -ECHILD, not its pid.
		long r;
		do
			r = sys_wait4(pid, nullptr, 0, nullptr);
		while (r != pid && r != -ECHILD);
	}
	current->flags &= ~PF_FREEZER_SKIP;

	sys_fchdir(old_fd);
	sys_mount((char *)"/", (char *)".", nullptr, MS_MOVE, nullptr);
	sys_fchdir(root_fd);
	sys_chroot(".");
	sys_close(old_fd);
	sys_close(root_fd);

	if (new_decode_dev(real_root_dev) == Root_RAM0) {
		sys_chdir("/old");
		return;
	}
	ROOT_DEV = new_decode_dev(real_root_dev);
	mount_root();
	printk(KERN_NOTICE "Trying to move old root to /initrd ... ");
	const long error = sys_mount((char *)"/old", (char *)"/root/initrd", nullptr, MS_MOVE, nullptr);
	if (!error) {
		printk("okay\n");
		return;
	}
	const long fd = sys_open("/dev/root.old", O_RDWR, 0);
	if (error == -ENOENT)
		printk("/initrd does not exist. Ignored.\n");
	else
		printk("failed\n");
	printk(KERN_NOTICE "Unmounting old root\n");
	sys_umount((char *)"/old", MNT_DETACH);
	printk(KERN_NOTICE "Trying to free ramdisk memory ... ");
	if (fd < 0) {
		printk("failed\n");
	} else {
		printk(sys_ioctl(fd, BLKFLSBUF, 0) < 0 ? "failed\n" : "okay\n");
		sys_close(fd);
	}
}

KAPI int __init initrd_load(void)
{
	if (mount_initrd) {
		create_dev("/dev/ram", Root_RAM0);
		// A RAM disk that is the root itself is mounted by the normal
		// root mount; only a temporary root runs its program.
		if (rd_load_image("/initrd.image") && ROOT_DEV != Root_RAM0) {
			sys_unlink("/initrd.image");
			handle_initrd();
			return 1;
		}
	}
	sys_unlink("/initrd.image");
	return 0;
}
