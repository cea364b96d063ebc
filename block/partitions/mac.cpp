// Apple partition maps: a driver descriptor in sector 0 gives the block
// size, and one map entry a block follows from block 1.
#include <kavix/string.h>
#include "check.h"

int mac_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, 0, &page);
	if (!d)
		return -1;
	const unsigned blocksize = get_be16(d + 2);
	const bool ddm = get_be16(d) == 0x4552;
	put_dev_sector(page);
	// Entries of a block size that is no multiple of 512 would cross the
	// sector read.
	if (!ddm || !blocksize || blocksize % SECTOR_BYTES)
		return 0;
	const u32 secsize = blocksize / SECTOR_BYTES;
	d = read_dev_sector(bdev, secsize, &page);
	if (!d)
		return -1;
	const bool pm = get_be16(d) == 0x504D;
	const u32 blocks_in_map = get_be32(d + 4);
	put_dev_sector(page);
	if (!pm)
		return 0;
	printk(" [mac]");
	// Entries at or past the slot limit would never be stored.
	for (u32 blk = 1; blk <= blocks_in_map && (int)blk < state->limit; blk++) {
		d = read_dev_sector(bdev, (sector_t)blk * secsize, &page);
		if (!d)
			return -1;
		if (get_be16(d) != 0x504D) {
			put_dev_sector(page);
			break;
		}
		put_partition(state, (int)blk, (sector_t)get_be32(d + 8) * secsize, (sector_t)get_be32(d + 12) * secsize);
		if (!strnicmp((const char *)d + 48, "Kavix_RAID", 10))
			state->parts[blk].flags = ADDPART_FLAG_RAID;
		put_dev_sector(page);
	}
	printk("\n");
	return 1;
}
