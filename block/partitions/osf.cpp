// Alpha BSD (OSF) disk labels: the label sits at byte 64 of sector 0,
// its magic twice, its partitions numbered from 1.
#include "check.h"

int osf_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	static constexpr u32 MAGIC = 0x82564557;
	static constexpr unsigned LABEL = 64, ENTRIES = LABEL + 148, ENTRY = 16;
	// A count whose entries would run past the sector read is no label.
	static constexpr unsigned MAX_ENTRIES = (SECTOR_BYTES - ENTRIES) / ENTRY;
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, 0, &page);
	if (!d)
		return -1;
	const unsigned char *label = d + LABEL;
	const unsigned count = get_le16(label + 138);
	if (get_le32(label) != MAGIC || get_le32(label + 132) != MAGIC || count > MAX_ENTRIES) {
		put_dev_sector(page);
		return 0;
	}
	for (unsigned i = 0; i < count && (int)i + 1 < state->limit; i++) {
		const unsigned char *e = d + ENTRIES + ENTRY * i;
		if (const u32 size = get_le32(e))
			put_partition(state, (int)i + 1, get_le32(e + 4), size);
	}
	put_dev_sector(page);
	printk("\n");
	return 1;
}
