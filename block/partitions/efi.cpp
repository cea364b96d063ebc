// GUID partition tables: a protective MBR, a primary header at LBA 1 and
// an alternate one (normally at the last LBA), each guarding its entry
// array with a CRC-32; the valid header gives the partitions by index.
#include <kavix/crc32.h>
#include <kavix/string.h>
#include "check.h"

// Finds a valid GUID partition table and stores its entries as partitions. efi_partition asks
// find_valid_gpt for a header, which in turn runs is_gpt_valid on the primary and alternate
// copies; a copy counts only if both its own CRC and that of its entry array match. The chosen
// header is then used to walk the entry array a second time, now for the partitions themselves.
// Sector numbers throughout are in units of 512 bytes.
int force_gpt;

static constexpr u64 GPT_SIGNATURE = 0x5452415020494645ULL; // "EFI PART"
// The last field read, the CRC of the entry array, takes bytes 88 to 91.
static constexpr unsigned GPT_HEADER_MIN = 92;		    // the fields below
static constexpr unsigned GPT_ENTRY_MIN = 128;
// In on-disk byte order, so it can be compared directly with the first 16 bytes of an entry.
static constexpr unsigned char RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
						0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// A header as it was checked: only the fields the scan and the comparison
// of the two copies need.
struct gpt_header {
	u64 my_lba, alternate_lba, first_usable_lba, last_usable_lba;
	unsigned char disk_guid[16];
	u64 entry_lba;
	u32 num_entries, entry_size, entries_crc;
};

// Wraps on a device of no sectors; find_valid_gpt turns away anything below two sectors before
// this is used.
static sector_t last_lba(struct block_device *bdev) { return dev_sectors(bdev) - 1; }

// One entry of type 0xEE starting at sector 1 is enough, in any of the four places. A read error
// counts as no protective MBR.
static bool pmbr_valid(struct block_device *bdev)
{
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, 0, &page);
	if (!d)
		return false;
	bool ok = false;
	if (get_le16(d + 510) == 0xAA55)
		for (int i = 0; i < 4; i++) {
			const unsigned char *e = d + 446 + 16 * i;
			if (e[4] == 0xEE && get_le32(e + 8) == 1)
				ok = true;
		}
	put_dev_sector(page);
	return ok;
}

// The CRC of the entry array, read sector by sector; false when a sector
// of it cannot be read.
static bool entries_crc(struct block_device *bdev, const struct gpt_header *h, u32 *crc)
{
	// Multiplied in 64 bits, since both factors come from the disk and could overflow 32.
	u64 left = (u64)h->num_entries * h->entry_size;
	u32 c = ~0U;
	for (sector_t s = h->entry_lba; left; s++) {
		struct page *page;
		const unsigned char *d = read_dev_sector(bdev, s, &page);
		if (!d)
			return false;
		// Only the array's own bytes are summed: 5 entries of 128 make 640 bytes, so 512 from the
		// first sector and 128 from the second.
		const unsigned n = left < SECTOR_BYTES ? (unsigned)left : SECTOR_BYTES;
		c = crc32_le(c, d, n);
		put_dev_sector(page);
		left -= n;
	}
	*crc = ~c;
	return true;
}

// Fills h as it goes, so its contents count only when the result is true. The size is checked
// before the CRC because it sets how many bytes the CRC covers.
static bool is_gpt_valid(struct block_device *bdev, sector_t lba, struct gpt_header *h)
{
	if (lba > last_lba(bdev))
		return false;
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, lba, &page);
	if (!d)
		return false;
	// Worked on as a copy: the CRC field has to be cleared below, and the cached sector must not
	// change.
	unsigned char hdr[SECTOR_BYTES];
	memcpy(hdr, d, sizeof(hdr));
	put_dev_sector(page);

	if (get_le64(hdr) != GPT_SIGNATURE)
		return false;
	// The header and entry sizes are the table's own: a header larger than
	// the sector read, or entries narrower than the fields taken from them
	// or crossing sector boundaries, are refused.
	const u32 hsize = get_le32(hdr + 12);
	if (hsize < GPT_HEADER_MIN || hsize > SECTOR_BYTES)
		return false;
	const u32 stored = get_le32(hdr + 16);
	// The header's CRC is defined with its own field taken as zero.
	memset(hdr + 16, 0, 4);
	if (~crc32_le(~0U, hdr, hsize) != stored)
		return false;
	h->my_lba = get_le64(hdr + 24);
	h->alternate_lba = get_le64(hdr + 32);
	h->first_usable_lba = get_le64(hdr + 40);
	h->last_usable_lba = get_le64(hdr + 48);
	memcpy(h->disk_guid, hdr + 56, 16);
	h->entry_lba = get_le64(hdr + 72);
	h->num_entries = get_le32(hdr + 80);
	h->entry_size = get_le32(hdr + 84);
	h->entries_crc = get_le32(hdr + 88);
	// A header names the sector it belongs in; one found anywhere else is refused.
	if (h->my_lba != lba)
		return false;
	if (h->first_usable_lba > last_lba(bdev) || h->last_usable_lba > last_lba(bdev))
		return false;
	// A size of 192 would pass the minimum, but entry 2 would span bytes 384 to 575 and cross a
	// sector. Powers of two either divide the sector or start each entry on a boundary.
	if (!h->num_entries || h->entry_size < GPT_ENTRY_MIN || (h->entry_size & (h->entry_size - 1)))
		return false;
	u32 crc;
	return entries_crc(bdev, h, &crc) && crc == h->entries_crc;
}

// Reports differences only. Both headers have already passed is_gpt_valid, and the caller uses the
// primary whatever is found here.
static void compare_gpts(struct block_device *bdev, const struct gpt_header *p, const struct gpt_header *a)
{
	bool error_found = false;
	if (p->my_lba != a->alternate_lba) {
		printk(KERN_WARNING "GPT:Primary header LBA != Alt. header alternate_lba\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)p->my_lba, (long long)a->alternate_lba);
		error_found = true;
	}
	if (p->alternate_lba != a->my_lba) {
		printk(KERN_WARNING "GPT:Primary header alternate_lba != Alt. header my_lba\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)p->alternate_lba, (long long)a->my_lba);
		error_found = true;
	}
	if (p->first_usable_lba != a->first_usable_lba) {
		printk(KERN_WARNING "GPT:first_usable_lbas don't match.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)p->first_usable_lba,
		       (long long)a->first_usable_lba);
		error_found = true;
	}
	if (p->last_usable_lba != a->last_usable_lba) {
		printk(KERN_WARNING "GPT:last_usable_lbas don't match.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)p->last_usable_lba,
		       (long long)a->last_usable_lba);
		error_found = true;
	}
	if (memcmp(p->disk_guid, a->disk_guid, 16)) {
		printk(KERN_WARNING "GPT:disk_guids don't match.\n");
		error_found = true;
	}
	if (p->num_entries != a->num_entries) {
		printk(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n", p->num_entries,
		       a->num_entries);
		error_found = true;
	}
	if (p->entry_size != a->entry_size) {
		printk(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
		       p->entry_size, a->entry_size);
		error_found = true;
	}
	if (p->entries_crc != a->entries_crc) {
		printk(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
		       p->entries_crc, a->entries_crc);
		error_found = true;
	}
	if (p->alternate_lba != last_lba(bdev)) {
		printk(KERN_WARNING "GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)p->alternate_lba, (long long)last_lba(bdev));
		error_found = true;
	}
	if (a->my_lba != last_lba(bdev)) {
		printk(KERN_WARNING "GPT:Alternate GPT header not at the end of the disk.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)a->my_lba, (long long)last_lba(bdev));
		error_found = true;
	}
	if (error_found)
		printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

static bool find_valid_gpt(struct block_device *bdev, struct gpt_header *gpt)
{
	if (dev_sectors(bdev) < 2)
		return false;
	if (!force_gpt && !pmbr_valid(bdev))
		return false;
	struct gpt_header pgpt, agpt;
	const bool good_p = is_gpt_valid(bdev, 1, &pgpt);
	// The primary says where the alternate is, so pgpt may be read only once it proved valid.
	// Without force_gpt a bad primary therefore ends the search.
	bool good_a = good_p && is_gpt_valid(bdev, pgpt.alternate_lba, &agpt);
	if (!good_a && force_gpt)
		good_a = is_gpt_valid(bdev, last_lba(bdev), &agpt);
	if (!good_p && !good_a)
		return false;
	if (good_p && good_a)
		compare_gpts(bdev, &pgpt, &agpt);
	if (good_p) {
		if (!good_a)
			printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
		*gpt = pgpt;
	} else {
		printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
		*gpt = agpt;
	}
	return true;
}

int efi_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	struct gpt_header gpt;
	// Read errors also end up here as 0, not as a negative result, and check_partition goes on to
	// the next parser.
	if (!find_valid_gpt(bdev, &gpt))
		return 0;
	static constexpr unsigned char zero_guid[16] = {};
	const sector_t last = last_lba(bdev);
	// Entry i goes to slot i + 1, which must stay below the limit: with a limit of 16, entries 0
	// to 14 are looked at. Unused entries leave gaps, so entries 0 and 3 become partitions 1 and
	// 4.
	for (u32 i = 0; i < gpt.num_entries && (int)i < state->limit - 1; i++) {
		const u64 off = (u64)i * gpt.entry_size;
		struct page *page;
		// With 128-byte entries, entry 5 is at offset 640: one sector into the array, at byte 128.
		const unsigned char *d = read_dev_sector(bdev, gpt.entry_lba + off / SECTOR_BYTES, &page);
		// An unreadable sector ends the walk, but the partitions stored so far are kept.
		if (!d)
			break;
		const unsigned char *e = d + off % SECTOR_BYTES;
		const u64 first = get_le64(e + 32), end = get_le64(e + 40);
		// An entry ending before it starts would give a size near 2^64.
		if (memcmp(e, zero_guid, 16) && first <= last && end <= last && first <= end) {
			// The end sector is inclusive: 2048 to 4095 makes 2048 sectors. An all-zero type marks
			// an unused entry.
			put_partition(state, (int)i + 1, first, end - first + 1);
			if (!memcmp(e, RAID_GUID, 16))
				state->parts[i + 1].flags = ADDPART_FLAG_RAID;
		}
		put_dev_sector(page);
	}
	printk("\n");
	// A valid table without usable entries is still recognised, which keeps the later parsers from
	// trying the disk.
	return 1;
}
