// md control: the ioctls on an array's block device, the proc file
// "mdstat" (woken on every md event), dev.raid's speed limits, the
// md_mod.* parameters and the autodetection of 0.90 members at boot.
#include "md.h"
#include "md_calc.h"
#include <kavix/raid/bitmap.h>
#include <kavix/blkdev.h>
#include <kavix/capability.h>
#include <kavix/dcache.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/genhd.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/moduleparam.h>
#include <kavix/poll.h>
#include <kavix/printk.h>
#include <kavix/proc_fs.h>
#include <kavix/random.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sysctl.h>
#include <kavix/time.h>
#include <asm/uaccess.h>

// Turns user requests and boot-time detection into calls on arrays, and reports their state back
// as text. Requests enter through md_ioctl, which sorts them into those needing no array lock and
// those run under it, then hands them to static helpers that check the array's state before
// changing it. At boot, device numbers queue up in one list, become imported members on a second
// one, and are grouped there into arrays and run. A read of mdstat walks the arrays, locking each
// in turn, and stores the event count that poll later compares against. The helpers rely on
// md_ioctl holding the array's lock.
#define MODULE_PARAM_PREFIX "md_mod."
// The parameter is called start_ro outside but is stored in start_readonly; mode 0600 keeps it to
// root, while the next one can be read by everybody.
module_param_named(start_ro, start_readonly, int, 0600);
module_param(start_dirty_degraded, int, 0644);

// ---- the array description ----

static int set_array_info(mddev_t *mddev, const mdu_array_info_t *info)
{
	// A zero raid_disks only picks the metadata format. The rest of the description stays unset,
	// and raid_disks staying 0 is what later sends add_new_disk down its branch that reads
	// members' superblocks.
	if (info->raid_disks == 0) {
		if (info->major_version < 0 || info->major_version >= (int)ARRAY_SIZE(super_types)) {
			printk(KERN_INFO "md: superblock version %d not known\n", info->major_version);
			return -EINVAL;
		}
		mddev->metadata_major = info->major_version;
		mddev->metadata_minor = info->minor_version;
		mddev->metadata_patch = info->patch_version;
		mddev->persistent = !info->not_persistent;
		return 0;
	}
	// From here on a new array is described from scratch, so the format becomes 0.90.3 whatever
	// version the caller put in info.
	mddev->metadata_major = 0;
	mddev->metadata_minor = 90;
	mddev->metadata_patch = 3;
	mddev->created = (long)get_seconds();
	mddev->level = info->level;
	mddev->level_name[0] = 0;
	// Going through unsigned keeps a size of 2^31 KB or more, which arrives as a negative int,
	// from being sign-extended into a huge sector_t.
	mddev->component_size = (sector_t)(unsigned)info->size;
	mddev->raid_disks = info->raid_disks;
	// MaxSector means nothing is left to resync. An array not declared clean starts at 0, so its
	// whole length is still due.
	mddev->resync_start = (info->state & (1 << MD_SB_CLEAN)) ? MaxSector : 0;
	mddev->persistent = !info->not_persistent;
	mddev->layout = info->layout;
	mddev->chunk_size = info->chunk_size;
	mddev->max_disks = MD_SB_DISKS;
	set_bit(MD_CHANGE_DEVS, &mddev->change_flags);
	// This is the place just past the superblock, in 512-byte sectors. It is only a default:
	// bitmap_offset stays 0 until change_bitmap copies the value over.
	mddev->default_bitmap_offset = MD_SB_BYTES >> 9;
	mddev->bitmap_offset = 0;
	// A position of MaxSector stands for no reshape in progress, which is what update_raid_disks
	// tests for.
	md_set_reshape(mddev, MaxSector, 0, mddev->level, mddev->layout, mddev->chunk_size);
	get_random_bytes(mddev->uuid, 16);
	return 0;
}

// Undoes what set_bitmap_file did to the file: the write count goes from -1 back to the single
// writer found there. The count is restored before fput, since dropping the last reference may
// free the inode. Without a file it does nothing, so error paths can call it freely.
void md_release_bitmap_file(mddev_t *mddev)
{
	struct file *file = mddev->bitmap_file;
	if (!file)
		return;
	mddev->bitmap_file = nullptr;
	atomic_set(&file->f_mapping->host->i_writecount, 1);
	fput(file);
}

// Attaches the open file `fd` as the array's bitmap (made at once on a
// running array), or with a negative `fd` detaches the bitmap. Nobody may
// write the file while the array holds it.
static int set_bitmap_file(mddev_t *mddev, int fd)
{
	// On a running array the swap needs a personality that can hold its I/O off, and no recovery
	// either flagged or under way. An array that isn't running skips these tests and just records
	// the file.
	if (mddev->personality) {
		if (!mddev->personality->quiesce)
			return -EBUSY;
		if (mddev->recovery_flags || mddev->sync_thread)
			return -EBUSY;
	}
	if (fd >= 0) {
		if (mddev->bitmap || mddev->bitmap_file)
			return -EEXIST;
		struct file *file = fget((unsigned)fd);
		if (!file) {
			printk(KERN_ERR "%s: error: failed to get bitmap file\n", md_name(mddev));
			return -EBADF;
		}
		struct inode *inode = file->f_mapping->host;
		// A count of 1 is the one writable open expected, normally the caller's own descriptor. At
		// 0 the file isn't open for writing, above 1 somebody else writes it too, and a negative
		// count means writing is already denied.
		if (atomic_read(&inode->i_writecount) != 1) {
			printk(KERN_ERR "%s: error: bitmap file is already in use\n", md_name(mddev));
			fput(file);
			return -ETXTBSY;
		}
		// A negative count makes later opens for writing fail. The reference from fget now belongs
		// to mddev->bitmap_file, until md_release_bitmap_file drops it.
		atomic_set(&inode->i_writecount, -1);
		mddev->bitmap_file = file;
		// A zero offset marks the bitmap as living in a file; get_array_info and update_array_info
		// report a bitmap as present only with a nonzero one.
		mddev->bitmap_offset = 0;
	} else if (!mddev->bitmap && !mddev->bitmap_file)
		return -ENOENT;
	int err = 0;
	if (mddev->personality) {
		mddev->personality->quiesce(mddev, 1);
		if (fd >= 0)
			err = bitmap_create(mddev);
		// This serves both detaching and a failed create, so whatever bitmap_create had set up is
		// gone before I/O resumes.
		if (fd < 0 || err)
			bitmap_destroy(mddev);
		mddev->personality->quiesce(mddev, 0);
	}
	// The file is let go only after the bitmap that used it has been destroyed.
	if (fd < 0 || err)
		md_release_bitmap_file(mddev);
	return err;
}

// The bitmap file's path (empty without one) in a record of its own size.
static int get_bitmap_file(mddev_t *mddev, void *argp)
{
	md_allow_write(mddev);
	char *rec = (char *)kzalloc(sizeof(mdu_bitmap_file_t), GFP_KERNEL);
	if (!rec)
		return -ENOMEM;
	int err = 0;
	if (struct file *file = mddev->bitmap_file) {
		// d_path builds the name at the end of the buffer and returns a pointer into it, so the
		// path is moved to the front with memmove, as the two ranges may overlap. With no file the
		// zeroed record already reads as an empty string.
		char *path = d_path(file->f_dentry, file->f_vfsmnt, rec, sizeof(mdu_bitmap_file_t));
		if (IS_ERR(path))
			err = -ENOMEM;
		else
			memmove(rec, path, strlen(path) + 1);
	}
	if (!err && copy_to_user(argp, rec, sizeof(mdu_bitmap_file_t)))
		err = -EFAULT;
	kfree(rec);
	return err;
}

// Adds or removes the bitmap next to the superblocks of a running array,
// with the personality's I/O held off meanwhile.
static int change_bitmap(mddev_t *mddev, bool add)
{
	if (!mddev->personality->quiesce)
		return -EINVAL;
	if (mddev->recovery_flags || mddev->sync_thread)
		return -EBUSY;
	if (add) {
		if (mddev->bitmap)
			return -EEXIST;
		// A zero default means there is no known place for a bitmap beside the superblock.
		if (!mddev->default_bitmap_offset)
			return -EINVAL;
		// The offset is set before bitmap_create and put back to 0 if that fails, so a nonzero
		// offset never outlives a failed attempt.
		mddev->bitmap_offset = mddev->default_bitmap_offset;
		mddev->personality->quiesce(mddev, 1);
		int rv = bitmap_create(mddev);
		if (rv) {
			bitmap_destroy(mddev);
			mddev->bitmap_offset = 0;
		}
		mddev->personality->quiesce(mddev, 0);
		return rv;
	}
	if (!mddev->bitmap)
		return -ENOENT;
	// A bitmap kept in a file is not removed this way; set_bitmap_file with a negative descriptor
	// does that and also gives the file back.
	if (mddev->bitmap_file)
		return -EINVAL;
	mddev->personality->quiesce(mddev, 1);
	bitmap_destroy(mddev);
	mddev->personality->quiesce(mddev, 0);
	mddev->bitmap_offset = 0;
	return 0;
}

// The smallest member sets the limit, since each must hold the new size. With members of 1000 and
// 900 KB, a request for 0 becomes 900 and resize gets 1800 sectors, while a request for 950 ends
// in -ENOSPC.
int update_size(mddev_t *mddev, sector_t size_kb)
{
	if (!mddev->personality->resize)
		return -EINVAL;
	if (mddev->sync_thread)
		return -EBUSY;
	mdk_rdev_t *rdev, *tmp;
	sector_t smallest = MaxSector;
	rdev_for_each(rdev, tmp, mddev) {
		if (rdev->size < smallest)
			smallest = rdev->size;
	}
	if (size_kb == 0)
		size_kb = smallest;
	if (smallest < size_kb)
		return -ENOSPC;
	int rv = mddev->personality->resize(mddev, size_kb << 1);
	// The block device's size follows only once the personality has accepted the change.
	if (!rv)
		md_set_device_size(mddev);
	return rv;
}

// Leaves raid_disks alone and passes on the difference: going from 4 to 5 slots sets delta_disks
// to 1, and check_reshape decides what comes of it. The new count must lie between 1 and max_disks
// - 1, with no sync thread and no reshape pending.
int update_raid_disks(mddev_t *mddev, int n)
{
	if (!mddev->personality->check_reshape || n <= 0 || n >= mddev->max_disks)
		return -EINVAL;
	if (mddev->sync_thread || mddev->reshape_position != MaxSector)
		return -EBUSY;
	mddev->delta_disks = n - mddev->raid_disks;
	return mddev->personality->check_reshape(mddev);
}

// Expects the caller to send back what GET_ARRAY_INFO returned with one thing altered: size, slot
// count, layout or internal bitmap. The other fields compared here must match, and a state bit
// besides clean and bitmap-present is refused.
static int update_array_info(mddev_t *mddev, const mdu_array_info_t *info)
{
	if (mddev->metadata_major != info->major_version || mddev->metadata_minor != info->minor_version ||
	    mddev->created != info->ctime || mddev->level != info->level || mddev->persistent != !info->not_persistent ||
	    mddev->chunk_size != info->chunk_size || (info->state & ~((1 << MD_SB_CLEAN) | (1 << MD_SB_BITMAP_PRESENT))))
		return -EINVAL;
	// Differences are counted before anything is touched. With one change at most per call, a
	// refusal never leaves an earlier change of the same request standing.
	int cnt = 0;
	// A negative size counts as unchanged, because get_array_info reports -1 for a size that
	// doesn't fit an int.
	if (info->size >= 0 && (sector_t)(unsigned)info->size != mddev->component_size)
		cnt++;
	if (mddev->raid_disks != info->raid_disks)
		cnt++;
	if (mddev->layout != info->layout)
		cnt++;
	if (!!(info->state & (1 << MD_SB_BITMAP_PRESENT)) != !!(mddev->bitmap && mddev->bitmap_offset))
		cnt++;
	if (cnt == 0)
		return 0;
	if (cnt > 1)
		return -EINVAL;
	int rv = -EINVAL;
	// Only a bitmap with an offset counts as present. One kept in a file reads as absent, so
	// asking for an internal bitmap beside it ends in -EEXIST from change_bitmap.
	if (!!(info->state & (1 << MD_SB_BITMAP_PRESENT)) != !!(mddev->bitmap && mddev->bitmap_offset)) {
		rv = change_bitmap(mddev, info->state & (1 << MD_SB_BITMAP_PRESENT));
		if (rv)
			return rv;
	} else if (mddev->layout != info->layout) {
		// A personality without reconfig leaves rv at -EINVAL, so the new layout is refused.
		if (mddev->personality->reconfig)
			rv = mddev->personality->reconfig(mddev, info->layout, -1);
	} else if (mddev->raid_disks != info->raid_disks)
		rv = update_raid_disks(mddev, info->raid_disks);
	else
		rv = update_size(mddev, (sector_t)(unsigned)info->size);
	// The superblocks are rewritten only after the change has been accepted.
	if (rv == 0)
		md_update_sb(mddev, 1);
	return rv;
}

// Each member is counted once as failed or working, and a working one as active or spare. Four
// members, one faulty, two in sync and one still rebuilding, give nr 4, failed 1, working 3,
// active 2 and spare 1.
static int get_array_info(mddev_t *mddev, void *arg)
{
	mdu_array_info_t info = {};
	int nr = 0, failed = 0, working = 0, active = 0, spare = 0;
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) {
		nr++;
		if (test_bit(Faulty, &rdev->state_flags))
			failed++;
		else {
			working++;
			if (test_bit(In_sync, &rdev->state_flags))
				active++;
			else
				spare++;
		}
	}
	info.major_version = mddev->metadata_major;
	info.minor_version = mddev->metadata_minor;
	info.patch_version = mddev->metadata_patch;
	info.ctime = (int)mddev->created;
	info.level = mddev->level;
	// The field is an int, so a size of 2^31 KB or more is given as -1: 3000000000 >> 31 is 1,
	// hence -1.
	info.size = mddev->component_size >> 31 ? -1 : (int)mddev->component_size;
	info.nr_disks = nr;
	info.raid_disks = mddev->raid_disks;
	info.md_minor = mddev->minor_index;
	info.not_persistent = !mddev->persistent;
	info.utime = (int)mddev->updated;
	if (mddev->in_sync)
		info.state = 1 << MD_SB_CLEAN;
	if (mddev->bitmap && mddev->bitmap_offset)
		info.state |= 1 << MD_SB_BITMAP_PRESENT;
	info.active_disks = active;
	info.working_disks = working;
	info.failed_disks = failed;
	info.spare_disks = spare;
	info.layout = mddev->layout;
	info.chunk_size = mddev->chunk_size;
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// The number in the caller's record selects the member. An unknown number is not an error: it
// comes back as a removed disk with slot -1, so a caller can probe numbers in a row across gaps.
static int get_disk_info(mddev_t *mddev, void *arg)
{
	mdu_disk_info_t info;
	if (copy_from_user(&info, arg, sizeof(info)))
		return -EFAULT;
	mdk_rdev_t *rdev = find_rdev_nr(mddev, info.number);
	if (rdev) {
		info.major = MAJOR(rdev->bdev->bd_dev);
		info.minor = MINOR(rdev->bdev->bd_dev);
		info.raid_disk = rdev->raid_disk;
		info.state = 0;
		// Faulty hides in-sync, so a failed member is never shown as active. A healthy spare has
		// neither bit, and write-mostly is reported whichever case applies.
		if (test_bit(Faulty, &rdev->state_flags))
			info.state |= 1 << MD_DISK_FAULTY;
		else if (test_bit(In_sync, &rdev->state_flags))
			info.state |= (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC);
		if (test_bit(WriteMostly, &rdev->state_flags))
			info.state |= 1 << MD_DISK_WRITEMOSTLY;
	} else {
		info.major = info.minor = 0;
		info.raid_disk = -1;
		info.state = 1 << MD_DISK_REMOVED;
	}
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// Size of a member without superblock, KB, rounded to the chunk.
static sector_t plain_member_size(mddev_t *mddev, mdk_rdev_t *rdev)
{
	// The byte size becomes KB. On a persistent array the data must end where the 0.90 superblock
	// starts, so sb_offset is also the upper limit of the size.
	sector_t kb = rdev->bdev->bd_inode->i_size >> 10;
	rdev->sb_offset = mddev->persistent ? calc_sb_offset_90(kb) : kb;
	sector_t size = rdev->sb_offset;
	// The mask rounds down and relies on a chunk that is a power of two and at least 1 KB: with 64
	// KB chunks, 1000 & ~63 leaves 960 KB.
	if (mddev->chunk_size)
		size &= ~(sector_t)(mddev->chunk_size / 1024 - 1);
	return size;
}

// Handles three situations: raid_disks still 0, where members' superblocks describe the array; a
// running array, where the disk joins as a spare; and an array described by set_array_info but not
// yet running, where the caller's record gives number and slot. Once imported, the member belongs
// to this function until binding succeeds, so the failure paths export it.
static int add_new_disk(mddev_t *mddev, const mdu_disk_info_t *info)
{
	char b[BDEVNAME_SIZE], b2[BDEVNAME_SIZE];
	const dev_t dev = MKDEV((unsigned)info->major, (unsigned)info->minor);
	// A minor too wide for its field would spill into the major and name a different device.
	// Splitting the number again and comparing catches that.
	if ((unsigned)info->major != MAJOR(dev) || (unsigned)info->minor != MINOR(dev))
		return -EOVERFLOW;
	if (md_own_device(mddev, dev))
		return -EINVAL;
	mdk_rdev_t *rdev;
	if (!mddev->raid_disks) {
		rdev = md_import_device(dev, mddev->metadata_major, mddev->metadata_minor);
		if (IS_ERR(rdev)) {
			printk(KERN_WARNING "md: md_import_device returned %ld\n", PTR_ERR(rdev));
			return (int)PTR_ERR(rdev);
		}
		// The first member has nothing to be compared with and becomes the reference; later ones
		// must fit the superblock of the list's first member.
		if (!list_empty(&mddev->members)) {
			mdk_rdev_t *rdev0 = list_entry(mddev->members.next, mdk_rdev_t, same_set);
			if (md_load_super(rdev, rdev0, mddev->metadata_major, mddev->metadata_minor) < 0) {
				printk(KERN_WARNING "md: %s has different UUID to %s\n", rdev_name(rdev, b),
				       rdev_name(rdev0, b2));
				export_rdev(rdev);
				return -EINVAL;
			}
		}
		int err = bind_rdev_to_array(rdev, mddev);
		if (err)
			export_rdev(rdev);
		return err;
	}
	if (mddev->personality) {
		if (!mddev->personality->hot_add_disk) {
			printk(KERN_WARNING "%s: personality does not support diskops!\n", md_name(mddev));
			return -EINVAL;
		}
		// Without persistent metadata there is no superblock to read, which the format -1
		// expresses.
		rdev = mddev->persistent ? md_import_device(dev, mddev->metadata_major, mddev->metadata_minor)
					 : md_import_device(dev, -1, -1);
		if (IS_ERR(rdev)) {
			printk(KERN_WARNING "md: md_import_device returned %ld\n", PTR_ERR(rdev));
			return (int)PTR_ERR(rdev);
		}
		if (!mddev->persistent) {
			// The caller's slot is believed only if it is marked in sync and lies below
			// raid_disks; otherwise the disk has no former slot.
			rdev->raid_disk = (info->state & (1 << MD_DISK_SYNC)) && info->raid_disk < mddev->raid_disks
						  ? info->raid_disk
						  : -1;
			rdev->size = plain_member_size(mddev, rdev);
		} else
			super_types[mddev->metadata_major].validate(mddev, rdev);
		// The former slot is remembered in saved_raid_disk before raid_disk is cleared below. The
		// member then joins without a slot and not in sync, so it isn't read from until it has
		// been recovered.
		rdev->saved_raid_disk = rdev->raid_disk;
		clear_bit(In_sync, &rdev->state_flags);
		if (info->state & (1 << MD_DISK_WRITEMOSTLY))
			set_bit(WriteMostly, &rdev->state_flags);
		rdev->raid_disk = -1;
		int err = bind_rdev_to_array(rdev, mddev);
		if (!err && !mddev->personality->hot_remove_disk) {
			// Without removal the spare goes in at once; a refusal
			// leaves no trace of it. Reading the superblock again
			// resets the flags: it may still say in sync, but the
			// member missed every write since it left and must not
			// serve reads before a recovery.
			super_types[mddev->metadata_major].validate(mddev, rdev);
			clear_bit(In_sync, &rdev->state_flags);
			if (info->state & (1 << MD_DISK_WRITEMOSTLY))
				set_bit(WriteMostly, &rdev->state_flags);
			rdev->raid_disk = -1;
			err = mddev->personality->hot_add_disk(mddev, rdev);
			if (err)
				unbind_rdev_from_array(rdev);
		}
		if (err) {
			export_rdev(rdev);
			return err;
		}
		md_update_sb(mddev, 1);
		// The request bit must be set before the wakeup, or the main thread could look, find
		// nothing to do and sleep again.
		set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
		md_wakeup_thread(mddev->main_thread);
		return 0;
	}
	if (mddev->metadata_major != 0) {
		printk(KERN_WARNING "%s: ADD_NEW_DISK not supported\n", md_name(mddev));
		return -EINVAL;
	}
	// A failed disk in the description is accepted and left out, so a caller can pass on a
	// degraded array's complete list without special cases.
	if (info->state & (1 << MD_DISK_FAULTY))
		return 0;
	rdev = md_import_device(dev, -1, 0);
	if (IS_ERR(rdev)) {
		printk(KERN_WARNING "md: error, md_import_device() returned %ld\n", PTR_ERR(rdev));
		return (int)PTR_ERR(rdev);
	}
	rdev->desc_nr = info->number;
	// With raid_disks 4, slot 2 marked as sync gives an in-sync member in slot 2. Slot 5 turns
	// into -1, a spare, and the sync mark is then ignored.
	rdev->raid_disk = info->raid_disk < mddev->raid_disks ? info->raid_disk : -1;
	rdev->state_flags = 0;
	if (rdev->raid_disk >= 0 && (info->state & (1 << MD_DISK_SYNC)))
		set_bit(In_sync, &rdev->state_flags);
	if (info->state & (1 << MD_DISK_WRITEMOSTLY))
		set_bit(WriteMostly, &rdev->state_flags);
	if (!mddev->persistent)
		printk(KERN_INFO "md: nonpersistent superblock ...\n");
	rdev->size = plain_member_size(mddev, rdev);
	int err = bind_rdev_to_array(rdev, mddev);
	if (err)
		export_rdev(rdev);
	return err;
}

static int hot_remove_disk(mddev_t *mddev, dev_t dev)
{
	char b[BDEVNAME_SIZE];
	if (!mddev->personality)
		return -ENODEV;
	mdk_rdev_t *rdev = find_rdev(mddev, dev);
	if (!rdev)
		return -ENXIO;
	// What counts is holding a slot, not being healthy: a failed member is refused as well for as
	// long as raid_disk is still set.
	if (rdev->raid_disk >= 0) {
		printk(KERN_WARNING "md: cannot remove active disk %s from %s ... \n", rdev_name(rdev, b),
		       md_name(mddev));
		return -EBUSY;
	}
	// The member leaves first, so the superblocks written next no longer list it.
	kick_rdev_from_array(rdev);
	md_update_sb(mddev, 1);
	md_new_event(mddev);
	return 0;
}

// Adds a disk as a blank spare to a running version-0 array. Unlike add_new_disk it reads no
// superblock and records no former slot, so nothing the disk held before is relied on.
static int hot_add_disk(mddev_t *mddev, dev_t dev)
{
	char b[BDEVNAME_SIZE];
	if (!mddev->personality)
		return -ENODEV;
	if (mddev->metadata_major != 0) {
		printk(KERN_WARNING "%s: HOT_ADD may only be used with version-0 superblocks.\n", md_name(mddev));
		return -EINVAL;
	}
	if (!mddev->personality->hot_add_disk) {
		printk(KERN_WARNING "%s: personality does not support diskops!\n", md_name(mddev));
		return -EINVAL;
	}
	if (md_own_device(mddev, dev))
		return -EINVAL;
	mdk_rdev_t *rdev = md_import_device(dev, -1, 0);
	if (IS_ERR(rdev)) {
		printk(KERN_WARNING "md: error, md_import_device() returned %ld\n", PTR_ERR(rdev));
		return -EINVAL;
	}
	rdev->size = plain_member_size(mddev, rdev);
	if (test_bit(Faulty, &rdev->state_flags)) {
		printk(KERN_WARNING "md: can not hot-add faulty %s disk to %s!\n", rdev_name(rdev, b), md_name(mddev));
		export_rdev(rdev);
		return -EINVAL;
	}
	clear_bit(In_sync, &rdev->state_flags);
	rdev->desc_nr = -1;
	rdev->saved_raid_disk = -1;
	int err = bind_rdev_to_array(rdev, mddev);
	if (err) {
		export_rdev(rdev);
		return err;
	}
	// The number was left open as -1 before binding. Valid ones run from 0 to max_disks - 1, so
	// max_disks itself means no free place, and the member is unbound before it is exported.
	if (rdev->desc_nr == mddev->max_disks) {
		printk(KERN_WARNING "%s: can not hot-add to full array!\n", md_name(mddev));
		unbind_rdev_from_array(rdev);
		export_rdev(rdev);
		return -EBUSY;
	}
	rdev->raid_disk = -1;
	md_update_sb(mddev, 1);
	set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	md_wakeup_thread(mddev->main_thread);
	md_new_event(mddev);
	return 0;
}

// Returning 0 says that the error was reported through md_error, not that the member is now marked
// faulty.
static int set_disk_faulty(mddev_t *mddev, dev_t dev)
{
	if (!mddev->personality)
		return -ENODEV;
	mdk_rdev_t *rdev = find_rdev(mddev, dev);
	if (!rdev)
		return -ENODEV;
	md_error(mddev, rdev);
	return 0;
}

// The 32-bit user encoding of a device number.
static dev_t user_dev(unsigned long arg) { return new_decode_dev((u32)arg); }

// Works in stages: the privilege check, commands that need no lock, then, under the array's lock,
// SET_ARRAY_INFO, queries and stop or restart, and last the commands that need a writable array.
// After the lock is taken each path leaves through done, which releases it.
int md_ioctl(struct inode *inode, struct file *, unsigned int cmd, unsigned long arg)
{
	void *argp = (void *)arg;
	mddev_t *mddev = (mddev_t *)inode->i_bdev->bd_disk->private_data;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	switch (cmd) {
	case RAID_VERSION: {
		mdu_version_t ver = {0, 90, 3};
		return copy_to_user(argp, &ver, sizeof(ver)) ? -EFAULT : 0;
	}
	case PRINT_RAID_DEBUG:
		md_print_devices();
		return 0;
	// Runs before the lock is taken, because autorun_devices locks arrays itself and would wait
	// for its own caller if this one were among them.
	case RAID_AUTORUN:
		autostart_arrays((int)arg);
		return 0;
	case GET_ARRAY_INFO:
	case GET_DISK_INFO:
	case GET_BITMAP_FILE:
	case ADD_NEW_DISK:
	case HOT_REMOVE_DISK:
	case SET_ARRAY_INFO:
	case HOT_ADD_DISK:
	case SET_DISK_FAULTY:
	case SET_BITMAP_FILE:
	case RUN_ARRAY:
	case STOP_ARRAY:
	case STOP_ARRAY_RO:
	case RESTART_ARRAY_RW:
		break;
	// Unknown commands are turned away here, before they could wait for the lock.
	default:
		return -EINVAL;
	}
	int err = mddev_lock(mddev);
	if (err) {
		printk(KERN_INFO "md: ioctl lock interrupted, reason %d, cmd %d\n", err, cmd);
		return err;
	}
	if (cmd == SET_ARRAY_INFO) {
		// Zeroed first, because a null argument skips the copy: on an empty array that selects
		// metadata 0.0, marked persistent.
		mdu_array_info_t info = {};
		if (argp && copy_from_user(&info, argp, sizeof(info))) {
			err = -EFAULT;
		} else if (mddev->personality) {
			err = update_array_info(mddev, &info);
			if (err)
				printk(KERN_WARNING "md: couldn't update array info. %d\n", err);
		} else if (!list_empty(&mddev->members)) {
			printk(KERN_WARNING "md: array %s already has disks!\n", md_name(mddev));
			err = -EBUSY;
		} else if (mddev->raid_disks) {
			printk(KERN_WARNING "md: array %s already initialised!\n", md_name(mddev));
			err = -EBUSY;
		} else {
			err = set_array_info(mddev, &info);
			if (err)
				printk(KERN_WARNING "md: couldn't set array info. %d\n", err);
		}
		goto done;
	}
	// With raid_disks 0 the array has no description yet, so most commands have nothing to act on.
	// The ones let through are needed while assembling from superblocks, or make sense on an empty
	// array.
	if (!mddev->raid_disks && cmd != ADD_NEW_DISK && cmd != STOP_ARRAY && cmd != RUN_ARRAY &&
	    cmd != SET_BITMAP_FILE && cmd != GET_BITMAP_FILE) {
		err = -ENODEV;
		goto done;
	}
	switch (cmd) {
	case GET_ARRAY_INFO:
		err = get_array_info(mddev, argp);
		goto done;
	case GET_DISK_INFO:
		err = get_disk_info(mddev, argp);
		goto done;
	case GET_BITMAP_FILE:
		err = get_bitmap_file(mddev, argp);
		goto done;
	case STOP_ARRAY:
		err = do_md_stop(mddev, 0);
		goto done;
	case STOP_ARRAY_RO:
		err = do_md_stop(mddev, 1);
		goto done;
	case RESTART_ARRAY_RW:
		err = restart_array(mddev);
		goto done;
	}
	// Queries, stop and restart were dealt with above, so they still work on a read-only array.
	// Mode 1 refuses the rest; mode 2, shown in mdstat as auto-read-only, ends with the first such
	// command, even if that command then fails.
	if (mddev->readonly_mode && mddev->personality) {
		if (mddev->readonly_mode != 2) {
			err = -EROFS;
			goto done;
		}
		mddev->readonly_mode = 0;
		set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
		md_wakeup_thread(mddev->main_thread);
		// A sync thread that exists is woken too, so that it sees the array has become writable.
		md_wakeup_thread(mddev->sync_thread);
	}
	switch (cmd) {
	case ADD_NEW_DISK: {
		mdu_disk_info_t info;
		err = copy_from_user(&info, argp, sizeof(info)) ? -EFAULT : add_new_disk(mddev, &info);
		break;
	}
	case HOT_REMOVE_DISK:
		err = hot_remove_disk(mddev, user_dev(arg));
		break;
	case HOT_ADD_DISK:
		err = hot_add_disk(mddev, user_dev(arg));
		break;
	case SET_DISK_FAULTY:
		err = set_disk_faulty(mddev, user_dev(arg));
		break;
	case RUN_ARRAY:
		err = do_md_run(mddev);
		break;
	case SET_BITMAP_FILE:
		err = set_bitmap_file(mddev, (int)arg);
		break;
	}
done:
	mddev_unlock(mddev);
	return err;
}

// ---- autodetection ----

struct detected_devices_node {
	struct list_head list;
	dev_t dev;
};
// A queue of bare device numbers, filled by md_autodetect_dev and emptied by autostart_arrays,
// both under detected_lock.
static LIST_HEAD(all_detected_devices);
static DEFINE_SPINLOCK(detected_lock);
// Imported members that no array has taken yet, linked through same_set. That is the same link an
// array's member list uses, so a member must leave here before it is bound.
static LIST_HEAD(pending_raid_disks);

KAPI void md_autodetect_dev(dev_t dev)
{
	// The allocation may sleep, so it is done before the spinlock is taken. If it fails, the
	// device is merely missing from autodetection.
	struct detected_devices_node *node = (struct detected_devices_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node) {
		printk(KERN_CRIT "md: md_autodetect_dev: kzalloc failed, skipping dev(%d,%d)\n", MAJOR(dev), MINOR(dev));
		return;
	}
	node->dev = dev;
	SpinGuard g(&detected_lock);
	list_add_tail(&node->list, &all_detected_devices);
}

// Each round takes the first pending member, collects those whose superblocks fit it and tries to
// run them as one array. That first member always moves to candidates, so the pending list shrinks
// with every full round. The early exits put the group back and end the run, leaving those members
// to show up as unused devices in mdstat.
static void autorun_devices(int part)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "md: autorun ...\n");
	while (!list_empty(&pending_raid_disks)) {
		LIST_HEAD(candidates);
		mdk_rdev_t *rdev0 = list_entry(pending_raid_disks.next, mdk_rdev_t, same_set);
		printk(KERN_INFO "md: considering %s ...\n", rdev_name(rdev0, b));
		mdk_rdev_t *rdev, *tmp;
		// The safe form of the walk is needed because list_move takes the current entry off this
		// list.
		list_for_each_entry_safe(rdev, tmp, &pending_raid_disks, same_set) {
			if (rdev == rdev0 || md_load_super(rdev, rdev0, 0, 0) >= 0) {
				printk(KERN_INFO "md:  adding %s ...\n", rdev_name(rdev, b));
				list_move(&rdev->same_set, &candidates);
			}
		}
		dev_t dev;
		if (part) {
			// A partitionable array occupies 64 minors, so preferred minor 3 starts at minor 192.
			// The number must fit in 14 bits, since the shift adds 6 more; dev isn't used until
			// the test below has passed.
			dev = MKDEV((unsigned)mdp_major, (unsigned)rdev0->preferred_minor << 6);
			if (rdev0->preferred_minor < 0 || (rdev0->preferred_minor >> 14)) {
				printk(KERN_INFO "md: unit number in %s is bad: %d\n", rdev_name(rdev0, b),
				       rdev0->preferred_minor);
				list_splice_init(&candidates, &pending_raid_disks);
				break;
			}
		} else {
			dev = MKDEV(MD_MAJOR, (unsigned)rdev0->preferred_minor);
			if (rdev0->preferred_minor < 0 || (rdev0->preferred_minor >> MINORBITS)) {
				printk(KERN_INFO "md: unit number in %s is bad: %d\n", rdev_name(rdev0, b),
				       rdev0->preferred_minor);
				list_splice_init(&candidates, &pending_raid_disks);
				break;
			}
		}
		// The probe sets up the array and its disk. mddev_find then takes the reference that the
		// mddev_put at the end of the round gives back.
		md_probe(dev, nullptr, nullptr);
		mddev_t *mddev = mddev_find(dev);
		if (!mddev || !mddev->disk) {
			printk(KERN_ERR "md: cannot allocate memory for md drive.\n");
			if (mddev)
				mddev_put(mddev);
			list_splice_init(&candidates, &pending_raid_disks);
			break;
		}
		if (mddev_lock(mddev))
			printk(KERN_WARNING "md: %s locked, cannot run\n", md_name(mddev));
		else if (mddev->raid_disks || mddev->metadata_major || !list_empty(&mddev->members)) {
			printk(KERN_WARNING "md: %s already running, cannot run %s\n", md_name(mddev), rdev_name(rdev0, b));
			mddev_unlock(mddev);
		} else {
			printk(KERN_INFO "md: created %s\n", md_name(mddev));
			mddev->persistent = 1;
			list_for_each_entry_safe(rdev, tmp, &candidates, same_set) {
				// Unlinking comes first because binding reuses the same link. A member that can't
				// be bound is exported at once, and being off the list it isn't exported again
				// below.
				list_del_init(&rdev->same_set);
				if (bind_rdev_to_array(rdev, mddev))
					export_rdev(rdev);
			}
			printk(KERN_INFO "md: running: ");
			list_for_each_entry(rdev, &mddev->members, same_set) printk("<%s>", rdev_name(rdev, b));
			printk("\n");
			int err = do_md_run(mddev);
			if (err) {
				printk(KERN_WARNING "md: do_md_run() returned %d\n", err);
				// A failed start is torn down under the same lock, so no half-assembled array
				// stays behind.
				do_md_stop(mddev, 0);
			}
			mddev_unlock(mddev);
		}
		// After an assembly the list is empty. It still holds the whole group if the array could
		// not be locked or was taken, and those members are released here.
		list_for_each_entry_safe(rdev, tmp, &candidates, same_set) export_rdev(rdev);
		mddev_put(mddev);
	}
	printk(KERN_INFO "md: ... autorun DONE.\n");
}

void autostart_arrays(int part)
{
	int scanned = 0, added = 0;
	printk(KERN_INFO "md: Autodetecting RAID arrays.\n");
	for (;;) {
		struct detected_devices_node *node;
		{
			// The lock covers just the unlinking. Importing reads from the device and may sleep,
			// so it happens after the lock is dropped.
			SpinGuard g(&detected_lock);
			if (list_empty(&all_detected_devices))
				break;
			node = list_entry(all_detected_devices.next, struct detected_devices_node, list);
			list_del(&node->list);
		}
		scanned++;
		mdk_rdev_t *rdev = md_import_device(node->dev, 0, 90);
		kfree(node);
		// A device without a usable 0.90 superblock is passed over; it counts as scanned but not
		// as added.
		if (IS_ERR(rdev))
			continue;
		if (test_bit(Faulty, &rdev->state_flags)) {
			MD_BUG();
			continue;
		}
		list_add(&rdev->same_set, &pending_raid_disks);
		added++;
	}
	printk(KERN_INFO "md: Scanned %d and added %d devices.\n", scanned, added);
	autorun_devices(part);
}

// ---- /proc/mdstat ----

static void status_resync(struct seq_file *seq, mddev_t *mddev)
{
	// resync_position also covers requests issued but not completed. These are subtracted here and
	// from the speed below, so that only finished work counts.
	const sector_t in_flight = (sector_t)atomic_read(&mddev->recovery_active);
	// The two totals come in different units: resync_max_sectors is halved to KB, component_size
	// is in KB already.
	const sector_t max_blocks = test_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags) ? mddev->resync_max_sectors >> 1
										      : mddev->component_size;
	if (!max_blocks) {
		MD_BUG();
		return;
	}
	// A finished recovery leaves the position at MaxSector until its
	// thread ends: taken as is, the bar would run to millions of '='.
	const sector_t resync = min_t(sector_t, (mddev->resync_position - in_flight) / 2, max_blocks);
	// The result stays below 1000, so the bar has at most 19 '=' and at least one dot. For 250000
	// of 1000000 KB both are shifted by 10, 244 * 1000 / 977 gives 249, and the line shows 4 '=',
	// 16 dots and 24.9%.
	const unsigned per_milli = md_per_milli(resync, max_blocks);
	const int x = (int)(per_milli / 50), y = 20 - x;
	seq_printf(seq, "[");
	for (int i = 0; i < x; i++)
		seq_printf(seq, "=");
	seq_printf(seq, ">");
	for (int i = 0; i < y; i++)
		seq_printf(seq, ".");
	seq_printf(seq, "] ");
	const char *kind = test_bit(MD_RECOVERY_RESHAPE, &mddev->recovery_flags) ? "reshape"
			   : test_bit(MD_RECOVERY_CHECK, &mddev->recovery_flags) ? "check"
			   : test_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags)  ? "resync"
										 : "recovery";
	seq_printf(seq, " %s =%3u.%u%% (%llu/%llu)", kind, per_milli / 10, per_milli % 10, (unsigned long long)resync,
		   (unsigned long long)max_blocks);
	unsigned long dt = (jiffies - mddev->resync_mark) / HZ;
	// In the first second after a mark dt would be 0, and the speed below divides by it.
	if (!dt)
		dt = 1;
	sector_t db = (mddev->current_mark_count - in_flight) - mddev->resync_mark_count;
	// With 1000000 KB to go and 200000 sectors done in 10 seconds, 1000000 / 1001 is 999, and 10 *
	// 999 / 100 gives 99 seconds. That prints as finish=1.6min, the digit being tenths of a
	// minute, with speed=10000K/sec.
	const unsigned long rt = md_finish_seconds(max_blocks, resync, dt, db);
	seq_printf(seq, " finish=%lu.%lumin", rt / 60, (rt % 60) / 6);
	seq_printf(seq, " speed=%ldK/sec", (long)(db / 2 / dt));
}

// One per open of mdstat: the event count its reader has already seen.
struct mdstat_state {
	int event;
};

static int md_seq_show(struct seq_file *seq, void *)
{
	char b[BDEVNAME_SIZE];
	struct mdstat_state *st = (struct mdstat_state *)seq->private_;
	{
		SpinGuard g(&pers_lock);
		seq_printf(seq, "Personalities : ");
		struct mdk_personality *p;
		list_for_each_entry(p, &pers_list, list) seq_printf(seq, "[%s] ", p->name);
		seq_printf(seq, "\n");
	}
	// Taken before the arrays are walked. An event during the walk then leaves the counts
	// different and poll reports it; taken afterwards, it could be missed.
	st->event = atomic_read(&md_event_count);
	for (mddev_t *mddev = mddev_next(nullptr); mddev; mddev = mddev_next(mddev)) {
		if (mddev_lock(mddev)) {
			// Leaving the walk early means mddev_next won't drop this reference, so it is dropped
			// here.
			mddev_put(mddev);
			return -EINTR;
		}
		// Arrays that exist but have no description, members or personality are passed over.
		if (mddev->personality || mddev->raid_disks || !list_empty(&mddev->members)) {
			seq_printf(seq, "%s : %sactive", md_name(mddev), mddev->personality ? "" : "in");
			if (mddev->personality) {
				if (mddev->readonly_mode == 1)
					seq_printf(seq, " (read-only)");
				if (mddev->readonly_mode == 2)
					seq_printf(seq, "(auto-read-only)");
				seq_printf(seq, " %s", mddev->personality->name);
			}
			sector_t size = 0;
			mdk_rdev_t *rdev, *tmp;
			rdev_for_each(rdev, tmp, mddev) {
				seq_printf(seq, " %s[%d]", rdev_name(rdev, b), rdev->desc_nr);
				if (test_bit(WriteMostly, &rdev->state_flags))
					seq_printf(seq, "(W)");
				if (test_bit(Faulty, &rdev->state_flags))
					seq_printf(seq, "(F)");
				else {
					if (rdev->raid_disk < 0)
						seq_printf(seq, "(S)");
					// The sum leaves out faulty members and is printed only for an array that
					// isn't running; a running one shows array_size.
					size += rdev->size;
				}
			}
			if (!list_empty(&mddev->members))
				seq_printf(seq, "\n      %llu blocks",
					   (unsigned long long)(mddev->personality ? mddev->array_size : size));
			if (mddev->persistent) {
				// Version 0.90 is taken as the usual case and not printed.
				if (mddev->metadata_major != 0 || mddev->metadata_minor != 90)
					seq_printf(seq, " super %d.%d", mddev->metadata_major, mddev->metadata_minor);
			} else
				seq_printf(seq, " super non-persistent");
			if (mddev->personality) {
				if (mddev->personality->status)
					mddev->personality->status(seq, mddev);
				seq_printf(seq, "\n      ");
				if (mddev->personality->sync_request) {
					// Positions 1 and 2 are markers for a resync waiting its turn, not progress,
					// so a percentage is shown only above 2. With no resync active, a resync_start
					// below MaxSector means one is still owed.
					if (mddev->resync_position > 2) {
						status_resync(seq, mddev);
						seq_printf(seq, "\n      ");
					} else if (mddev->resync_position == 1 || mddev->resync_position == 2)
						seq_printf(seq, "\tresync=DELAYED\n      ");
					else if (mddev->resync_start < MaxSector)
						seq_printf(seq, "\tresync=PENDING\n      ");
				}
			} else
				seq_printf(seq, "\n       ");
			if (struct bitmap *bm = mddev->bitmap) {
				unsigned long pages, missing;
				{
					// Both counters are read under the bitmap's lock, so that their difference
					// fits one moment.
					SpinIrqSaveGuard g(&bm->lock);
					pages = bm->page_count;
					missing = bm->missing_count;
				}
				const unsigned long kb = bm->chunksize >> 10;
				// Pages are taken as 4 KB: with 10 pages and 7 missing it prints 3/10 pages
				// [12KB]. A chunk of 65536 bytes shows as 64KB, while one of 512 gives kb 0 and is
				// printed as 512B.
				seq_printf(seq, "bitmap: %lu/%lu pages [%luKB], %lu%s chunk", pages - missing, pages,
					   (pages - missing) << 2, kb ? kb : bm->chunksize, kb ? "KB" : "B");
				if (struct file *file = mddev->bitmap_file) {
					seq_printf(seq, ", file: ");
					// The characters listed are escaped, so an odd file name can't break up the
					// line.
					seq_path(seq, file->f_vfsmnt, file->f_dentry, " \t\n");
				}
				seq_printf(seq, "\n");
			}
			seq_printf(seq, "\n");
		}
		// The lock is released while the walk still holds its reference, which the next mddev_next
		// drops.
		mddev_unlock(mddev);
	}
	seq_printf(seq, "unused devices: ");
	int shown = 0;
	mdk_rdev_t *rdev;
	list_for_each_entry(rdev, &pending_raid_disks, same_set) {
		seq_printf(seq, "%s ", rdev_name(rdev, b));
		shown++;
	}
	if (!shown)
		seq_printf(seq, "<none>");
	seq_printf(seq, "\n");
	return 0;
}

static int md_seq_open(struct inode *, struct file *file)
{
	struct mdstat_state *st = (struct mdstat_state *)kzalloc(sizeof(*st), GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	// Starting from the current count means a poll before the first read signals only events that
	// came after the open.
	st->event = atomic_read(&md_event_count);
	int err = single_open(file, md_seq_show, st);
	// After a failed open there is no release call to free the state, so it is freed here.
	if (err)
		kfree(st);
	return err;
}

static int md_seq_release(struct inode *inode, struct file *file)
{
	// The state is reached through the seq_file, which single_release frees, so it must go first.
	kfree(((struct seq_file *)file->private_data)->private_);
	return single_release(inode, file);
}

// The file is always readable; POLLERR and POLLPRI are added once an event has come since the last
// read. The caller is put on the wait queue before the counts are compared, so an event in between
// still wakes it.
static unsigned int mdstat_poll(struct file *filp, poll_table *wait)
{
	struct mdstat_state *st = (struct mdstat_state *)((struct seq_file *)filp->private_data)->private_;
	poll_wait(filp, &md_event_waiters, wait);
	unsigned int mask = POLLIN | POLLRDNORM;
	if (st->event != atomic_read(&md_event_count))
		mask |= POLLERR | POLLPRI;
	return mask;
}

static const struct file_operations md_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mdstat_poll,
	.open = md_seq_open,
	.release = md_seq_release,
};

// ---- dev.raid ----

enum { DEV_RAID = 4, DEV_RAID_SPEED_LIMIT_MIN = 1, DEV_RAID_SPEED_LIMIT_MAX = 2 };
// The three tables nest to form dev/raid/speed_limit_min and speed_limit_max, and the empty entry
// ends each one. Reads and writes go straight to the two integers.
static struct ctl_table raid_table[] = {
	{DEV_RAID_SPEED_LIMIT_MIN, "speed_limit_min", &sysctl_speed_limit_min, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec},
	{DEV_RAID_SPEED_LIMIT_MAX, "speed_limit_max", &sysctl_speed_limit_max, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec},
	{},
};
static struct ctl_table raid_dir_table[] = {
	{DEV_RAID, "raid", nullptr, 0, 0555, raid_table},
	{},
};
static struct ctl_table raid_root_table[] = {
	{CTL_DEV, "dev", nullptr, 0, 0555, raid_dir_table},
	{},
};
static struct ctl_table_header *raid_table_header;

void md_ctl_init(void)
{
	raid_table_header = register_sysctl_table(raid_root_table);
	struct proc_dir_entry *p = create_proc_entry("mdstat", 0444, nullptr);
	// If the entry can't be created, only mdstat is missing; the speed limits stay registered.
	if (p)
		p->proc_fops = &md_seq_fops;
}

// Takes down what md_ctl_init set up, in reverse order, and clears the table handle so no stale
// pointer remains.
void md_ctl_exit(void)
{
	remove_proc_entry("mdstat", nullptr);
	unregister_sysctl_table(raid_table_header);
	raid_table_header = nullptr;
}
