// Mounting iso9660 volumes and reading their inodes: options, the session
// to mount, the volume descriptors and the root chosen among them, inodes
// read from their directory records, block mapping over files recorded in
// several extents, statfs and the file-system type's registration.
#include "isofs.h"
#include <kavix/blkdev.h>
#include <kavix/dcache.h>
#include <kavix/libfs.h>
#include <kavix/init.h>
#include <kavix/module.h>
#include <kavix/parser.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/nls.h>
#include <kavix/err.h>
#include <kavix/aio.h>
#include <kavix/mm.h>

namespace {

// Registers the file system, builds a superblock from the volume descriptors and turns directory
// records into inodes. A mount runs from isofs_get_sb to isofs_fill_super, which stores its
// choices in the isofs_mount at s_fs_info before it reads the root, because the inode code
// consults them. An inode is identified by the block and offset of its record: isofs_iget_common
// finds it in the inode cache or has isofs_read_inode_relocated fill it. That step leaves the
// first extent, the section size and the place of the next section in isofs_inode, and
// isofs_get_blocks follows these to map file blocks to device blocks for page reads, bmap and
// isofs_bread.
struct kmem_cache *isofs_inode_cachep;

// Block-device ioctls of CD-ROM drivers used to find a session.
constexpr unsigned CDROMREADTOCENTRY = 0x5306, CDROMMULTISESSION = 0x5310;
// The track flag is compared with the control nibble after it has been shifted down by 4.
constexpr u8 CDROM_LBA = 0x01, CDROM_DATA_TRACK = 0x04;
union cdrom_addr {
	struct {
		u8 minute, second, frame;
	} msf;
	int lba;
};
// Passed to the driver by address, so the order and types of the fields are part of the ioctl's
// interface.
struct cdrom_tocentry {
	u8 cdte_track;
	u8 cdte_adr_ctrl; // adr in the low nibble, control in the high one
	u8 cdte_format;
	union cdrom_addr cdte_addr;
	u8 cdte_datamode;
};
// The caller fills in addr_format; the driver answers with addr and xa_flag, and addr counts only
// when xa_flag is set.
struct cdrom_multisession {
	union cdrom_addr addr;
	u8 xa_flag;
	u8 addr_format;
};

struct iso9660_options {
	char map = 'n', rock = 'y', joliet = 'y', cruft = 'n', hide = 'n', showassoc = 'n', nocompress = 0;
	// 'u' means not given: isofs_fill_super settles it at the end of the mount, as 'r' with Joliet
	// names and 's' without.
	char check = 'u';
	unsigned blocksize = 1024;
	unsigned mode = 0555;
	gid_t gid = 0;
	uid_t uid = 0;
	// An allocated copy that isofs_fill_super frees on success and on failure alike.
	char *iocharset = nullptr;
	unsigned char utf8 = 0;
	int session = -1;   // the session number + 1 when given
	// -1 means not given; any other value is used as the start sector and no session is looked up.
	int sbsector = -1;
};

enum {
	Opt_block, Opt_check_r, Opt_check_s, Opt_cruft, Opt_gid, Opt_ignore, Opt_iocharset, Opt_map_a, Opt_map_n,
	Opt_map_o, Opt_mode, Opt_nojoliet, Opt_norock, Opt_sb, Opt_session, Opt_uid, Opt_unhide, Opt_utf8, Opt_err,
	Opt_nocompress, Opt_hide, Opt_showassoc,
};

// The null pattern ends the table, and its Opt_err is what an unknown word yields; parse_options
// then refuses the mount.
const match_table_t tokens = {
	{Opt_norock, "norock"},
	{Opt_nojoliet, "nojoliet"},
	{Opt_unhide, "unhide"},
	{Opt_hide, "hide"},
	{Opt_showassoc, "showassoc"},
	{Opt_cruft, "cruft"},
	{Opt_utf8, "utf8"},
	{Opt_iocharset, "iocharset=%s"},
	{Opt_map_a, "map=acorn"},
	{Opt_map_a, "map=a"},
	{Opt_map_n, "map=normal"},
	{Opt_map_n, "map=n"},
	{Opt_map_o, "map=off"},
	{Opt_map_o, "map=o"},
	{Opt_session, "session=%u"},
	{Opt_sb, "sbsector=%u"},
	{Opt_check_r, "check=relaxed"},
	{Opt_check_r, "check=r"},
	{Opt_check_s, "check=strict"},
	{Opt_check_s, "check=s"},
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%u"},
	{Opt_block, "block=%u"},
	{Opt_ignore, "conv=binary"},
	{Opt_ignore, "conv=b"},
	{Opt_ignore, "conv=text"},
	{Opt_ignore, "conv=t"},
	{Opt_ignore, "conv=mtext"},
	{Opt_ignore, "conv=m"},
	{Opt_ignore, "conv=auto"},
	{Opt_ignore, "conv=a"},
	{Opt_nocompress, "nocompress"},
	{Opt_err, nullptr},
};

// Returns false at the first unknown word or bad value. Options read before it stay in popt,
// including an allocated iocharset, so the caller has to free that in either case.
bool parse_options(char *options, iso9660_options *popt)
{
	if (!options)
		return true;
	char *p;
	while ((p = strsep(&options, ",")) != nullptr) {
		// Empty pieces, as between the commas of "norock,,cruft", are passed over.
		if (!*p)
			continue;
		substring_t args[MAX_OPT_ARGS];
		int n;
		const int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_norock: popt->rock = 'n'; break;
		case Opt_nojoliet: popt->joliet = 'n'; break;
		case Opt_hide: popt->hide = 'y'; break;
		case Opt_unhide:
		case Opt_showassoc: popt->showassoc = 'y'; break;
		case Opt_cruft: popt->cruft = 'y'; break;
		case Opt_utf8: popt->utf8 = 1; break;
		case Opt_iocharset:
			// A repeated iocharset= replaces the former copy. If the new copy fails the pointer is
			// null, so the caller does not free the old one twice.
			kfree(popt->iocharset);
			if (!(popt->iocharset = match_strdup(&args[0])))
				return false;
			break;
		case Opt_map_a: popt->map = 'a'; break;
		case Opt_map_o: popt->map = 'o'; break;
		case Opt_map_n: popt->map = 'n'; break;
		case Opt_session:
			if (match_int(&args[0], &n) || n < 0 || n > 99)
				return false;
			// Stored one higher and lowered again by the caller: session=0 becomes 1 here and
			// reaches isofs_get_last_session as 0, while the default -1 arrives there as -2.
			popt->session = n + 1;
			break;
		case Opt_sb:
			if (match_int(&args[0], &n))
				return false;
			popt->sbsector = n;
			break;
		case Opt_check_r: popt->check = 'r'; break;
		case Opt_check_s: popt->check = 's'; break;
		case Opt_ignore: break;
		case Opt_uid:
			if (match_int(&args[0], &n))
				return false;
			popt->uid = (uid_t)n;
			break;
		case Opt_gid:
			if (match_int(&args[0], &n))
				return false;
			popt->gid = (gid_t)n;
			break;
		case Opt_mode:
			if (match_int(&args[0], &n))
				return false;
			popt->mode = (unsigned)n;
			break;
		case Opt_block:
			if (match_int(&args[0], &n) || (n != 512 && n != 1024 && n != 2048))
				return false;
			popt->blocksize = (unsigned)n;
			break;
		case Opt_nocompress: popt->nocompress = 1; break;
		default: return false;
		}
	}
	return true;
}

// The first sector of the session to mount; 0 when the device answers no
// CD-ROM ioctls.
unsigned isofs_get_last_session(struct super_block *sb, int session)
{
	struct block_device *bdev = sb->s_bdev;
	unsigned vol_desc_start = 0;
	// Without a session option the argument is -2, which skips the track lookup and goes straight
	// to the multisession query.
	if (session >= 0 && session <= 99) {
		cdrom_tocentry te = {};
		te.cdte_track = (u8)session;
		te.cdte_format = CDROM_LBA;
		const int i = ioctl_by_bdev(bdev, CDROMREADTOCENTRY, (unsigned long)&te);
		if (!i) {
			printk(KERN_DEBUG "ISOFS: Session %d start %d type %d\n", session, te.cdte_addr.lba,
			       te.cdte_adr_ctrl >> 4 & CDROM_DATA_TRACK);
			// A track that holds no data is not accepted; the code reports it and falls back to
			// the query below.
			if ((te.cdte_adr_ctrl >> 4) & CDROM_DATA_TRACK)
				return (unsigned)te.cdte_addr.lba;
		}
		printk(KERN_ERR "ISOFS: Invalid session number or type of track\n");
	}
	cdrom_multisession ms = {};
	ms.addr_format = CDROM_LBA;
	const int i = ioctl_by_bdev(bdev, CDROMMULTISESSION, (unsigned long)&ms);
	if (session > 0)
		printk(KERN_ERR "ISOFS: Invalid session number\n");
	// Without xa_flag, or when the ioctl fails, the start stays 0 and the volume is read from the
	// beginning of the device.
	if (!i && ms.xa_flag)
		vol_desc_start = (unsigned)ms.addr.lba;
	return vol_desc_start;
}

// The VFS sees only the embedded vfs_inode; ISOFS_I gets back to the surrounding record, which is
// also what isofs_destroy_inode has to free.
struct inode *isofs_alloc_inode(struct super_block *)
{
	auto *ei = (isofs_inode *)kmem_cache_alloc(isofs_inode_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

void isofs_destroy_inode(struct inode *inode) { kmem_cache_free(isofs_inode_cachep, ISOFS_I(inode)); }

void isofs_put_super(struct super_block *sb)
{
	isofs_mount *sbi = ISOFS_SB(sb);
	// A table is loaded only for Joliet names without utf8, so it may be null here.
	if (sbi->iocharset_table)
		unload_nls(sbi->iocharset_table);
	kfree(sbi);
	sb->s_fs_info = nullptr;
}

// Remounting ignores the option string and forces the read-only flag, so a request for writing
// succeeds but stays read-only.
int isofs_remount(struct super_block *, int *flags, char *)
{
	*flags |= MS_RDONLY;
	return 0;
}

// Sums the data lengths of a file recorded in several extents, from its
// own record to the first without the more-extents flag, and notes where
// its second record lies.
int isofs_read_level3_size(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	const unsigned long bufsize = sb->s_blocksize;
	isofs_inode *ei = ISOFS_I(inode);
	unsigned long block = ei->record_block, offset = ei->record_offset;
	unsigned char *tmpde = nullptr;
	struct buffer_head *bh = nullptr;
	int i = 0, result = 0;
	inode->i_size = 0;
	ei->next_section_block = ei->next_section_offset = 0;
	for (;;) {
		// The buffer is kept while records come from the same block; a null bh means that block
		// has to be read next.
		if (!bh && !(bh = sb_bread(sb, block))) {
			printk(KERN_INFO "ISOFS: unable to read i-node block %lu\n", block);
			result = -EIO;
			break;
		}
		const unsigned char *de = (const unsigned char *)bh->b_data + offset;
		const unsigned de_len = de[iso_dr::length];
		// A zero length marks the unused rest of a block, as records go on at the start of the
		// next one.
		if (!de_len) {
			brelse(bh);
			bh = nullptr;
			++block;
			offset = 0;
			continue;
		}
		// Kept because block and offset move on before the record is known to be the second one.
		const unsigned long block_saved = block, offset_saved = offset;
		offset += de_len;
		if (offset > bufsize) {
			// 256 bytes hold any record, since its length is a single byte. The buffer is made
			// once and reused for later split records.
			if (!tmpde && !(tmpde = (unsigned char *)kmalloc(256, GFP_KERNEL))) {
				result = -ENOMEM;
				break;
			}
			// With 2048-byte blocks, a 50-byte record at 2030 has 18 bytes here and 32 in the next
			// block. Below, offset becomes 2080 - 2048 = 32, which is both the count still to copy
			// and the place of the following record.
			const unsigned slop = (unsigned)(bufsize - offset_saved);
			memcpy(tmpde, de, slop);
			brelse(bh);
			if (!(bh = sb_bread(sb, ++block))) {
				printk(KERN_INFO "ISOFS: unable to read i-node block %lu\n", block);
				result = -EIO;
				break;
			}
			offset -= bufsize;
			memcpy(tmpde + slop, bh->b_data, offset);
			de = tmpde;
		}
		if (de_len <= iso_dr::name) {
			result = -EIO; // too short to be a record
			break;
		}
		inode->i_size += isonum_733(de + iso_dr::size);
		// i counts the records already passed, so 1 is the second record, the one isofs_get_blocks
		// moves to after the first section.
		if (i == 1) {
			ei->next_section_block = block_saved;
			ei->next_section_offset = offset_saved;
		}
		const bool more = iso_flags(ISOFS_SB(sb), de) & ISO_FLAG_MULTI;
		// A record that ends exactly with its block leaves nothing to read there; without this
		// step the next length byte would be taken from past the buffer.
		if (offset == bufsize) {
			brelse(bh);
			bh = nullptr;
			block++;
			offset = 0;
		}
		if (!more)
			break;
		// Bounds the walk when the flag never clears. The result stays 0, so the size summed so
		// far is kept.
		if (++i > 100) {
			printk("%s: More than 100 file sections ?!?, aborting...\n", "isofs_read_level3_size");
			printk("isofs_read_level3_size: inode=%lu\n", inode->i_ino);
			break;
		}
	}
	brelse(bh);
	kfree(tmpde);
	return result;
}

int isofs_readpage(struct file *, struct page *page) { return block_read_full_page(page, isofs_get_block); }

sector_t isofs_bmap_aops(struct address_space *mapping, sector_t block)
{
	return generic_block_bmap(mapping, block, isofs_get_block);
}

const struct address_space_operations isofs_aops = {
	.readpage = isofs_readpage,
	.sync_page = block_sync_page,
	.bmap = isofs_bmap_aops,
};

const struct file_operations isofs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.aio_read = generic_file_aio_read,
	.mmap = generic_file_mmap,
};

// Expects record_block and record_offset to be set, which isofs_iget5_set does for a new inode. It
// returns nothing: a failure is marked with make_bad_inode, which isofs_iget_common checks.
void isofs_read_inode_relocated(struct inode *inode, int relocated)
{
	struct super_block *sb = inode->i_sb;
	isofs_mount *sbi = ISOFS_SB(sb);
	isofs_inode *ei = ISOFS_I(inode);
	const unsigned long bufsize = sb->s_blocksize;
	const unsigned long block = ei->record_block, offset = ei->record_offset;
	unsigned char *tmpde = nullptr;
	struct buffer_head *bh = sb_bread(sb, block);
	if (!bh)
		goto out_badread;
	{
		// The inner block ends the scope of these locals before the labels, since C++ does not let
		// a goto jump forward past an initialization into its scope.
		const unsigned char *de = (const unsigned char *)bh->b_data + offset;
		const unsigned de_len = de[iso_dr::length];
		if (offset + de_len > bufsize) {
			if (!(tmpde = (unsigned char *)kmalloc(de_len, GFP_KERNEL))) {
				printk(KERN_INFO "%s: out of memory\n", __func__);
				goto fail;
			}
			const unsigned frag1 = (unsigned)(bufsize - offset);
			memcpy(tmpde, de, frag1);
			brelse(bh);
			// On failure bh is null and the first block has already been released, so the cleanup
			// below does not release it a second time.
			if (!(bh = sb_bread(sb, block + 1)))
				goto out_badread;
			memcpy(tmpde + frag1, bh->b_data, de_len - frag1);
			de = tmpde;
		}
		// A record too short for its own name cannot describe a file.
		if (de_len <= iso_dr::name || de[iso_dr::name_len] > de_len - iso_dr::name)
			goto out_badread;
		const u8 flags = iso_flags(sbi, de);
		// The number is the record's position in units of 32 bytes: with 2048-byte blocks, block
		// 20 and offset 64 give 20 * 64 + 2 = 1282. Accepted records are at least 34 bytes long,
		// so two of them in one block never begin in the same unit.
		inode->i_ino = isofs_get_ino(block, offset, sb->s_blocksize_bits);
		inode->i_uid = sbi->uid;
		inode->i_gid = sbi->gid;
		inode->i_blocks = 0;
		ei->file_format = 0;
		if (flags & ISO_FLAG_DIR) {
			inode->i_mode = S_IFDIR | 0555;
			// Link counts of directories are not recorded; 1 tells tree
			// walkers not to count on them.
			inode->i_nlink = 1;
		} else {
			inode->i_mode = S_IFREG | sbi->file_mode;
			inode->i_nlink = 1;
		}
		// The length of this extent alone, while i_size covers the whole file; isofs_get_blocks
		// needs both.
		ei->section_size = isonum_733(de + iso_dr::size);
		if (flags & ISO_FLAG_MULTI) {
			// Starts again from this same record, so its own length is part of the sum.
			if (isofs_read_level3_size(inode) < 0)
				goto fail;
		} else {
			ei->next_section_block = ei->next_section_offset = 0;
			inode->i_size = isonum_733(de + iso_dr::size);
		}
		// Keeps the low 24 bits of the length and drops what is recorded in the top byte:
		// 0x01000800 becomes 0x800.
		if (sbi->cruft == 'y')
			inode->i_size &= 0x00ffffff;
		if (de[iso_dr::interleave]) {
			printk(KERN_DEBUG "ISOFS: Interleaved files not (yet) supported.\n");
			// With size 0 the file reads as empty instead of returning data from the gaps between
			// its units.
			inode->i_size = 0;
		}
		if (de[iso_dr::file_unit_size])
			printk(KERN_DEBUG "ISOFS: File unit size != 0 for ISO file (%ld).\n", inode->i_ino);
		const int t = iso_date(de + iso_dr::date, sbi->high_sierra);
		inode->i_mtime = inode->i_atime = inode->i_ctime = {t, 0};
		// Extended attribute blocks come before the data: extent 100 with a length of 1 puts the
		// first data block at 101.
		ei->first_extent = isonum_733(de + iso_dr::extent) + isonum_711(de + iso_dr::ext_attr_length);
		// Counts 512-byte units, rounded up: 1000 bytes give 1511 >> 9 = 2.
		inode->i_blocks = (inode->i_size + 511) >> 9;
		if (!sbi->high_sierra) {
			parse_rock_ridge_inode(de, inode, relocated);
			// The mount's owner is applied again over what Rock Ridge may have set. A value of 0
			// equals the default, so uid=0 or gid=0 leaves the recorded owner in place.
			if (sbi->uid)
				inode->i_uid = sbi->uid;
			if (sbi->gid)
				inode->i_gid = sbi->gid;
		}
		// The mode is tested after parse_rock_ridge_inode, which may have turned the plain file
		// into a link or a device; choosing the operations earlier would use the wrong type.
		if (S_ISREG(inode->i_mode)) {
			inode->i_fop = &isofs_file_operations;
			// Format 2 marks zisofs data, whose pages have to be decompressed instead of being
			// mapped straight from the disc.
			inode->i_data.a_ops = ei->file_format == 2 ? &zisofs_aops : &isofs_aops;
		} else if (S_ISDIR(inode->i_mode)) {
			inode->i_op = &isofs_dir_inode_operations;
			inode->i_fop = &isofs_dir_operations;
		} else if (S_ISLNK(inode->i_mode)) {
			inode->i_op = &page_symlink_inode_operations;
			inode->i_data.a_ops = &isofs_symlink_aops;
		} else {
			init_special_inode(inode, inode->i_mode, inode->i_rdev);
		}
	}
	brelse(bh);
	kfree(tmpde);
	return;
out_badread:
	printk(KERN_WARNING "ISOFS: unable to read i-node block\n");
fail:
	brelse(bh);
	kfree(tmpde);
	make_bad_inode(inode);
}

void isofs_read_inode(struct inode *inode) { isofs_read_inode_relocated(inode, 0); }

struct isofs_iget5_key {
	unsigned long block, offset;
};

// Different records can share a hash value, so the cache lookup compares the full pair.
int isofs_iget5_test(struct inode *inode, void *data)
{
	const auto *k = (const isofs_iget5_key *)data;
	const isofs_inode *ei = ISOFS_I(inode);
	return ei->record_block == k->block && ei->record_offset == k->offset;
}

// Gives a new inode its identity before it is read; isofs_read_inode_relocated finds the record
// through these two fields.
int isofs_iget5_set(struct inode *inode, void *data)
{
	const auto *k = (const isofs_iget5_key *)data;
	isofs_inode *ei = ISOFS_I(inode);
	ei->record_block = k->block;
	ei->record_offset = k->offset;
	ei->file_format = 0;
	return 0;
}

struct inode *isofs_iget_common(struct super_block *sb, unsigned long block, unsigned long offset, int relocated)
{
	if (offset >= 1ul << sb->s_blocksize_bits)
		return nullptr;
	isofs_iget5_key key = {block, offset};
	// A hash only: block 20 and offset 68 with 2048-byte blocks give 40960 + 68 = 41028. Lost high
	// bits do no harm, as isofs_iget5_test decides.
	const unsigned long hashval = (block << sb->s_blocksize_bits) | offset;
	struct inode *inode = iget5_locked(sb, hashval, isofs_iget5_test, isofs_iget5_set, &key);
	if (!inode)
		return nullptr;
	// Whoever created the inode reads it, and others asking for it wait until it is unlocked. The
	// relocated argument therefore matters only on this first read; a cached inode comes back as
	// it was.
	if (inode->i_state & I_NEW) {
		isofs_read_inode_relocated(inode, relocated);
		unlock_new_inode(inode);
	}
	// Callers get a usable inode or null, never a bad one, and the reference is dropped for them.
	if (is_bad_inode(inode)) {
		iput(inode);
		return nullptr;
	}
	return inode;
}

const struct super_operations isofs_sops = {
	.alloc_inode = isofs_alloc_inode,
	.destroy_inode = isofs_destroy_inode,
	.read_inode = isofs_read_inode,
	.put_super = isofs_put_super,
	.statfs = isofs_statfs,
	.remount_fs = isofs_remount,
};

} // namespace

KAPI struct inode *isofs_iget(struct super_block *sb, unsigned long block, unsigned long offset)
{
	return isofs_iget_common(sb, block, offset, 0);
}

KAPI struct inode *isofs_iget_relocated(struct super_block *sb, unsigned long block, unsigned long offset)
{
	return isofs_iget_common(sb, block, offset, 1);
}

// Returns how many blocks were mapped, which may be fewer than asked for, or 0. Section data comes
// from the inode cache, so a file in several extents has an inode for each further record that is
// visited.
KAPI int isofs_get_blocks(struct inode *inode, sector_t iblock, struct buffer_head **bh, unsigned long nblocks)
{
	struct super_block *sb = inode->i_sb;
	isofs_inode *ei = ISOFS_I(inode);
	const unsigned bits = sb->s_blocksize_bits;
	unsigned long b_off = (unsigned long)iblock;
	// Rejects block numbers that do not fit a signed long, since the value is narrowed from
	// sector_t.
	if ((long)b_off < 0 || iblock != b_off) {
		printk(KERN_DEBUG "%s: block number too large\n", __func__);
		return 0;
	}
	unsigned long firstext = ei->first_extent, sect_size = ei->section_size;
	unsigned long nextblk = ei->next_section_block, nextoff = ei->next_section_offset;
	u64 offset = 0; // file bytes in the sections before the current one
	int section = 0, rv = 0;
	while (nblocks) {
		// Reads may run a page past the end, the generic reader's last
		// page; further is a caller's fault.
		if ((u64)b_off > ((u64)inode->i_size + PAGE_SIZE - 1) >> bits) {
			printk(KERN_DEBUG "%s: block >= EOF (%ld, %ld)\n", __func__, (long)b_off, (long)inode->i_size);
			break;
		}
		// Moves on until the section holding b_off is reached. With 2048-byte blocks and a first
		// section of 4096 bytes, block 2 is not below 4096 >> 11 = 2, so the second section is
		// taken and offset becomes 4096.
		while (nextblk && (u64)b_off >= (offset + sect_size) >> bits) {
			offset += sect_size;
			struct inode *ninode = isofs_iget(sb, nextblk, nextoff);
			if (!ninode)
				return rv;
			isofs_inode *nei = ISOFS_I(ninode);
			firstext = nei->first_extent;
			sect_size = nei->section_size;
			nextblk = nei->next_section_block;
			nextoff = nei->next_section_offset;
			// The values needed were copied out above, so the reference can go before the next
			// step.
			iput(ninode);
			// Bounds the chain, which could otherwise lead in a circle; blocks mapped before that
			// still count.
			if (++section > 100) {
				printk(KERN_DEBUG "%s: More than 100 file sections ?!? aborting...\n", __func__);
				printk(KERN_DEBUG "%s: block=%ld firstext=%u sect_size=%u nextblk=%lu nextoff=%lu\n",
				       __func__, (long)b_off, (unsigned)firstext, (unsigned)sect_size, nextblk, nextoff);
				return rv;
			}
		}
		// In the example above, block 2 minus 4096 >> 11 is 0, the first block of the second
		// extent.
		const sector_t phys = firstext + b_off - (unsigned long)(offset >> bits);
		// A caller may pass buffers to be mapped, or null slots that are filled with the device's
		// own buffers and then belong to the caller.
		if (*bh) {
			map_bh(*bh, sb, phys);
		} else if (!(*bh = sb_getblk(sb, phys))) {
			break;
		}
		bh++;
		b_off++;
		nblocks--;
		rv++;
	}
	return rv;
}

KAPI int isofs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	// Nothing can be allocated on a read-only volume, so a request to create a block is refused.
	if (create) {
		printk(KERN_DEBUG "%s: Kernel tries to allocate a block\n", __func__);
		return -EROFS;
	}
	// The single buffer is treated as an array of one, and a count of 0 becomes an I/O error.
	return isofs_get_blocks(inode, iblock, &bh, 1) ? 0 : -EIO;
}

// Maps through a dummy buffer and returns the device block it was given. 0 stands for failure,
// which isofs_bread relies on.
KAPI sector_t isofs_bmap(struct inode *inode, sector_t block)
{
	struct buffer_head dummy = {};
	dummy.b_blocknr = (sector_t)-1;
	if (!isofs_get_block(inode, block, &dummy, 0))
		return dummy.b_blocknr;
	return 0;
}

KAPI struct buffer_head *isofs_bread(struct inode *inode, sector_t block)
{
	const sector_t blknr = isofs_bmap(inode, block);
	return blknr ? sb_bread(inode->i_sb, blknr) : nullptr;
}

KAPI int isofs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	const isofs_mount *sbi = ISOFS_SB(sb);
	buf->f_type = ISOFS_SUPER_MAGIC;
	buf->f_bsize = (long)sb->s_blocksize;
	// Converts zones to blocks. After a mount the block size equals the zone size, so the shift is
	// 0.
	buf->f_blocks = (u64)sbi->zone_count << (sbi->zone_shift - sb->s_blocksize_bits);
	buf->f_bfree = 0;
	buf->f_bavail = 0;
	buf->f_files = sbi->inode_count;
	buf->f_ffree = 0;
	buf->f_namelen = 255;
	return 0;
}

// Returns 0 or a negative error: -ENOMEM when the mount record cannot be allocated, -EINVAL for
// every later failure. Once that record exists, failures leave through the labels at the end,
// chosen by what is held at that point.
KAPI int isofs_fill_super(struct super_block *sb, void *data, int silent)
{
	iso9660_options opt;
	// Zeroed, so that iocharset_table is null on the error path when no table was loaded.
	isofs_mount *sbi = (isofs_mount *)kzalloc(sizeof(isofs_mount), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	sb->s_fs_info = sbi;
	// bh is the sector being scanned and pri_bh keeps the primary descriptor; pri, sec and root_de
	// point into these buffers and are valid only while they are held.
	struct buffer_head *bh = nullptr, *pri_bh = nullptr;
	const unsigned char *pri = nullptr, *sec = nullptr, *root_de;
	bool high_sierra = false;
	// orig_zonesize and the variables after it have no initializer, which lets the gotos below
	// pass over them.
	int joliet_level = 0, orig_zonesize;
	unsigned long first_data_zone;
	struct inode *inode;

	if (!parse_options((char *)data, &opt))
		goto out_freesbi;
	// The result may be larger than the size asked for when the device has bigger blocks, and 0
	// means that no size could be set.
	opt.blocksize = (unsigned)sb_min_blocksize(sb, (int)opt.blocksize);
	if (!opt.blocksize)
		goto out_freesbi;
	sbi->inode_count = 0;
	{
		const unsigned vol_desc_start =
			opt.sbsector != -1 ? (unsigned)opt.sbsector : isofs_get_last_session(sb, opt.session - 1);
		const unsigned bits = sb->s_blocksize_bits;
		// Descriptors begin 16 sectors into the session; the scan gives up after 84 sectors if no
		// terminator is found.
		for (unsigned iso_blknum = vol_desc_start + 16; iso_blknum < vol_desc_start + 100; iso_blknum++) {
			// A device block larger than a sector (a 4 KB RAM disk, say)
			// holds several sectors: the descriptor sits at an offset
			// inside it, so the scan can reach the zone-size check.
			sector_t block;
			unsigned offset = 0;
			if (bits <= ISOFS_BLOCK_BITS) {
				// With 1024-byte blocks, sector 16 is block 16 << 1 = 32.
				block = (sector_t)iso_blknum << (ISOFS_BLOCK_BITS - bits);
			} else {
				// With 4096-byte blocks, sector 17 lies in block 8, at offset 34816 & 4095 = 2048.
				block = iso_blknum >> (bits - ISOFS_BLOCK_BITS);
				offset = (iso_blknum << ISOFS_BLOCK_BITS) & (unsigned)(sb->s_blocksize - 1);
			}
			if (!(bh = sb_bread(sb, block))) {
				printk(KERN_WARNING "%s: bread failed, dev=%s, iso_blknum=%d, block=%d\n", __func__,
				       sb->s_id, iso_blknum, (int)block);
				// bh is null here, so only the primary's buffer remains to be released.
				goto out_no_read;
			}
			const unsigned char *vdp = (const unsigned char *)bh->b_data + offset;
			if (!memcmp(vdp + 1, "CD001", 5)) {
				if (vdp[0] == 255) // the set's terminator
					break;
				if (vdp[0] == 1) {
					// The first primary descriptor counts. Clearing bh passes the buffer to
					// pri_bh, otherwise the release at the end of the loop would free what pri
					// points into.
					if (!pri) {
						pri = vdp;
						pri_bh = bh;
						bh = nullptr;
					}
				} else if (vdp[0] == 2 && vdp[88] == 0x25 && vdp[89] == 0x2f) {
					if (opt.joliet == 'y') {
						const u8 e = vdp[90];
						// The third escape byte gives the level, 0x45 being level 3; any other
						// value leaves 0 and the descriptor unused.
						joliet_level = e == 0x40 ? 1 : e == 0x43 ? 2 : e == 0x45 ? 3 : 0;
						if (joliet_level) {
							sec = vdp;
							printk(KERN_DEBUG
							       "ISO 9660 Extensions: Microsoft Joliet Level %d\n",
							       joliet_level);
						}
					}
					// The supplementary descriptor's buffer stays held in bh.
					break;
				}
			} else if (!memcmp(vdp + 9, "CDROM", 5)) {
				if (vdp[8] != 1) // High Sierra keeps only a primary descriptor
					goto out_freebh;
				high_sierra = true;
				opt.rock = 'n';
				brelse(pri_bh); // a primary descriptor before it is given up
				pri = vdp;
				pri_bh = bh;
				bh = nullptr;
				break;
			}
			brelse(bh);
			bh = nullptr;
		}
	}
	if (!pri && !sec) {
		if (!silent)
			printk(KERN_WARNING "ISOFS: Unable to identify CD-ROM format.\n");
		goto out_freebh;
	}
	if (joliet_level && (!pri || opt.rock == 'n')) {
		// The Joliet tree alone describes the volume.
		pri = sec;
		// pri now points into bh, so the primary's buffer can go. root_de is then taken from the
		// Joliet descriptor too, and the change of root further down finds the same block.
		brelse(pri_bh);
		pri_bh = nullptr;
	}
	{
		const bool hs = high_sierra;
		sbi->zone_count = isonum_733(pri + (hs ? 88 : 80));
		orig_zonesize = (int)isonum_723(pri + (hs ? 136 : 128));
		root_de = pri + (hs ? 180 : 156);
	}
	// A shift of 0 marks a zone size that is not supported and is refused below.
	switch (orig_zonesize) {
	case 512: sbi->zone_shift = 9; break;
	case 1024: sbi->zone_shift = 10; break;
	case 2048: sbi->zone_shift = 11; break;
	default: sbi->zone_shift = 0; break;
	}
	// Zones smaller than the block size in use cannot be addressed. As the default is 1024, a
	// volume with 512-byte zones needs block=512 and a device that allows it.
	if (orig_zonesize < (int)opt.blocksize) {
		printk(KERN_WARNING "ISOFS: Logical zone size(%d) < hardware blocksize(%u)\n", orig_zonesize,
		       opt.blocksize);
		goto out_freebh;
	}
	if (!sbi->zone_shift) {
		printk(KERN_WARNING "ISOFS: Bad logical zone size %ld\n", (long)orig_zonesize);
		goto out_freebh;
	}
	sb->s_magic = ISOFS_SUPER_MAGIC;
	sb->s_maxbytes = 0xffffffff;
	sb->s_flags |= MS_RDONLY;
	// Has to be read now, while the descriptor's buffer is still held.
	first_data_zone = isonum_733(root_de + iso_dr::extent) + isonum_711(root_de + iso_dr::ext_attr_length);
	{
		unsigned long joliet_root = 0;
		if (joliet_level && sec) {
			const unsigned char *jr = sec + 156;
			joliet_root = isonum_733(jr + iso_dr::extent) + isonum_711(jr + iso_dr::ext_attr_length);
		}
		// The descriptors are released before the block size changes, as these buffers have the
		// old size.
		brelse(pri_bh);
		pri_bh = nullptr;
		brelse(bh);
		bh = nullptr;
		pri = sec = root_de = nullptr;
		sbi->root_block = first_data_zone;
		// From here a block is a zone, so extent numbers from the records can go to sb_bread as
		// they are.
		sb_set_blocksize(sb, orig_zonesize);
		sbi->joliet_level = (unsigned char)joliet_level;
		sbi->utf8 = opt.utf8;
		if (joliet_level && !opt.utf8) {
			sbi->iocharset_table = opt.iocharset ? load_nls(opt.iocharset) : load_nls_default();
			if (!sbi->iocharset_table)
				goto out_freesbi;
		}
		// Must be set before the first isofs_iget, which allocates the inode through these
		// operations.
		sb->s_op = &isofs_sops;
		sb->s_export_op = &isofs_export_ops;
		sbi->high_sierra = high_sierra;
		sbi->name_mapping = (unsigned char)opt.map;
		sbi->rock_state = opt.rock == 'y' ? 2 : 0;
		sbi->rock_offset = -1;
		sbi->cruft = (unsigned char)opt.cruft;
		sbi->hide = opt.hide == 'y';
		sbi->showassoc = opt.showassoc == 'y';
		sbi->nocompress = (unsigned char)opt.nocompress;
		sbi->file_mode = (unsigned short)(opt.mode & 0777);
		sbi->uid = opt.uid;
		sbi->gid = opt.gid;

		// Reading this root also tests for Rock Ridge: rock_state can go from 2 to 1 while its
		// record is parsed, so the choice of names has to wait for it.
		inode = isofs_iget(sb, sbi->root_block, 0);
		if (sbi->rock_state == 1) {
			joliet_level = 0; // Rock Ridge names win
		} else if (joliet_level) {
			// Rock Ridge was not confirmed, so it is turned off and the Joliet tree is used, with
			// its own root if that lies elsewhere.
			sbi->rock_state = 0;
			if (inode && joliet_root != sbi->root_block) {
				printk(KERN_DEBUG "ISOFS: changing to secondary root\n");
				iput(inode);
				sbi->root_block = joliet_root;
				inode = isofs_iget(sb, joliet_root, 0);
			}
		}
		// Written a second time because the level may have been dropped in favour of Rock Ridge.
		sbi->joliet_level = (unsigned char)joliet_level;
	}
	if (opt.check == 'u')
		opt.check = joliet_level ? 'r' : 's';
	// The inode is null when either root could not be read; out_iput allows for that.
	if (!inode) {
		printk(KERN_WARNING "%s: get root inode failed\n", __func__);
		goto out_iput;
	}
	if (!inode->i_op) {
		printk(KERN_WARNING "%s: root inode not initialized\n", __func__);
		goto out_iput;
	}
	if (!S_ISDIR(inode->i_mode)) {
		printk(KERN_WARNING "isofs_fill_super: root inode is not a directory. Corrupted media?\n");
		goto out_iput;
	}
	// On success the root dentry takes over the inode reference; on failure it is still held here
	// and is dropped at out_iput.
	if (!(sb->s_root = d_alloc_root(inode)))
		goto out_iput;
	// Joliet adds 2 and relaxed checking adds 1: a Joliet mount with default options uses entry 3,
	// a plain one entry 0.
	sb->s_root->d_op = &isofs_dentry_ops[(joliet_level ? 2 : 0) + (opt.check == 'r' ? 1 : 0)];
	kfree(opt.iocharset);
	return 0;

// For failures after the buffers were released: drops the root and the character table, then joins
// the common end.
out_iput:
	if (inode)
		iput(inode);
	if (sbi->iocharset_table)
		unload_nls(sbi->iocharset_table);
	goto out_freesbi;
out_no_read:
	brelse(pri_bh);
	goto out_freesbi;
out_freebh:
	brelse(bh);
	brelse(pri_bh);
out_freesbi:
	// Runs on the failure paths after the options were parsed, even partly; iocharset is null if
	// none was given.
	kfree(opt.iocharset);
	kfree(sbi);
	sb->s_fs_info = nullptr;
	return -EINVAL;
}

namespace {

int isofs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		 struct vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, isofs_fill_super, mnt);
}

struct file_system_type iso9660_fs_type = {
	.name = "iso9660",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = isofs_get_sb,
	.kill_sb = kill_block_super,
	.owner = THIS_MODULE,
};

// The slab constructor runs when an object is first set up, not on each allocation. The isofs
// fields of a reused object still hold old values, so isofs_iget5_set and the record reader have
// to assign them.
void init_once(struct kmem_cache *, void *p) { inode_init_once(&((isofs_inode *)p)->vfs_inode); }

} // namespace

// The inode cache and the decompression workspace are made before the type is registered, because
// a mount may follow at once. A failure undoes the finished steps in reverse order.
KAPI int __init init_iso9660_fs(void)
{
	isofs_inode_cachep = kmem_cache_create("isofs_inode_cache", sizeof(isofs_inode), 0, SLAB_RECLAIM_ACCOUNT,
					       init_once);
	if (!isofs_inode_cachep)
		return -ENOMEM;
	int err = zisofs_init();
	if (err)
		goto out_cache;
	err = register_filesystem(&iso9660_fs_type);
	if (!err)
		return 0;
	zisofs_cleanup();
out_cache:
	kmem_cache_destroy(isofs_inode_cachep);
	return err;
}

module_init(init_iso9660_fs);
