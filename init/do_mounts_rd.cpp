// Loading a RAM-disk image into /dev/ram: the image kinds recognised at a
// start block, copying a plain image (from the initrd file or floppies)
// and decompressing a gzip one.
#include <kavix/do_mounts.h>
#include <kavix/fs.h>
#include <kavix/blkdev.h>
#include <kavix/syscalls.h>
#include <kavix/inflate.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <asm/uaccess.h>

int rd_doload;
static int rd_prompt = 1;
static int rd_image_start;

static int __init load_ramdisk(char *str)
{
	rd_doload = simple_strtol(str, nullptr, 0) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init prompt_ramdisk(char *str)
{
	rd_prompt = simple_strtol(str, nullptr, 0) & 1;
	return 1;
}
__setup("prompt_ramdisk=", prompt_ramdisk);

static int __init ramdisk_start_setup(char *str)
{
	rd_image_start = simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ramdisk_start=", ramdisk_start_setup);

enum : unsigned { BLOCK_SIZE = 1024 };

static u32 le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static u32 be32(const unsigned char *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static u16 le16(const unsigned char *p) { return p[0] | p[1] << 8; }

// Size in KB, 0 for a gzip image, -1 for nothing known; the file is left
// at the start block.
static int __init identify_ramdisk_image(int fd, int start_block)
{
	const int size = 512;
	auto *buf = (unsigned char *)kmalloc(size, GFP_KERNEL);
	if (!buf)
		return -1;
	int nblocks = -1;
	memset(buf, 0xe5, size);
	sys_lseek(fd, start_block * BLOCK_SIZE, 0);
	sys_read(fd, (char *)buf, size);
	if (buf[0] == 0x1f && (buf[1] == 0x8b || buf[1] == 0x9e)) {
		printk(KERN_NOTICE "RAMDISK: Compressed image found at block %d\n", start_block);
		nblocks = 0;
		goto done;
	}
	if (!memcmp(buf, "-rom1fs-", 8)) {
		printk(KERN_NOTICE "RAMDISK: romfs filesystem found at block %d\n", start_block);
		nblocks = (be32(buf + 8) + BLOCK_SIZE - 1) / BLOCK_SIZE;
		goto done;
	}
	if (le32(buf) == 0x28cd3d45) {
		printk(KERN_NOTICE "RAMDISK: cramfs filesystem found at block %d\n", start_block);
		nblocks = (le32(buf + 4) + BLOCK_SIZE - 1) / BLOCK_SIZE;
		goto done;
	}
	// The super blocks of Minix and ext2 sit in the next block.
	sys_lseek(fd, (start_block + 1) * BLOCK_SIZE, 0);
	sys_read(fd, (char *)buf, size);
	if (le16(buf + 16) == 0x137f || le16(buf + 16) == 0x138f) {
		printk(KERN_NOTICE "RAMDISK: Minix filesystem found at block %d\n", start_block);
		nblocks = le16(buf + 2) << le16(buf + 10);
		goto done;
	}
	if (le16(buf + 56) == 0xef53) {
		printk(KERN_NOTICE "RAMDISK: ext2 filesystem found at block %d\n", start_block);
		nblocks = le32(buf + 4) << le32(buf + 24);
		goto done;
	}
	printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start_block);
done:
	sys_lseek(fd, start_block * BLOCK_SIZE, 0);
	kfree(buf);
	return nblocks;
}

// ---- gzip images ----

struct crd_state {
	int in_fd, out_fd;
	int exit_code;
	int unzip_error;
	bool short_write_told;
	unsigned char *inbuf;
};

static int crd_fill_inbuf(struct inflate_state *s)
{
	auto *c = (struct crd_state *)s->priv;
	if (c->exit_code)
		return -1;
	const long n = sys_read(c->in_fd, (char *)c->inbuf, 4096);
	if (n <= 0) {
		s->error(s, "RAMDISK: ran out of compressed data");
		return -1;
	}
	s->inbuf = c->inbuf;
	s->insize = n;
	s->inptr = 1;
	return c->inbuf[0];
}

static void crd_flush_output(struct inflate_state *s, const u8 *buf, unsigned len)
{
	auto *c = (struct crd_state *)s->priv;
	const long written = sys_write(c->out_fd, (const char *)buf, len);
	if (written != (long)len && !c->short_write_told) {
		printk(KERN_ERR "RAMDISK: incomplete write (%ld != %d) %ld\n", written, len, s->bytes_out);
		c->short_write_told = true;
	}
}

static void crd_error(struct inflate_state *s, const char *text)
{
	auto *c = (struct crd_state *)s->priv;
	printk(KERN_ERR "%s\n", text);
	c->exit_code = 1;
	c->unzip_error = 1;
}

static int __init crd_load(int in_fd, int out_fd)
{
	struct crd_state c = {in_fd, out_fd, 0, 0, false, nullptr};
	auto *s = (struct inflate_state *)kzalloc(sizeof(struct inflate_state), GFP_KERNEL);
	c.inbuf = (unsigned char *)kmalloc(4096, GFP_KERNEL);
	if (!s || !c.inbuf) {
		printk(KERN_ERR "RAMDISK: Couldn't allocate gzip buffer\n");
		kfree(c.inbuf);
		kfree(s);
		return -1;
	}
	s->window = (u8 *)kmalloc(WSIZE, GFP_KERNEL);
	if (!s->window) {
		printk(KERN_ERR "RAMDISK: Couldn't allocate gzip window\n");
		kfree(c.inbuf);
		kfree(s);
		return -1;
	}
	s->inbuf = c.inbuf;
	s->fill_inbuf = crd_fill_inbuf;
	s->flush_output = crd_flush_output;
	s->error = crd_error;
	s->priv = &c;
	s->crc = 0xffffffff;
	makecrc(s);
	int result = gunzip(s);
	if (c.unzip_error)
		result = 1;
	kfree(s->window);
	kfree(c.inbuf);
	kfree(s);
	return result;
}

// ---- floppies ----

static void __init change_floppy(const char *fmt, ...)
{
	char buf[80];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	long fd = sys_open("/dev/root", O_RDWR | O_NONBLOCK, 0);
	if (fd >= 0) {
		sys_ioctl(fd, 0x25a, 0); // eject
		sys_close(fd);
	}
	printk(KERN_NOTICE "VFS: Insert %s and press ENTER\n", buf);
	fd = sys_open("/dev/console", O_RDWR, 0);
	if (fd >= 0) {
		char c;
		sys_read(fd, &c, 1);
		sys_close(fd);
	}
}

static unsigned long __init device_kb(long fd)
{
	unsigned long sectors = 0;
	if (sys_ioctl(fd, BLKGETSIZE, (unsigned long)&sectors) < 0)
		return 0;
	return sectors >> 1;
}

KAPI int __init rd_load_image(const char *from)
{
	int res = 0;
	char *buf = nullptr;
	const long out_fd = sys_open("/dev/ram", O_RDWR, 0);
	long in_fd = sys_open(from, O_RDONLY, 0);
	if (out_fd < 0 || in_fd < 0)
		goto done;
	{
		const int nblocks = identify_ramdisk_image(in_fd, rd_image_start);
		if (nblocks < 0)
			goto done;
		if (nblocks == 0) {
			res = crd_load(in_fd, out_fd) == 0;
			goto done;
		}
		const unsigned long rd_blocks = device_kb(out_fd);
		if ((unsigned long)nblocks > rd_blocks) {
			printk("RAMDISK: image too big! (%dKiB/%ldKiB)\n", nblocks, rd_blocks);
			goto done;
		}
		unsigned long devblocks = !strcmp(from, "/initrd.image") ? nblocks : device_kb(in_fd);
		if (devblocks == 0) {
			printk(KERN_ERR "RAMDISK: could not determine device size\n");
			goto done;
		}
		buf = (char *)kmalloc(BLOCK_SIZE, GFP_KERNEL);
		if (!buf) {
			printk(KERN_ERR "RAMDISK: could not allocate buffer\n");
			goto done;
		}
		const unsigned long disks = (nblocks - 1) / devblocks + 1;
		printk(KERN_NOTICE "RAMDISK: Loading %dKiB [%ld disk%s] into ram disk... ", nblocks, disks,
		       (unsigned long)nblocks > devblocks ? "s" : "");
		static const char rotator[4] = {'|', '/', '-', '\\'};
		for (int i = 0, disk = 1; i < nblocks; i++) {
			if (i && (i % devblocks == 0)) {
				printk("done disk #%d.\n", disk++);
				if (sys_close(in_fd)) {
					printk("Error closing the disk.\n");
					in_fd = -1;
					goto done;
				}
				change_floppy("disk #%d", disk);
				in_fd = sys_open(from, O_RDONLY, 0);
				if (in_fd < 0) {
					printk("Error opening disk.\n");
					goto done;
				}
				printk("Loading disk #%d... ", disk);
			}
			sys_read(in_fd, buf, BLOCK_SIZE);
			sys_write(out_fd, buf, BLOCK_SIZE);
			if (!(i % 16))
				printk("%c\b", rotator[(i / 16) & 3]);
		}
		printk("done.\n");
		res = 1;
	}
done:
	if (in_fd >= 0)
		sys_close(in_fd);
	if (out_fd >= 0)
		sys_close(out_fd);
	kfree(buf);
	sys_unlink("/dev/ram");
	return res;
}

KAPI int __init rd_load_disk(int n)
{
	if (rd_prompt)
		change_floppy("root floppy disk to be loaded into RAM disk");
	create_dev("/dev/root", ROOT_DEV);
	create_dev("/dev/ram", MKDEV(1, n));
	return rd_load_image("/dev/root");
}
