// The md control interface user programs see: the ioctl numbers on an
// array's block device and the records they carry.
#pragma once

#include <kavix/types.h>

// Request numbers pack a transfer direction in the top two bits, the record's byte count below it,
// MD_MAJOR in bits 8 to 15 and a command number in the low byte, so resizing a record would break
// its request number.
enum { MD_MAJOR = 9 };

struct mdu_version_t {
	int major, minor, patchlevel;
};
static_assert(sizeof(mdu_version_t) == 12);

struct mdu_array_info_t {
	int major_version, minor_version, patch_version, ctime, level, size, nr_disks, raid_disks, md_minor,
		not_persistent, utime, state, active_disks, working_disks, failed_disks, spare_disks, layout, chunk_size;
};
static_assert(sizeof(mdu_array_info_t) == 72);

struct mdu_disk_info_t {
	int number, major, minor, raid_disk, state;
};
static_assert(sizeof(mdu_disk_info_t) == 20);

struct mdu_bitmap_file_t {
	char pathname[4096];
};

enum : unsigned {
	RAID_VERSION = 0x800c0910,
	// 0x8048 is the copy-to-user direction, 0x8000, plus 0x48, the 72 bytes asserted for
	// mdu_array_info_t.
	GET_ARRAY_INFO = 0x80480911,
	GET_DISK_INFO = 0x80140912,
	PRINT_RAID_DEBUG = 0x913,
	RAID_AUTORUN = 0x914,
	// 0x9000 is 0x8000 plus 0x1000, the 4096 bytes of mdu_bitmap_file_t.
	GET_BITMAP_FILE = 0x90000915,
	CLEAR_ARRAY = 0x920,
	ADD_NEW_DISK = 0x40140921,
	HOT_REMOVE_DISK = 0x922,
	SET_ARRAY_INFO = 0x40480923,
	SET_DISK_INFO = 0x924,
	WRITE_RAID_INFO = 0x925,
	UNPROTECT_ARRAY = 0x926,
	PROTECT_ARRAY = 0x927,
	HOT_ADD_DISK = 0x928,
	SET_DISK_FAULTY = 0x929,
	HOT_GENERATE_ERROR = 0x92a,
	SET_BITMAP_FILE = 0x4004092b,
	RUN_ARRAY = 0x400c0930,
	STOP_ARRAY = 0x932,
	STOP_ARRAY_RO = 0x933,
	RESTART_ARRAY_RW = 0x934,
};
