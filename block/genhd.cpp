// Disks: names, and the block layer's start-up as part of the disk
// registry's.
#include <kavix/genhd.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/init.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/ctype.h>

KAPI char *disk_name(struct gendisk *hd, int part, char *buf)
{
	if (!part)
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	else if (isdigit((unsigned char)hd->disk_name[strlen(hd->disk_name) - 1]))
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, part);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, part);
	return buf;
}

KAPI const char *bdevname(struct block_device *bdev, char *buf)
{
	const int part = MINOR(bdev->bd_dev) - bdev->bd_disk->first_minor;
	return disk_name(bdev->bd_disk, part, buf);
}

KAPI const char *__bdevname(dev_t dev, char *buffer)
{
	snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buffer;
}

static int __init genhd_device_init(void)
{
	return blk_dev_init();
}
subsys_initcall(genhd_device_init);
