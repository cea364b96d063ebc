// The two md superblock formats: 0.90 (a fixed 4096-byte record in the
// last 64 KB of each member) and 1.x (a variable record at the end, the
// start or 4 KB into each member). Decoding, taking the array description
// from the freshest member, and rebuilding an image from memory. The
// processor is little-endian, so both formats are read in place.
#include "md_super.h"
#include <kavix/raid/bitmap.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/string.h>

// Turns the record stored on a member into the in-memory array description and back again. Each
// format supplies four steps through super_types: locate gives the sector to read, decode checks
// the image and ranks it against a reference member by event count, validate fills mddev or gives
// the member its role, and sync rebuilds the image. Decode has to run before validate, which
// relies on the desc_nr left in rdev. The first validate, recognised by raid_disks being 0, should
// get the freshest member, because its values become the ones later members are measured against.
u32 calc_sb_csum(const mdp_super_t *sb)
{
	const u32 *w = (const u32 *)sb;
	u64 sum = 0;
	for (unsigned i = 0; i < MD_SB_BYTES / 4; i++)
		if (i != __builtin_offsetof(mdp_super_t, sb_csum) / 4)
			sum += w[i];
	// The high half holds the carries out of 32 bits, which are added back in.
	return (u32)sum + (u32)(sum >> 32);
}

// Folds twice because the first addition can itself carry out of 16 bits: 0x0001ffff gives
// 0x10000, then 1. The 0.90 decoder folds both the computed and the stored sum, so they are
// compared as 16-bit values.
u32 csum_fold_md(u32 csum)
{
	csum = (csum & 0xffff) + (csum >> 16);
	return (csum & 0xffff) + (csum >> 16);
}

// Covers the 256 fixed bytes and two bytes per role, so the length comes from the image itself and
// max_dev must be bounded before the call. With max_dev 3 the size is 262: 65 words, less the
// checksum field, then the last two bytes as a 16-bit value.
u32 calc_sb_1_csum(const mdp_superblock_1 *sb)
{
	unsigned size = 256 + sb->max_dev * 2;
	const u8 *p = (const u8 *)sb;
	u64 sum = 0;
	unsigned i = 0;
	for (; i + 4 <= size; i += 4) {
		u32 w;
		memcpy(&w, p + i, 4);
		if (i != __builtin_offsetof(mdp_superblock_1, sb_csum))
			sum += w;
	}
	if (i + 2 <= size) {
		u16 h;
		memcpy(&h, p + i, 2);
		sum += h;
	}
	return (u32)sum + (u32)(sum >> 32);
}

// Keeps the parity of the count in step with the array state, even for clean and odd for dirty.
// From 6, going dirty gives 7. From 6, staying clean passes 7 and gives 8, a step of two that also
// clears skip_spares.
u64 md_next_events(u64 events, bool clean, bool *skip_spares)
{
	// Going clean from 7 steps back to 6, the count that spares left unwritten still carry, so
	// they match again without a write. A count of 1 is excluded because it would fall back to 0.
	if (*skip_spares && clean && (events & 1) && events != 1)
		return events - 1;
	events++;
	// Odd means dirty: the count says what the array was last recorded as.
	if ((events & 1) == clean) {
		events++;
		*skip_spares = false;
	}
	return events;
}

// The five values are set together so that the target geometry never mixes with an older one. The
// sync functions test the position alone to decide whether a reshape is recorded.
void md_set_reshape(mddev_t *mddev, sector_t position, int delta_disks, int level, int layout, int chunk)
{
	mddev->reshape_position = position;
	mddev->delta_disks = delta_disks;
	mddev->new_level = level;
	mddev->new_layout = layout;
	mddev->new_chunk = chunk;
}

// ---- version 0.90 ----

static sector_t super_90_locate(sector_t dev_sectors, int)
{
	// The helper works in kilobytes, so the device size is halved on the way in and the result
	// doubled back to sectors.
	return 2 * calc_sb_offset_90(dev_sectors / 2);
}

// Checks the image before anything in it is used, then compares it with refdev, whose image must
// already have been decoded. With no refdev the member is the freshest by default and 1 is
// returned.
static int super_90_decode(mdk_rdev_t *rdev, mdk_rdev_t *refdev, int, const md_sb_target *t)
{
	mdp_super_t *sb = (mdp_super_t *)md_sb_image(rdev);
	rdev->sb_offset = calc_sb_offset_90(t->sectors / 2);
	if (sb->md_magic != MD_SB_MAGIC) {
		printk(KERN_ERR "md: invalid raid superblock magic on %s\n", t->name);
		return -EINVAL;
	}
	if (sb->major_version != 0 || sb->minor_version < 90 || sb->minor_version > 91) {
		printk(KERN_WARNING "Bad version number %d.%d on %s\n", sb->major_version, sb->minor_version,
		       t->name);
		return -EINVAL;
	}
	if (sb->raid_disks == 0)
		return -EINVAL;
	// Both sums are folded first, so a stored value matches when its 16-bit fold agrees, even if
	// the upper halves differ.
	if (csum_fold_md(calc_sb_csum(sb)) != csum_fold_md(sb->sb_csum)) {
		printk(KERN_WARNING "md: invalid superblock checksum on %s\n", t->name);
		return -EINVAL;
	}
	rdev->preferred_minor = sb->md_minor;
	rdev->data_offset = 0;
	rdev->sb_size = MD_SB_BYTES;
	if ((sb->state & (1u << MD_SB_BITMAP_PRESENT)) && !level_has_bitmap((int)sb->level)) {
		printk(KERN_WARNING "md: bitmaps not supported for this level.\n");
		return -EINVAL;
	}
	// The number is taken from the image unchecked; super_90_validate tests its range before
	// indexing the descriptor table. Multipath members have no descriptor of their own, hence -1.
	rdev->desc_nr = (int)sb->level == LEVEL_MULTIPATH ? -1 : (int)sb->this_disk.number;

	int ret = 1;
	if (refdev) {
		const mdp_super_t *refsb = (const mdp_super_t *)md_sb_image(refdev);
		if (sb->set_uuid0 != refsb->set_uuid0 || sb->set_uuid1 != refsb->set_uuid1 ||
		    sb->set_uuid2 != refsb->set_uuid2 || sb->set_uuid3 != refsb->set_uuid3) {
			printk(KERN_WARNING "md: %s has different UUID to %s\n", t->name, t->refname);
			return -EINVAL;
		}
		// Generic state up to byte 128, with nr_disks allowed to differ.
		constexpr unsigned nr = __builtin_offsetof(mdp_super_t, nr_disks);
		if (memcmp(sb, refsb, nr) || memcmp((const char *)sb + nr + 4, (const char *)refsb + nr + 4, 128 - nr - 4)) {
			printk(KERN_WARNING "md: %s has same UUID but different superblock to %s\n", t->name,
			       t->refname);
			return -EINVAL;
		}
		// Equal counts give 0, so the reference found first stays the reference.
		ret = md_event(sb) > md_event(refsb) ? 1 : 0;
	}
	// Data starts at sector 0 and ends where the superblock begins, so the superblock offset in
	// kilobytes is also the usable size. It is then rounded down to whole chunks: 1000 KB with 64
	// KB chunks becomes 960 KB.
	rdev->size = rdev->sb_offset;
	if (sb->chunk_size)
		rdev->size &= ~(sector_t)(sb->chunk_size / 1024 - 1);
	if (rdev->size < sb->size && (int)sb->level > 1)
		return -EINVAL;
	return ret;
}

// The member's role from its descriptor or role entry.
static void set_role(mdk_rdev_t *rdev, bool faulty, bool in_sync, int slot, bool write_mostly)
{
	// Faulty wins over in sync, and such a member keeps the raid_disk of -1 its caller has set.
	// With neither flag it also has no slot and so counts as a spare.
	if (faulty)
		rdev->state_flags |= 1UL << Faulty;
	else if (in_sync) {
		rdev->state_flags |= 1UL << In_sync;
		rdev->raid_disk = slot;
	}
	if (write_mostly)
		rdev->state_flags |= 1UL << WriteMostly;
}

// Shared start of validation: 1 when the member is to get a role, 0 when
// it stays a spare, negative when it is too old.
static int validate_events(mddev_t *mddev, u64 ev)
{
	// On a running array a member that is too old is kept as a spare. With a bitmap the limit is
	// events_cleared instead of the current count, since the bitmap still knows what changed after
	// that point.
	if (mddev->personality)
		return ev < (mddev->bitmap ? mddev->bitmap->events_cleared : mddev->events) ? 0 : 1;
	// During assembly a member may be one event behind, as a spare skipped by a clean-to-dirty
	// update is: with the array at 7, a count of 6 passes and 5 is refused.
	if (ev + 1 < mddev->events)
		return -EINVAL;
	return 1;
}

// The first member fills in mddev; later ones are only measured against it by event count. A
// return of 0 does not mean the member has a slot: raid_disk stays -1 for a spare, a faulty member
// or one too old for a running array.
static int super_90_validate(mddev_t *mddev, mdk_rdev_t *rdev)
{
	mdp_super_t *sb = (mdp_super_t *)md_sb_image(rdev);
	u64 ev = md_event(sb);
	rdev->raid_disk = -1;
	rdev->state_flags = 0;
	if (mddev->raid_disks == 0) {
		mddev->metadata_major = 0;
		mddev->metadata_minor = sb->minor_version;
		mddev->metadata_patch = sb->patch_version;
		mddev->persistent = !sb->not_persistent;
		mddev->chunk_size = sb->chunk_size;
		mddev->created = sb->ctime;
		mddev->updated = sb->utime;
		mddev->level = (int)sb->level;
		mddev->level_name[0] = 0;
		mddev->layout = sb->layout;
		mddev->raid_disks = sb->raid_disks;
		mddev->component_size = sb->size;
		mddev->events = ev;
		mddev->bitmap_offset = 0;
		mddev->default_bitmap_offset = MD_SB_BYTES >> 9;
		mddev->max_disks = MD_SB_DISKS;
		// The reshape fields have meaning from minor version 91 on; for 90 the target is the
		// current geometry with no position.
		if (sb->minor_version >= 91)
			md_set_reshape(mddev, sb->reshape_position, (int)sb->delta_disks, (int)sb->new_level, (int)sb->new_layout,
				       (int)sb->new_chunk);
		else
			md_set_reshape(mddev, MaxSector, 0, mddev->level, mddev->layout, mddev->chunk_size);
		// A clean array needs no resync. Otherwise the checkpoint counts only if it was stored at
		// the same event count as the superblock itself; a stale one is dropped and the resync
		// starts from 0.
		if (sb->state & (1u << MD_SB_CLEAN))
			mddev->resync_start = MaxSector;
		else if (sb->events_hi == sb->cp_events_hi && sb->events_lo == sb->cp_events_lo)
			mddev->resync_start = sb->recovery_cp;
		else
			mddev->resync_start = 0;
		memcpy(mddev->uuid + 0, &sb->set_uuid0, 4);
		memcpy(mddev->uuid + 4, &sb->set_uuid1, 4);
		memcpy(mddev->uuid + 8, &sb->set_uuid2, 4);
		memcpy(mddev->uuid + 12, &sb->set_uuid3, 4);
		if ((sb->state & (1u << MD_SB_BITMAP_PRESENT)) && !mddev->bitmap_file)
			mddev->bitmap_offset = mddev->default_bitmap_offset;
	} else {
		int r = validate_events(mddev, ev);
		if (r <= 0)
			return r;
	}
	if (mddev->level == LEVEL_MULTIPATH) {
		rdev->state_flags |= 1UL << In_sync;
		return 0;
	}
	// A number outside the table leaves the member a spare.
	if (rdev->desc_nr < 0 || rdev->desc_nr >= MD_SB_DISKS)
		return 0;
	const mdp_disk_t *d = &sb->disks[rdev->desc_nr];
	set_role(rdev, d->state & (1u << MD_DISK_FAULTY), d->state & (1u << MD_DISK_SYNC), (int)d->raid_disk,
		 d->state & (1u << MD_DISK_WRITEMOSTLY));
	return 0;
}

// Clears the image and builds it anew from mddev and the member list, so nothing survives from
// what was read. Also renumbers desc_nr of the members as it fills the descriptors.
static void super_90_sync(mddev_t *mddev, mdk_rdev_t *rdev)
{
	mdp_super_t *sb = (mdp_super_t *)md_sb_image(rdev);
	rdev->sb_size = MD_SB_BYTES;
	memset(sb, 0, sizeof(*sb));
	sb->md_magic = MD_SB_MAGIC;
	sb->major_version = mddev->metadata_major;
	sb->patch_version = mddev->metadata_patch;
	sb->gvalid_words = 0;
	memcpy(&sb->set_uuid0, mddev->uuid + 0, 4);
	memcpy(&sb->set_uuid1, mddev->uuid + 4, 4);
	memcpy(&sb->set_uuid2, mddev->uuid + 8, 4);
	memcpy(&sb->set_uuid3, mddev->uuid + 12, 4);
	sb->ctime = (u32)mddev->created;
	sb->level = (u32)mddev->level;
	sb->size = (u32)mddev->component_size;
	sb->raid_disks = mddev->raid_disks;
	sb->md_minor = mddev->minor_index;
	sb->not_persistent = !mddev->persistent;
	sb->utime = (u32)mddev->updated;
	sb->state = 0;
	sb->events_hi = (u32)(mddev->events >> 32);
	sb->events_lo = (u32)mddev->events;
	if (mddev->reshape_position == MaxSector)
		sb->minor_version = 90;
	else {
		sb->minor_version = 91;
		sb->reshape_position = mddev->reshape_position;
		sb->new_level = (u32)mddev->new_level;
		sb->delta_disks = (u32)mddev->delta_disks;
		sb->new_layout = mddev->new_layout;
		sb->new_chunk = mddev->new_chunk;
	}
	mddev->metadata_minor = sb->minor_version;
	// The checkpoint is stamped with the current event count, which is what super_90_validate
	// looks for before trusting recovery_cp. The clean bit needs both in_sync and no resync left
	// to do.
	if (mddev->in_sync) {
		sb->recovery_cp = (u32)mddev->resync_start;
		sb->cp_events_hi = (u32)(mddev->events >> 32);
		sb->cp_events_lo = (u32)mddev->events;
		if (mddev->resync_start == MaxSector)
			sb->state = 1u << MD_SB_CLEAN;
	} else
		sb->recovery_cp = 0;
	sb->layout = mddev->layout;
	sb->chunk_size = mddev->chunk_size;
	// Ored in after the clean bit, which is set by plain assignment and would wipe it.
	if (mddev->bitmap && !mddev->bitmap_file)
		sb->state |= 1u << MD_SB_BITMAP_PRESENT;

	sb->disks[0].state = 1u << MD_DISK_REMOVED;
	int next_spare = mddev->raid_disks, active = 0, working = 0, failed = 0, spare = 0, nr_disks = 0;
	mdk_rdev_t *r2, *tmp;
	rdev_for_each(r2, tmp, mddev) {
		bool faulty = r2->state_flags & (1UL << Faulty);
		bool insync = r2->state_flags & (1UL << In_sync);
		// A working member's descriptor index equals its slot, and the others are numbered from
		// raid_disks up. With three slots, members in 0 and 2 and one spare, the indices are 0, 2
		// and 3, giving active 2, working 3 and spare 1.
		int desc_nr = (r2->raid_disk >= 0 && insync && !faulty) ? r2->raid_disk : next_spare++;
		if (desc_nr >= MD_SB_DISKS)
			continue;
		r2->desc_nr = desc_nr;
		mdp_disk_t *d = &sb->disks[desc_nr];
		nr_disks++;
		dev_t dev = md_rdev_devnum(r2);
		d->number = desc_nr;
		d->major = dev >> 20;
		d->minor = dev & 0xfffff;
		d->raid_disk = (r2->raid_disk >= 0 && insync && !faulty) ? r2->raid_disk : desc_nr;
		if (faulty)
			d->state = 1u << MD_DISK_FAULTY;
		else if (insync) {
			d->state = (1u << MD_DISK_ACTIVE) | (1u << MD_DISK_SYNC);
			active++;
			working++;
		} else {
			d->state = 0;
			spare++;
			working++;
		}
		if (r2->state_flags & (1UL << WriteMostly))
			d->state |= 1u << MD_DISK_WRITEMOSTLY;
	}
	// Slots nobody filled are marked removed and faulty, and these are what failed counts. In the
	// example above slot 1 is such a gap, so failed is 1.
	for (int i = 0; i < mddev->raid_disks && i < MD_SB_DISKS; i++) {
		mdp_disk_t *d = &sb->disks[i];
		if ((d->state & ~(1u << MD_DISK_REMOVED)) == 0 && d->number == 0) {
			d->number = i;
			d->raid_disk = i;
			d->state = (1u << MD_DISK_REMOVED) | (1u << MD_DISK_FAULTY);
			failed++;
		}
	}
	sb->nr_disks = nr_disks;
	sb->active_disks = active;
	sb->working_disks = working;
	sb->failed_disks = failed;
	sb->spare_disks = spare;
	// Copied once the table is complete. This entry is what tells one member's image from
	// another's.
	if (rdev->desc_nr >= 0 && rdev->desc_nr < MD_SB_DISKS)
		sb->this_disk = sb->disks[rdev->desc_nr];
	// Has to come last, as the sum covers every other word of the record.
	sb->sb_csum = calc_sb_csum(sb);
}

// ---- version 1 ----

static sector_t super_1_locate(sector_t dev_sectors, int minor) { return calc_sb_1_sector(dev_sectors, minor); }

// Follows the same course as the 0.90 decoder, but sizes in the image are in sectors while rdev
// holds kilobytes, hence the halving.
static int super_1_decode(mdk_rdev_t *rdev, mdk_rdev_t *refdev, int minor, const md_sb_target *t)
{
	sector_t sb_sector = calc_sb_1_sector(t->sectors, minor);
	if (sb_sector == MaxSector)
		return -EINVAL;
	rdev->sb_offset = sb_sector / 2;
	mdp_superblock_1 *sb = (mdp_superblock_1 *)md_sb_image(rdev);
	// max_dev is bounded here, before the checksum, whose length depends on it. The record also
	// names its own sector, so an image found at another placement than the minor version asks for
	// is refused, as is one with unknown feature bits.
	if (sb->magic != MD_SB_MAGIC || sb->major_version != 1 || sb->max_dev > MD_SB1_MAX_DEV ||
	    sb->super_offset != sb_sector || (sb->feature_map & ~MD_FEATURE_ALL))
		return -EINVAL;
	if (calc_sb_1_csum(sb) != sb->sb_csum) {
		printk("md: invalid superblock checksum on %s\n", t->name);
		return -EINVAL;
	}
	if (sb->data_size < 10) {
		printk("md: data_size too small on %s\n", t->name);
		return -EINVAL;
	}
	if ((sb->feature_map & MD_FEATURE_BITMAP_OFFSET) && !level_has_bitmap(sb->level)) {
		printk(KERN_WARNING "md: bitmaps not supported for this level.\n");
		return -EINVAL;
	}
	rdev->preferred_minor = 0xffff;
	rdev->data_offset = sb->data_offset;
	atomic_set(&rdev->corrected_errors, (int)sb->cnt_corrected_read);
	unsigned bsize = t->hardsect ? t->hardsect : 512;
	// Rounds the record up to whole device sectors: max_dev 129 needs 514 bytes, which becomes
	// 1024 with 512-byte sectors and 4096 with 4096-byte ones.
	rdev->sb_size = (int)((256 + sb->max_dev * 2 + bsize - 1) & ~(bsize - 1));
	rdev->desc_nr = sb->level == LEVEL_MULTIPATH ? -1 : (int)sb->dev_number;

	int ret = 1;
	if (refdev) {
		const mdp_superblock_1 *refsb = (const mdp_superblock_1 *)md_sb_image(refdev);
		if (memcmp(sb->set_uuid, refsb->set_uuid, 16) || sb->level != refsb->level ||
		    sb->layout != refsb->layout || sb->chunksize != refsb->chunksize) {
			printk(KERN_WARNING "md: %s has strangely different superblock to %s\n", t->name,
			       t->refname);
			return -EINVAL;
		}
		ret = sb->events > refsb->events ? 1 : 0;
	}
	// For minor 0 the data must end before the superblock, so its offset is the limit. For the
	// others the data runs from data_offset to the end of the device, and an offset past the end
	// leaves nothing.
	sector_t avail = minor == 0 ? rdev->sb_offset
				    : (t->sectors > rdev->data_offset ? (t->sectors - rdev->data_offset) / 2 : 0);
	if (avail < sb->data_size / 2)
		return -EINVAL;
	rdev->size = sb->data_size / 2;
	// chunksize is in sectors, so 128 gives a 64 KB chunk and a mask of 63.
	if (sb->chunksize)
		rdev->size &= ~(sector_t)(sb->chunksize / 2 - 1);
	if (sb->size > 2 * rdev->size)
		return -EINVAL;
	return ret;
}

// Has the same two phases as super_90_validate. Chunk sizes are turned from sectors into bytes, so
// 128 becomes 65536, and the component size from sectors into kilobytes.
static int super_1_validate(mddev_t *mddev, mdk_rdev_t *rdev)
{
	mdp_superblock_1 *sb = (mdp_superblock_1 *)md_sb_image(rdev);
	rdev->raid_disk = -1;
	rdev->state_flags = 0;
	if (mddev->raid_disks == 0) {
		mddev->metadata_major = 1;
		mddev->metadata_patch = 0;
		mddev->persistent = 1;
		mddev->chunk_size = (int)(sb->chunksize << 9);
		mddev->created = (long)(u32)sb->ctime;
		mddev->updated = (long)(u32)sb->utime;
		mddev->level = sb->level;
		mddev->level_name[0] = 0;
		mddev->layout = sb->layout;
		mddev->raid_disks = sb->raid_disks;
		mddev->component_size = sb->size / 2;
		mddev->events = sb->events;
		mddev->bitmap_offset = 0;
		mddev->default_bitmap_offset = 1024 >> 9;
		mddev->max_disks = MD_SB1_MAX_DEV;
		mddev->resync_start = sb->resync_offset;
		memcpy(mddev->uuid, sb->set_uuid, 16);
		// The offset is read as signed, so the bitmap may lie before the superblock. Zero stands
		// for no internal bitmap.
		if ((sb->feature_map & MD_FEATURE_BITMAP_OFFSET) && !mddev->bitmap_file)
			mddev->bitmap_offset = (s32)sb->bitmap_offset;
		if (sb->feature_map & MD_FEATURE_RESHAPE_ACTIVE)
			md_set_reshape(mddev, sb->reshape_position, (int)sb->delta_disks, (int)sb->new_level, (int)sb->new_layout,
				       (int)(sb->new_chunk << 9));
		else
			md_set_reshape(mddev, MaxSector, 0, mddev->level, mddev->layout, mddev->chunk_size);
	} else {
		int r = validate_events(mddev, sb->events);
		if (r <= 0)
			return r;
	}
	if (mddev->level == LEVEL_MULTIPATH) {
		rdev->state_flags |= 1UL << In_sync;
		return 0;
	}
	if (rdev->desc_nr < 0 || (u32)rdev->desc_nr >= sb->max_dev)
		return 0;
	unsigned role = sb1_roles(sb)[rdev->desc_nr];
	if (role == MD_DISK_ROLE_SPARE)
		;
	else if (role == MD_DISK_ROLE_FAULTY)
		rdev->state_flags |= 1UL << Faulty;
	else {
		rdev->raid_disk = (int)role;
		// A member with a recovery offset was only partly rebuilt: it takes its slot without
		// In_sync, and md_do_sync can resume from that offset.
		if (sb->feature_map & MD_FEATURE_RECOVERY_OFFSET)
			rdev->recovery_offset = sb->recovery_offset;
		else
			rdev->state_flags |= 1UL << In_sync;
	}
	if (sb->devflags & 1)
		rdev->state_flags |= 1UL << WriteMostly;
	return 0;
}

// Updates the image in place: fields not written here, such as the magic, the uuid, the level and
// the chunk size, stay as they were in the image.
static void super_1_sync(mddev_t *mddev, mdk_rdev_t *rdev)
{
	mdp_superblock_1 *sb = (mdp_superblock_1 *)md_sb_image(rdev);
	sb->feature_map = 0;
	sb->pad0 = 0;
	sb->recovery_offset = 0;
	memset(sb->pad1, 0, sizeof(sb->pad1));
	memset(sb->pad2, 0, sizeof(sb->pad2));
	memset(sb->pad3, 0, sizeof(sb->pad3));
	sb->utime = (u64)mddev->updated;
	sb->events = mddev->events;
	sb->resync_offset = mddev->in_sync ? mddev->resync_start : 0;
	sb->cnt_corrected_read = (u32)atomic_read(&rdev->corrected_errors);
	sb->raid_disks = mddev->raid_disks;
	sb->size = mddev->component_size * 2;
	if (mddev->bitmap && !mddev->bitmap_file) {
		sb->bitmap_offset = (u32)mddev->bitmap_offset;
		sb->feature_map |= MD_FEATURE_BITMAP_OFFSET;
	}
	if (rdev->raid_disk >= 0 && !(rdev->state_flags & (1UL << In_sync)) && rdev->recovery_offset > 0) {
		sb->feature_map |= MD_FEATURE_RECOVERY_OFFSET;
		sb->recovery_offset = rdev->recovery_offset;
	}
	if (mddev->reshape_position != MaxSector) {
		sb->feature_map |= MD_FEATURE_RESHAPE_ACTIVE;
		sb->reshape_position = mddev->reshape_position;
		sb->new_layout = mddev->new_layout;
		sb->delta_disks = (u32)mddev->delta_disks;
		sb->new_level = (u32)mddev->new_level;
		sb->new_chunk = (u32)(mddev->new_chunk >> 9);
	}
	u32 max_dev = 0;
	mdk_rdev_t *r2, *tmp;
	rdev_for_each(r2, tmp, mddev) if (r2->desc_nr >= 0 && (u32)r2->desc_nr + 1 > max_dev) max_dev = r2->desc_nr + 1;
	// The role table only grows, to reach the highest desc_nr in use, and is held to the limit
	// that super_1_decode accepts.
	if (max_dev > MD_SB1_MAX_DEV)
		max_dev = MD_SB1_MAX_DEV;
	if (max_dev > sb->max_dev)
		sb->max_dev = max_dev;
	u16 *roles = sb1_roles(sb);
	// Numbers that no present member claims stay marked faulty, so a device that has left is not
	// taken back into its old role.
	for (u32 i = 0; i < sb->max_dev; i++)
		roles[i] = MD_DISK_ROLE_FAULTY;
	rdev_for_each(r2, tmp, mddev) {
		if (r2->desc_nr < 0 || (u32)r2->desc_nr >= sb->max_dev)
			continue;
		u16 role;
		if (r2->state_flags & (1UL << Faulty))
			role = MD_DISK_ROLE_FAULTY;
		else if (r2->raid_disk >= 0)
			role = (u16)r2->raid_disk;
		else
			role = MD_DISK_ROLE_SPARE;
		roles[r2->desc_nr] = role;
	}
	// A longer role table may need another sector written: max_dev 130 makes 516 bytes, so 1024. A
	// larger size already set from the device's sector size is kept.
	int need = (int)((256 + sb->max_dev * 2 + 511) & ~511u);
	if (rdev->sb_size < need)
		rdev->sb_size = need;
	// Computed after max_dev and the roles are final, since both decide what is summed.
	sb->sb_csum = calc_sb_1_csum(sb);
}

u64 md_rdev_events(mddev_t *mddev, mdk_rdev_t *rdev)
{
	const void *img = md_sb_image(rdev);
	return mddev->metadata_major == 1 ? ((const mdp_superblock_1 *)img)->events : md_event((const mdp_super_t *)img);
}

// The index equals the metadata_major that the entry's validate stores in mddev.
const struct super_type super_types[2] = {
	{"0.90.0", nullptr, super_90_locate, super_90_decode, super_90_validate, super_90_sync},
	{"md-1", nullptr, super_1_locate, super_1_decode, super_1_validate, super_1_sync},
};
