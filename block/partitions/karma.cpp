// Rio Karma labels: two entries, used when they hold the player's
// file-system type.
#include "check.h"

int karma_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, 0, &page);
	if (!d)
		return -1;
	if (get_le16(d + 510) != 0xAB56) {
		put_dev_sector(page);
		return 0;
	}
	for (int i = 0; i < 2; i++) {
		const unsigned char *e = d + 270 + 12 * i;
		const u32 size = get_le32(e + 8);
		if (e[1] == 0x4D && size)
			put_partition(state, i + 1, get_le32(e + 4), size);
	}
	put_dev_sector(page);
	printk("\n");
	return 1;
}
