// The MS-DOS master boot record: four primary entries, a chain of
// extended links holding the logical partitions from slot 5, and the
// BSD, Solaris, UnixWare and Minix labels nested inside primaries.
#include <kavix/string.h>
#include "check.h"

static constexpr unsigned TABLE = 446;

static bool msdos_magic(const unsigned char *d) { return d[510] == 0x55 && d[511] == 0xAA; }
static bool is_extended(unsigned type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// One 16-byte entry with its start and count scaled to 512-byte sectors.
struct dos_entry {
	unsigned boot, type;
	u32 start, count;
};

static dos_entry dos_entry_at(const unsigned char *d, int i, u32 scale)
{
	const unsigned char *e = d + TABLE + 16 * i;
	return {e[0], e[4], get_le32(e + 8) * scale, get_le32(e + 12) * scale};
}

static u32 sector_scale(struct block_device *bdev) { return bdev_hardsect_size(bdev) / 512; }

// Logical partitions: each link sector holds data entries relative to
// itself and an extended entry relative to the first extended partition.
static void parse_extended(struct parsed_partitions *state, struct block_device *bdev, u32 first_sector,
			   u32 first_size)
{
	const u32 scale = sector_scale(bdev);
	sector_t this_sector = first_sector;
	u64 this_size = first_size;
	for (int loopct = 0;;) {
		if (++loopct > 100 || state->next >= state->limit)
			return;
		struct page *page;
		const unsigned char *d = read_dev_sector(bdev, this_sector, &page);
		if (!d)
			return;
		if (!msdos_magic(d)) {
			put_dev_sector(page);
			return;
		}
		dos_entry link = {};
		bool have_link = false;
		for (int i = 0; i < 4; i++) {
			const dos_entry e = dos_entry_at(d, i, scale);
			if (!e.count)
				continue;
			if (is_extended(e.type)) {
				if (!have_link) {
					link = e;
					have_link = true;
				}
				continue;
			}
			const sector_t from = this_sector + e.start;
			// The last two entries only count when they stay inside this
			// link's area and the first extended partition.
			if (i >= 2 && ((u64)e.start + e.count > this_size || from < first_sector ||
				       from + e.count > (u64)first_sector + first_size))
				continue;
			put_partition(state, state->next, from, e.count);
			if (e.type == 0xFD)
				state->parts[state->next].flags = ADDPART_FLAG_RAID;
			loopct = 0;
			if (++state->next >= state->limit) {
				put_dev_sector(page);
				return;
			}
		}
		put_dev_sector(page);
		if (!have_link)
			return;
		this_sector = (sector_t)first_sector + link.start;
		this_size = link.count;
	}
}

// The BSD family's disk label in the sector after the slice's first.
static void parse_bsd(struct parsed_partitions *state, struct block_device *bdev, u32 offset, u32 size,
		      int origin, const char *flavour)
{
	static constexpr int MAX_PARTS = 16;
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, (sector_t)offset + 1, &page);
	if (!d)
		return;
	if (get_le32(d) != 0x82564557) {
		put_dev_sector(page);
		return;
	}
	printk(" %s%d: <%s:", state->name, origin, flavour);
	const int count = get_le16(d + 138);
	for (int i = 0; i < count && i < MAX_PARTS; i++) {
		if (state->next >= state->limit)
			break;
		const unsigned char *e = d + 148 + 16 * i;
		const u32 bsd_size = get_le32(e), bsd_start = get_le32(e + 4);
		if (!e[12])
			continue;
		if (bsd_start == offset && bsd_size == size)
			continue; // the whole slice again
		if (bsd_start < offset || (u64)bsd_start + bsd_size > (u64)offset + size) {
			printk("bad subpartition - ignored\n");
			continue;
		}
		put_partition(state, state->next++, bsd_start, bsd_size);
	}
	put_dev_sector(page);
	if (count > MAX_PARTS)
		printk(" (ignored %d more)", count - MAX_PARTS);
	printk(" >\n");
}

static void parse_freebsd(struct parsed_partitions *state, struct block_device *bdev, u32 offset, u32 size,
			  int origin)
{
	parse_bsd(state, bdev, offset, size, origin, "bsd");
}
static void parse_netbsd(struct parsed_partitions *state, struct block_device *bdev, u32 offset, u32 size,
			 int origin)
{
	parse_bsd(state, bdev, offset, size, origin, "netbsd");
}
static void parse_openbsd(struct parsed_partitions *state, struct block_device *bdev, u32 offset, u32 size,
			  int origin)
{
	parse_bsd(state, bdev, offset, size, origin, "openbsd");
}

static void parse_solaris_x86(struct parsed_partitions *state, struct block_device *bdev, u32 offset, u32 size,
			      int origin)
{
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, (sector_t)offset + 1, &page);
	if (!d)
		return;
	if (get_le32(d + 12) != 0x600DDEEE) {
		put_dev_sector(page);
		return;
	}
	printk(" %s%d: <solaris:", state->name, origin);
	const u32 version = get_le32(d + 16);
	if (version != 1) {
		printk("  cannot handle version %d vtoc>\n", (int)version);
		put_dev_sector(page);
		return;
	}
	const int max = get_le16(d + 30) <= 8 ? 8 : 16;
	for (int i = 0; i < max && state->next < state->limit; i++) {
		const unsigned char *s = d + 72 + 12 * i;
		const u32 start = get_le32(s + 4), count = get_le32(s + 8);
		if (!count)
			continue;
		put_partition(state, state->next++, (sector_t)start + offset, count);
		printk(" [s%d]", i);
	}
	put_dev_sector(page);
	printk(" >\n");
}

static void parse_unixware(struct parsed_partitions *state, struct block_device *bdev, u32 offset, u32 size,
			   int origin)
{
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, (sector_t)offset + 29, &page);
	if (!d)
		return;
	if (get_le32(d + 4) != 0xCA5E600D || get_le32(d + 156) != 0x600DDEEE) {
		put_dev_sector(page);
		return;
	}
	printk(" %s%d: <unixware:", state->name, origin);
	// Slice 0 is the whole disk.
	for (int i = 1; i < 16 && state->next < state->limit; i++) {
		const unsigned char *s = d + 216 + 12 * i;
		if (get_le16(s))
			put_partition(state, state->next++, get_le32(s + 4), get_le32(s + 8));
	}
	put_dev_sector(page);
	printk(" >\n");
}

static void parse_minix(struct parsed_partitions *state, struct block_device *bdev, u32 offset, u32 size,
			int origin)
{
	static constexpr unsigned MINIX = 0x81;
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, offset, &page);
	if (!d)
		return;
	if (msdos_magic(d) && d[TABLE + 4] == MINIX) {
		printk(" %s%d: <minix:", state->name, origin);
		for (int i = 0; i < 4 && state->next < state->limit; i++) {
			const dos_entry e = dos_entry_at(d, i, 1);
			if (e.type == MINIX)
				put_partition(state, state->next++, e.start, e.count);
		}
		printk(" >\n");
	}
	put_dev_sector(page);
}

struct subtype {
	unsigned char type;
	void (*parse)(struct parsed_partitions *, struct block_device *, u32, u32, int);
};
static constexpr subtype subtypes[] = {
	{0xA5, parse_freebsd}, {0xA9, parse_netbsd},	  {0xA6, parse_openbsd},     {0x81, parse_minix},
	{0x63, parse_unixware}, {0x82, parse_solaris_x86}, {0xBF, parse_solaris_x86},
};

// An AIX disk starts with "IBMA" in EBCDIC and keeps its volume group
// descriptor, "_LVM", in sector 7: its first sector is no table.
static bool aix_magic_present(struct block_device *bdev, const unsigned char *d)
{
	static constexpr unsigned char aix[4] = {0xC9, 0xC2, 0xD4, 0xC1};
	if (memcmp(d, aix, 4))
		return false;
	for (int i = 0; i < 4; i++) {
		const unsigned t = d[TABLE + 16 * i + 4];
		if (t == 0x82 || t == 0xFD || t == 0x83 || t == 0x8E || is_extended(t))
			return false;
	}
	struct page *page;
	const unsigned char *s7 = read_dev_sector(bdev, 7, &page);
	if (!s7)
		return false;
	const bool lvm = !memcmp(s7, "_LVM", 4);
	put_dev_sector(page);
	return lvm;
}

int msdos_partition(struct parsed_partitions *state, struct block_device *bdev)
{
	struct page *page;
	const unsigned char *d = read_dev_sector(bdev, 0, &page);
	if (!d)
		return -1;
	if (!msdos_magic(d)) {
		put_dev_sector(page);
		return 0;
	}
	if (aix_magic_present(bdev, d)) {
		put_dev_sector(page);
		printk(" [AIX]");
		return 0;
	}
	const u32 scale = sector_scale(bdev);
	dos_entry e[4];
	for (int i = 0; i < 4; i++)
		e[i] = dos_entry_at(d, i, scale);
	put_dev_sector(page);
	// A boot indicator other than 0 or 0x80 is a FAT boot sector's code;
	// type 0xEE is a protective MBR, the GUID table's business.
	for (const dos_entry &x : e)
		if ((x.boot && x.boot != 0x80) || x.type == 0xEE)
			return 0;

	state->next = 5;
	for (int slot = 1; slot <= 4; slot++) {
		const dos_entry &x = e[slot - 1];
		if (!x.count)
			continue;
		if (is_extended(x.type)) {
			// Only enough of the extended partition to protect a boot
			// loader kept in its first sectors.
			put_partition(state, slot, x.start, x.count == 1 ? 1 : 2);
			printk(" <");
			parse_extended(state, bdev, x.start, x.count);
			printk(" >");
			continue;
		}
		put_partition(state, slot, x.start, x.count);
		if (x.type == 0xFD && slot < state->limit)
			state->parts[slot].flags = ADDPART_FLAG_RAID;
		if (x.type == 0x54)
			printk("[DM]");
		if (x.type == 0x55)
			printk("[EZD]");
	}
	printk("\n");
	for (int slot = 1; slot <= 4; slot++) {
		const dos_entry &x = e[slot - 1];
		if (!x.count)
			continue;
		for (const subtype &t : subtypes)
			if (t.type == x.type) {
				t.parse(state, bdev, x.start, x.count, slot);
				break;
			}
	}
	return 1;
}
