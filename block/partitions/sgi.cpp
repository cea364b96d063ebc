// SGI disk labels: a big-endian volume header in sector 0 whose words sum
// to zero, with sixteen partitions in fixed slots.
#include "check.h"

int sgi_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, 0, &page);
	if (!d)
		return -1;
	if (get_be32(d) != 0x0BE5A941) {
		put_dev_sector(page);
		return 0;
	}
	u32 csum = 0;
	for (unsigned i = 0; i < SECTOR_BYTES; i += 4)
		csum += get_be32(d + i);
	if (csum) {
		put_dev_sector(page);
		char b[BDEVNAME_SIZE];
		printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n", bdevname(bdev, b));
		return 0;
	}
	for (int i = 0; i < 16; i++) {
		const unsigned char *p = d + 312 + 12 * i;
		const u32 blocks = get_be32(p), first = get_be32(p + 4);
		if (!blocks)
			continue;
		put_partition(state, i + 1, first, blocks);
		if (get_be32(p + 8) == 0xFD && i + 1 < state->limit)
			state->parts[i + 1].flags = ADDPART_FLAG_RAID;
	}
	put_dev_sector(page);
	printk("\n");
	return 1;
}
