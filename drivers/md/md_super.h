// The superblock formats as the core drives them: decoding a member's
// image once it is read, taking the array description from it, and
// rebuilding it from the in-memory state. No I/O happens here.
#pragma once

#include <kavix/raid/md_k.h>

// What a decoder needs to know of the member device.
struct md_sb_target {
	sector_t sectors;  // device size
	unsigned hardsect; // 0: 512
	const char *name, *refname;
};

struct super_type {
	const char *name;
	struct module *owner;
	// Sector to read the image from, MaxSector when the minor version
	// has no placement.
	sector_t (*locate)(sector_t dev_sectors, int minor_version);
	// 1: the freshest so far, 0: valid but older, negative: unusable.
	int (*decode)(mdk_rdev_t *rdev, mdk_rdev_t *refdev, int minor_version, const md_sb_target *t);
	int (*validate)(mddev_t *mddev, mdk_rdev_t *rdev);
	void (*sync)(mddev_t *mddev, mdk_rdev_t *rdev);
};
extern const struct super_type super_types[2];

// The page holding a member's superblock image.
void *md_sb_image(mdk_rdev_t *rdev);
// Device numbers written into 0.90 descriptors.
dev_t md_rdev_devnum(mdk_rdev_t *rdev);
// Event count a member's image carries, whatever its format.
u64 md_rdev_events(mddev_t *mddev, mdk_rdev_t *rdev);

// The target geometry of a reshape; MaxSector and the current geometry
// when none is in progress.
void md_set_reshape(mddev_t *mddev, sector_t position, int delta_disks, int level, int layout, int chunk);

// The event counter of a superblock update: `clean` is the array in sync
// with no resync pending; `skip_spares` is cleared when the spares must be
// written after all. Returns the new count.
u64 md_next_events(u64 events, bool clean, bool *skip_spares);
