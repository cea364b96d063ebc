// What the partition-table parsers share: the sector reader, the slot
// setter that prints each partition as it is stored, the on-disk field
// readers and the parsers themselves, tried in order by check_partition.
#pragma once
#include <kavix/genhd.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/printk.h>

// Read errors while scanning print " unable to read partition table" and
// the Amiga parser's messages only while this is on.
KAPI int warn_no_part;
// Set by "gpt" on the command line: a GUID table is looked for without a
// protective MBR, and a bad primary header falls back to the alternate.
KAPI int force_gpt;

// A sector is the 512 bytes at the returned address and no more; a table
// field pointing past them must be refused before it is followed.
static constexpr unsigned SECTOR_BYTES = 512;

static inline void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
	if (n < p->limit) {
		p->parts[n].from = from;
		p->parts[n].size = size;
		printk(" %s%d", p->name, n);
	}
}

static inline u16 get_le16(const unsigned char *p) { return (u16)(p[0] | p[1] << 8); }
static inline u32 get_le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static inline u64 get_le64(const unsigned char *p) { return get_le32(p) | (u64)get_le32(p + 4) << 32; }
static inline u16 get_be16(const unsigned char *p) { return (u16)(p[0] << 8 | p[1]); }
static inline u32 get_be32(const unsigned char *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The device's size in 512-byte sectors.
static inline sector_t dev_sectors(struct block_device *bdev) { return i_size_read(bdev->bd_inode) >> 9; }

// Top-level formats: 1 recognised, 0 not this format, -1 a read error.
int efi_partition(struct parsed_partitions *state, struct block_device *bdev);
int sgi_partition(struct parsed_partitions *state, struct block_device *bdev);
int msdos_partition(struct parsed_partitions *state, struct block_device *bdev);
int osf_partition(struct parsed_partitions *state, struct block_device *bdev);
int sun_partition(struct parsed_partitions *state, struct block_device *bdev);
int amiga_partition(struct parsed_partitions *state, struct block_device *bdev);
int mac_partition(struct parsed_partitions *state, struct block_device *bdev);
int karma_partition(struct parsed_partitions *state, struct block_device *bdev);
