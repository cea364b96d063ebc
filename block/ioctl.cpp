// The generic block-device ioctls: sizes, block sizes, read-ahead, the
// read-only state, flushing, geometry, re-reading and editing partitions;
// whatever they do not know goes to the driver.
#include <kavix/blkdev.h>
#include <kavix/blkpg.h>
#include <kavix/blktrace_api.h>
#include <kavix/genhd.h>
#include <kavix/buffer_head.h>
#include <kavix/fs.h>
#include <kavix/capability.h>
#include <kavix/smp_lock.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <asm/uaccess.h>

// Results stored at the command's argument, -EFAULT when it faults.
static int put_ushort(unsigned long arg, unsigned short val) { return put_user(val, (unsigned short *)arg); }
static int put_int(unsigned long arg, int val) { return put_user(val, (int *)arg); }
static int put_long(unsigned long arg, long val) { return put_user(val, (long *)arg); }
static int put_ulong(unsigned long arg, unsigned long val) { return put_user(val, (unsigned long *)arg); }
static int put_u64(unsigned long arg, u64 val) { return put_user(val, (u64 *)arg); }

// Adds or deletes one partition by number, through the whole-disk device only. The argument is
// copied in two steps, as the first structure holds the user pointer to the second.
static int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg *arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	struct blkpg_ioctl_arg a;
	struct blkpg_partition p;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (copy_from_user(&p, a.data, sizeof(p)))
		return -EFAULT;
	struct gendisk *disk = bdev->bd_disk;
	if (bdev != bdev->bd_contains)
		return -EINVAL;
	const int part = p.pno;
	// Number 0 is the whole disk and the slots end at minors - 1, so with 16 minors 1 to 15 pass.
	if (part <= 0 || part >= disk->minors)
		return -EINVAL;
	switch (a.op) {
	case BLKPG_ADD_PARTITION: {
		// A partition of no whole sector would hold its slot and its
		// name while counting as free, and one that wraps or runs past
		// the disk would escape the overlap test below.
		if (p.start < 0 || p.length < 512 || p.start > LLONG_MAX - p.length)
			return -EINVAL;
		// Bytes become 512-byte sectors, rounded down: start 1000 and length 1024 give sector 1
		// and 2 sectors.
		const sector_t start = (sector_t)p.start >> 9;
		const sector_t length = (sector_t)p.length >> 9;
		if (start + length > get_capacity(disk))
			return -EINVAL;
		// Held from the overlap test through add_partition, so that two additions cannot both find
		// the same range free.
		MutexGuard g(&bdev->bd_mutex);
		if (disk->part[part - 1] && disk->part[part - 1]->nr_sects)
			return -EBUSY;
		for (int i = 0; i < disk->minors - 1; i++) {
			struct hd_struct *s = disk->part[i];
			if (!s || !s->nr_sects)
				continue;
			// Ranges are half open, so neighbours may touch. Against a partition at 100 with 100
			// sectors, a new one at 50 of length 50 passes (100 <= 100), as does one starting at
			// 200; one starting at 199 is refused.
			if (!(start + length <= s->start_sect || start >= s->start_sect + s->nr_sects))
				return -EBUSY;
		}
		// add_partition has no result: one it could not make (no memory,
		// its directory refused) is simply absent.
		add_partition(disk, part, start, length, 0);
		return disk->part[part - 1] ? 0 : -ENOMEM;
	}
	case BLKPG_DEL_PARTITION: {
		if (!disk->part[part - 1] || !disk->part[part - 1]->nr_sects)
			return -ENXIO;
		struct block_device *bdevp = bdget(MKDEV(disk->major, disk->first_minor + part));
		if (!bdevp)
			return -ENOMEM;
		int ret = 0;
		{
			// The partition's mutex is taken before the whole disk's; other code needing both must
			// keep that order. The inner block ends this guard before bdput drops the reference
			// its device rests on.
			MutexGuard gp(&bdevp->bd_mutex);
			if (bdevp->bd_openers) {
				ret = -EBUSY;
			} else {
				// Dirty data is written out before the cache is dropped; the other way round it
				// could be lost.
				fsync_bdev(bdevp);
				invalidate_bdev(bdevp);
				MutexGuard g(&bdev->bd_mutex);
				delete_partition(disk, part);
			}
		}
		bdput(bdevp);
		return ret;
	}
	default:
		return -EINVAL;
	}
}

static int blkdev_reread_part(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	if (disk->minors == 1 || bdev != bdev->bd_contains)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// Does not wait: a device whose mutex is held elsewhere gives -EBUSY at once.
	if (!mutex_trylock(&bdev->bd_mutex))
		return -EBUSY;
	const int res = rescan_partitions(disk, bdev);
	mutex_unlock(&bdev->bd_mutex);
	return res;
}

static int blkdev_driver_ioctl(struct inode *inode, struct file *file, struct gendisk *disk, unsigned cmd,
			       unsigned long arg)
{
	// The unlocked handler wins when a driver has both; the older one runs under the big kernel
	// lock.
	if (disk->fops->unlocked_ioctl)
		return disk->fops->unlocked_ioctl(file, cmd, arg);
	if (disk->fops->ioctl) {
		lock_kernel();
		const int ret = disk->fops->ioctl(inode, file, cmd, arg);
		unlock_kernel();
		return ret;
	}
	return -ENOTTY;
}

// Runs under the big kernel lock taken by blkdev_ioctl. -ENOIOCTLCMD means the command is not
// known here and sends it on to the driver; other results are final.
static int blkdev_locked_ioctl(struct file *file, struct block_device *bdev, unsigned cmd, unsigned long arg)
{
	struct backing_dev_info *bdi;
	switch (cmd) {
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		bdi = blk_get_backing_dev_info(bdev);
		if (bdi == nullptr)
			return -ENOTTY;
		// Pages are reported as 512-byte sectors: 32 pages of 4096 bytes read as 256.
		return put_long(arg, (bdi->ra_pages * PAGE_SIZE) / 512);
	case BLKROGET:
		return put_int(arg, bdev_read_only(bdev) != 0);
	case BLKBSZGET:
		return put_int(arg, bdev->bd_block_size);
	case BLKSSZGET:
		return put_int(arg, bdev_hardsect_size(bdev));
	case BLKSECTGET:
		return put_ushort(arg, bdev_get_queue(bdev)->max_sectors);
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		bdi = blk_get_backing_dev_info(bdev);
		if (bdi == nullptr)
			return -ENOTTY;
		// Here arg is the sector count itself, not a pointer. It rounds down to whole pages, so
		// with 4096-byte pages 15 sectors become 1 page.
		bdi->ra_pages = (arg * 512) / PAGE_SIZE;
		return 0;
	case BLKBSZSET: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		int n;
		if (copy_from_user(&n, (void *)arg, sizeof(n)))
			return -EFAULT;
		// The claim, with the open file as holder, keeps the block size from changing under
		// another exclusive user; it lasts only for the change.
		if (bd_claim(bdev, file) < 0)
			return -EBUSY;
		const int ret = set_blocksize(bdev, n);
		bd_release(bdev);
		return ret;
	}
	case BLKPG:
		return blkpg_ioctl(bdev, (struct blkpg_ioctl_arg *)arg);
	case BLKRRPART:
		return blkdev_reread_part(bdev);
	case BLKGETSIZE: {
		const sector_t sectors = i_size_read(bdev->bd_inode) >> 9;
		// From 2 TiB up the count needs more than 32 bits and is refused even where unsigned long
		// is wider; BLKGETSIZE64 reports bytes instead.
		if (sectors >> 32)
			return -EFBIG;
		return put_ulong(arg, (unsigned long)sectors);
	}
	case BLKGETSIZE64:
		return put_u64(arg, i_size_read(bdev->bd_inode));
	}
	return -ENOIOCTLCMD;
}

KAPI int blkdev_ioctl(struct inode *inode, struct file *file, unsigned cmd, unsigned long arg)
{
	struct block_device *bdev = inode->i_bdev;
	struct gendisk *disk = bdev->bd_disk;
	int ret;
	switch (cmd) {
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		ret = blkdev_driver_ioctl(inode, file, disk, cmd, arg);
		// -EINVAL and -ENOTTY mean that the driver does not handle the command. Anything else, 0
		// included, ends the call without the generic flush.
		if (ret != -EINVAL && ret != -ENOTTY)
			return ret;
		lock_kernel();
		fsync_bdev(bdev);
		invalidate_bdev(bdev);
		unlock_kernel();
		return 0;
	case BLKROSET: {
		// The capability first: a driver answering the command itself
		// must not let anybody make the device writable.
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		ret = blkdev_driver_ioctl(inode, file, disk, cmd, arg);
		if (ret != -EINVAL && ret != -ENOTTY)
			return ret;
		int n;
		if (copy_from_user(&n, (void *)arg, sizeof(n)))
			return -EFAULT;
		lock_kernel();
		set_device_ro(bdev, n);
		unlock_kernel();
		return 0;
	}
	case BLKTRACESETUP:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return blk_trace_ioctl(bdev, cmd, (char *)arg);
	case HDIO_GETGEO: {
		if (!arg)
			return -EINVAL;
		if (!disk->fops->getgeo)
			return -ENOTTY;
		// Zeroed so that fields the driver leaves alone reach user space as 0. The start sector is
		// filled in before the driver is called, which may thus see or replace it.
		struct hd_geometry geo = {};
		geo.start = bdev->bd_part ? (unsigned long)bdev->bd_part->start_sect : 0;
		ret = disk->fops->getgeo(bdev, &geo);
		if (ret)
			return ret;
		return copy_to_user((void *)arg, &geo, sizeof(geo)) ? -EFAULT : 0;
	}
	}
	lock_kernel();
	ret = blkdev_locked_ioctl(file, bdev, cmd, arg);
	unlock_kernel();
	if (ret != -ENOIOCTLCMD)
		return ret;
	return blkdev_driver_ioctl(inode, file, disk, cmd, arg);
}
