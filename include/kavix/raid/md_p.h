// The md superblocks as they lie on the members: the 4096-byte 0.90 record
// in the processor's (little-endian) byte order and the little-endian 1.x
// record, with the placement rules and checksums both formats define.
#pragma once

#include <kavix/types.h>

enum : u32 { MD_SB_MAGIC = 0xa92b4efc };
enum { MD_SB_DISKS = 27, MD_SB_BYTES = 4096, MD_RESERVED_SECTORS = 128, MD_RESERVED_BYTES = 64 * 1024 };

// Descriptor state bits, shared by the 0.90 records and the ioctl records.
enum {
	MD_DISK_FAULTY = 0,
	MD_DISK_ACTIVE = 1,
	MD_DISK_SYNC = 2,
	MD_DISK_REMOVED = 3,
	MD_DISK_WRITEMOSTLY = 9,
};
// Array state bits.
enum { MD_SB_CLEAN = 0, MD_SB_BITMAP_PRESENT = 8 };

struct mdp_disk_t {
	u32 number, major, minor, raid_disk, state;
	u32 reserved[27];
};
static_assert(sizeof(mdp_disk_t) == 128);

struct mdp_super_t {
	u32 md_magic, major_version, minor_version, patch_version, gvalid_words, set_uuid0, ctime, level, size,
		nr_disks, raid_disks, md_minor, not_persistent, set_uuid1, set_uuid2, set_uuid3;
	u32 gstate_creserved[16];
	u32 utime, state, active_disks, working_disks, failed_disks, spare_disks, sb_csum;
	u32 events_lo, events_hi, cp_events_lo, cp_events_hi, recovery_cp;
	u64 reshape_position;
	u32 new_level, delta_disks, new_layout, new_chunk;
	u32 gstate_sreserved[14];
	u32 layout, chunk_size;
	u32 pstate_reserved[62];
	mdp_disk_t disks[MD_SB_DISKS];
	mdp_disk_t this_disk;
};
static_assert(sizeof(mdp_super_t) == MD_SB_BYTES);
static_assert(__builtin_offsetof(mdp_super_t, sb_csum) == 152);
static_assert(__builtin_offsetof(mdp_super_t, reshape_position) == 176);
static_assert(__builtin_offsetof(mdp_super_t, layout) == 256);
static_assert(__builtin_offsetof(mdp_super_t, disks) == 512);
static_assert(__builtin_offsetof(mdp_super_t, this_disk) == 3968);

static inline u64 md_event(const mdp_super_t *sb) { return ((u64)sb->events_hi << 32) | sb->events_lo; }

// KB offset of the 0.90 superblock: the last whole 64 KB block.
static constexpr u64 calc_sb_offset_90(u64 size_kb) { return (size_kb & ~(u64)(MD_RESERVED_BYTES / 1024 - 1)) - MD_RESERVED_BYTES / 1024; }

// Sum of all words with sb_csum as 0, folded once from 64 to 32 bits.
u32 calc_sb_csum(const mdp_super_t *sb);
// Two checksums agree when their 16-bit folds do.
u32 csum_fold_md(u32 csum);

// Version 1 feature bits.
enum : u32 {
	MD_FEATURE_BITMAP_OFFSET = 1,
	MD_FEATURE_RECOVERY_OFFSET = 2,
	MD_FEATURE_RESHAPE_ACTIVE = 4,
	MD_FEATURE_ALL = 7,
};
enum { MD_SB1_MAX_DEV = 1920, MD_DISK_ROLE_SPARE = 0xffff, MD_DISK_ROLE_FAULTY = 0xfffe };

struct mdp_superblock_1 {
	u32 magic, major_version, feature_map, pad0;
	u8 set_uuid[16];
	char set_name[32];
	u64 ctime;
	s32 level;
	u32 layout;
	u64 size;
	u32 chunksize, raid_disks, bitmap_offset;
	u32 new_level;
	u64 reshape_position;
	u32 delta_disks, new_layout, new_chunk;
	u8 pad1[4];
	u64 data_offset, data_size, super_offset, recovery_offset;
	u32 dev_number, cnt_corrected_read;
	u8 device_uuid[16];
	u8 devflags;
	u8 pad2[7];
	u64 utime, events, resync_offset;
	u32 sb_csum, max_dev;
	u8 pad3[32];
};
static_assert(sizeof(mdp_superblock_1) == 256);
static_assert(__builtin_offsetof(mdp_superblock_1, data_offset) == 128);
static_assert(__builtin_offsetof(mdp_superblock_1, dev_number) == 160);
static_assert(__builtin_offsetof(mdp_superblock_1, utime) == 192);
static_assert(__builtin_offsetof(mdp_superblock_1, sb_csum) == 216);

// Sector of a 1.x superblock of `minor` on a device of `sectors`, or
// MaxSector for a minor version no placement exists for.
static constexpr u64 calc_sb_1_sector(u64 sectors, int minor)
{
	return minor == 0 ? ((sectors - 16) & ~(u64)7) : minor == 1 ? 0 : minor == 2 ? 8 : ~(u64)0;
}
u32 calc_sb_1_csum(const mdp_superblock_1 *sb);
// The role table follows the 256-byte header.
static inline u16 *sb1_roles(mdp_superblock_1 *sb) { return (u16 *)(sb + 1); }
static inline const u16 *sb1_roles(const mdp_superblock_1 *sb) { return (const u16 *)(sb + 1); }
