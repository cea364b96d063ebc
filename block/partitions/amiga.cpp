// Amiga rigid disk blocks: an "RDSK" block in the first sixteen sectors
// heads a linked list of "PART" blocks, each a cylinder range.
#include "check.h"

static constexpr u32 IDNAME_RIGIDDISK = 0x5244534B; // "RDSK"
static constexpr u32 IDNAME_PARTITION = 0x50415254; // "PART"
static constexpr unsigned RDB_LOCATION_LIMIT = 16;

// The sum of a block's first summed-long-count words, skipping the word
// at byte `skip` (no word when it is past them).
static u32 block_sum(const unsigned char *d, unsigned skip = SECTOR_BYTES)
{
	// The low seven bits only: the count never reaches past the sector.
	const unsigned words = get_be32(d + 4) & 0x7F;
	u32 sum = 0;
	for (unsigned i = 0; i < words; i++)
		if (4 * i != skip)
			sum += get_be32(d + 4 * i);
	return sum;
}

int amiga_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	char b[BDEVNAME_SIZE];
	struct page *page;
	const unsigned char *d = nullptr;
	unsigned blk;
	for (blk = 0;; blk++, put_dev_sector(page)) {
		if (blk == RDB_LOCATION_LIMIT)
			return 0;
		d = read_dev_sector(bdev, blk, &page);
		if (!d) {
			if (warn_no_part)
				printk("Dev %s: unable to read RDB block %d\n", bdevname(bdev, b), blk);
			return -1;
		}
		if (get_be32(d) != IDNAME_RIGIDDISK)
			continue;
		if (!block_sum(d))
			break;
		// Some tools leave a stale word there; the block is taken when it
		// alone spoils the sum. The cached sector itself stays as read.
		if (!block_sum(d, 0xDC)) {
			printk("Warning: Trashed word at 0xd0 in block %d ignored in checksum calculation\n", blk);
			break;
		}
		printk("Dev %s: RDB in block %d has bad checksum\n", bdevname(bdev, b), blk);
	}
	const u32 multiplier = get_be32(d + 16) / 512;
	printk(" RDSK (%d)", (int)(multiplier * 512));
	s32 next = (s32)get_be32(d + 28);
	put_dev_sector(page);

	int slot = 1;
	for (unsigned n = 0; n < RDB_LOCATION_LIMIT && next > 0; n++) {
		const s32 part_blk = next;
		d = read_dev_sector(bdev, (sector_t)(u32)part_blk * multiplier, &page);
		if (!d) {
			if (warn_no_part)
				printk("Dev %s: unable to read partition block %d\n", bdevname(bdev, b), part_blk);
			return -1;
		}
		next = (s32)get_be32(d + 16);
		if (get_be32(d) != IDNAME_PARTITION || block_sum(d)) {
			put_dev_sector(page);
			continue;
		}
		const unsigned char *env = d + 128;
		auto env_at = [env](int i) { return get_be32(env + 4 * i); };
		const u32 per_cyl = env_at(3) * env_at(5) * multiplier;
		// Cylinder arithmetic in 32 bits, as the format's tools do; taken
		// unsigned, so a wrapped value stays a sector number below 2^32.
		const u32 count = (env_at(10) + 1 - env_at(9)) * per_cyl;
		const u32 start = env_at(9) * per_cyl;
		if (count) {
			put_partition(state, slot++, start, count);
			const unsigned char *t = env + 16 * 4;
			if (t[3] < ' ')
				printk(" (%c%c%c^%c)", t[0], t[1], t[2], t[3] + '@');
			else
				printk(" (%c%c%c%c)", t[0], t[1], t[2], t[3]);
			printk("(res %d spb %d)", (int)env_at(6), (int)env_at(4));
		}
		put_dev_sector(page);
	}
	printk("\n");
	return slot > 1;
}
