// Mounting the root file system when the initial RAM file system brings no
// first program: the "root=" text becomes a device number through the
// block devices' sysfs attributes, an initrd image gets its turn, and the
// device is mounted on /root and moved onto "/".
#include <kavix/start_kernel.h>
#include <kavix/do_mounts.h>
#include <kavix/raid/md_k.h>
#include <kavix/genhd.h>
#include <kavix/fs.h>
#include <kavix/mount.h>
#include <kavix/device.h>
#include <kavix/syscalls.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/timer.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <kavix/fs_struct.h>
#include <kavix/dcache.h>
#include <asm/uaccess.h>

int real_root_dev;
dev_t ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;
static char __initdata saved_root_name[64];
static const char *root_device_name = "";
static int root_wait;
static int __initdata root_delay;
static char *__initdata root_mount_data;
static char *__initdata root_fs_names;

static int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
static int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
__setup("ro", readonly);
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
	strlcpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = 1;
	return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
	root_delay = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

// "major:minor" in decimal, or the external hexadecimal encoding, either
// consumed whole.
static dev_t parse_dev_t(const char *s)
{
	char *p;
	unsigned maj = simple_strtoul(s, &p, 10);
	if (*p == ':' && p != s) {
		const char *m = p + 1;
		unsigned min = simple_strtoul(m, &p, 10);
		if (p == m || (*p && *p != '\n') || maj >= (1u << 12) || min >= (1u << 20))
			return 0;
		return MKDEV(maj, min);
	}
	const unsigned long res = simple_strtoul(s, &p, 16);
	if (p == s || (*p && *p != '\n'))
		return 0;
	return new_decode_dev(res);
}

// At most 31 bytes ending in a newline, from a small sysfs file.
static bool read_small_file(const char *path, char *buf)
{
	const long fd = sys_open(path, 0, 0);
	if (fd < 0)
		return false;
	const long len = sys_read(fd, buf, 32);
	sys_close(fd);
	if (len <= 0 || len == 32 || buf[len - 1] != '\n')
		return false;
	buf[len - 1] = '\0';
	return true;
}

static dev_t __init try_name(const char *name, int part)
{
	char path[64], buf[32];
	snprintf(path, sizeof(path), "/sys/block/%s/dev", name);
	if (!read_small_file(path, buf))
		return 0;
	const dev_t res = parse_dev_t(buf);
	if (!res)
		return 0;
	if (part == 0)
		return res;
	snprintf(path, sizeof(path), "/sys/block/%s/range", name);
	if (!read_small_file(path, buf))
		return 0;
	char *p;
	const unsigned long range = simple_strtoul(buf, &p, 10);
	if (*p)
		return 0;
	return (unsigned long)part < range ? res + part : 0;
}

KAPI dev_t __init name_to_dev_t(const char *name)
{
	dev_t res = 0;
	const bool mkdir_done = sys_mkdir("/sys", 0700) == 0;
	if (sys_mount((char *)"sysfs", (char *)"/sys", (char *)"sysfs", 0, nullptr) < 0)
		goto done;

	if (strncmp(name, "/dev/", 5)) {
		res = parse_dev_t(name);
		goto umount;
	}
	name += 5;
	if (!strcmp(name, "nfs")) {
		res = MKDEV(0, 255);
		goto umount;
	}
	if (!strcmp(name, "ram")) {
		res = Root_RAM0;
		goto umount;
	}
	{
		char s[32];
		if (strlen(name) > 31)
			goto umount;
		strcpy(s, name);
		for (char *p = s; *p; p++)
			if (*p == '/')
				*p = '!';
		res = try_name(s, 0);
		if (res)
			goto umount;
		// A partition: the trailing digits, never starting with 0.
		char *p = s + strlen(s);
		while (p > s && isdigit((unsigned char)p[-1]))
			p--;
		if (p == s || !*p || *p == '0')
			goto fail;
		const int part = simple_strtoul(p, nullptr, 10);
		*p = '\0';
		res = try_name(s, part);
		if (res)
			goto umount;
		// Names like mmcblk0p1: the disk is mmcblk0.
		if (p < s + 2 || !isdigit((unsigned char)p[-2]) || p[-1] != 'p')
			goto fail;
		p[-1] = '\0';
		res = try_name(s, part);
	}
	goto umount;
fail:
	res = 0;
umount:
	sys_umount((char *)"/sys", 0);
done:
	if (mkdir_done)
		sys_rmdir("/sys");
	return res;
}

// Zero-separated names ending with an empty one: the "rootfstype=" list,
// else every file system that needs a device.
static void __init get_fs_names(char *page)
{
	char *s = page;
	if (root_fs_names) {
		strcpy(page, root_fs_names);
		while (*s++) {
			if (s[-1] == ',')
				s[-1] = '\0';
		}
	} else {
		const int len = get_filesystem_list(page);
		page[len] = '\0';
		for (char *p = page - 1; p; p = strchr(p, '\n')) {
			p++;
			if (*p++ != '\t')
				continue;
			while ((*s = *p++) != '\n')
				s++;
			*s++ = '\0';
		}
	}
	*s = '\0';
}

static int __init do_mount_root(const char *name, const char *fs, int flags, void *data)
{
	const int err = sys_mount((char *)name, (char *)"/root", (char *)fs, flags, data);
	if (err)
		return err;
	sys_chdir("/root");
	ROOT_DEV = current->fs->pwd->d_sb->s_dev;
	printk("VFS: Mounted root (%s filesystem)%s.\n", current->fs->pwdmnt->mnt_sb->s_type->name,
	       current->fs->pwdmnt->mnt_sb->s_flags & MS_RDONLY ? " readonly" : "");
	return 0;
}

static __noreturn void no_root(char *fs_names, bool all_einval)
{
	char b[BDEVNAME_SIZE];
	__bdevname(ROOT_DEV, b);
	if (all_einval) {
		printk("List of all partitions:\n");
		printk_all_partitions();
		// One printk for the line, so that no message from elsewhere
		// lands inside it.
		char tried[256];
		size_t n = 0;
		for (char *p = fs_names; *p; p += strlen(p) + 1)
			n += (size_t)scnprintf(tried + n, sizeof(tried) - n, " %s", p);
		tried[n] = '\0';
		printk("No filesystem could mount root, tried: %s\n", tried);
	}
	panic("VFS: Unable to mount root fs on %s", b);
}

KAPI void __init mount_block_root(const char *name, int flags)
{
	char *fs_names = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	get_fs_names(fs_names);
	// A type that refuses a read-write mount (-EACCES) is tried once
	// more read-only, then the next type: a file system that keeps
	// refusing must not send the search round for ever.
	for (char *p = fs_names; *p; p += strlen(p) + 1) {
		int err = do_mount_root(name, p, flags, root_mount_data);
		if (err == -EACCES && !(flags & MS_RDONLY))
			err = do_mount_root(name, p, flags | MS_RDONLY, root_mount_data);
		switch (err) {
		case 0:
			kfree(fs_names);
			return;
		case -EACCES:
		case -EINVAL:
			continue;
		}
		char b[BDEVNAME_SIZE];
		__bdevname(ROOT_DEV, b);
		printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_name, b);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		printk_all_partitions();
		panic("VFS: Unable to mount root fs on %s", b);
	}
	no_root(fs_names, true);
}

KAPI int __init create_dev(const char *name, dev_t dev)
{
	sys_unlink(name);
	return sys_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

KAPI void __init mount_root(void)
{
	create_dev("/dev/root", ROOT_DEV);
	mount_block_root("/dev/root", root_mountflags);
}

KAPI void __init prepare_namespace(void)
{
	if (root_delay) {
		printk(KERN_INFO "Waiting %dsec before mounting root device...\n", root_delay);
		msleep(root_delay * 1000);
	}
	while (driver_probe_done() != 0)
		msleep(100);
	md_run_setup();

	if (saved_root_name[0]) {
		root_device_name = saved_root_name;
		if (!strncmp(root_device_name, "mtd", 3)) {
			mount_block_root(root_device_name, root_mountflags);
			goto out;
		}
		ROOT_DEV = name_to_dev_t(root_device_name);
		if (!strncmp(root_device_name, "/dev/", 5))
			root_device_name += 5;
	}
	if (initrd_load())
		goto out;

	if (ROOT_DEV == 0 && root_wait) {
		printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
		while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0)
			msleep(100);
	}
	if (MAJOR(ROOT_DEV) == FLOPPY_MAJOR && rd_doload && rd_load_disk(0))
		ROOT_DEV = Root_RAM0;
	mount_root();
out:
	sys_mount((char *)".", (char *)"/", nullptr, MS_MOVE, nullptr);
	sys_chroot(".");
}
