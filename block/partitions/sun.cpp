// Sun disk labels: big-endian, a 16-bit XOR checksum over the sector,
// partitions placed by cylinder, and a VTOC naming their roles.
#include "check.h"

int sun_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	static constexpr u32 VTOC_SANITY = 0x600DDEEE;
	static constexpr unsigned ID_RAID = 0xFD, ID_WHOLE_DISK = 5;
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, 0, &page);
	if (!d)
		return -1;
	if (get_be16(d + 508) != 0xDABE) {
		put_dev_sector(page);
		return 0;
	}
	u16 csum = 0;
	for (unsigned i = 0; i < SECTOR_BYTES; i += 2)
		csum ^= get_be16(d + i);
	if (csum) {
		put_dev_sector(page);
		char b[BDEVNAME_SIZE];
		printk("Dev %s Sun disklabel: Csum bad, label corrupted\n", bdevname(bdev, b));
		return 0;
	}
	const u32 version = get_be32(d + 128), sanity = get_be32(d + 188);
	const unsigned vtoc_parts = get_be16(d + 140);
	const bool use_vtoc = sanity == VTOC_SANITY && version == 1 && vtoc_parts <= 8;
	// Labels older than the VTOC leave all three zero but still carry ids.
	const bool ids = use_vtoc || (!sanity && !version && !vtoc_parts);
	const unsigned nparts = use_vtoc ? vtoc_parts : 8;
	const u32 spc = (u32)get_be16(d + 436) * get_be16(d + 438);
	for (unsigned i = 0; i < nparts; i++) {
		const unsigned char *p = d + 444 + 8 * i;
		const u32 cyl = get_be32(p), count = get_be32(p + 4);
		if (!count)
			continue;
		const int slot = (int)i + 1;
		put_partition(state, slot, (sector_t)cyl * spc, count);
		if (ids && slot < state->limit) {
			const unsigned id = get_be16(d + 142 + 4 * i);
			if (id == ID_RAID)
				state->parts[slot].flags |= ADDPART_FLAG_RAID;
			else if (id == ID_WHOLE_DISK)
				state->parts[slot].flags |= ADDPART_FLAG_WHOLEDISK;
		}
	}
	put_dev_sector(page);
	printk("\n");
	return 1;
}
