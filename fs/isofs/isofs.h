// The iso9660 file system's own records and the helpers its units share:
// CD images and discs, read-only, ISO 9660 and High Sierra volumes with the
// Rock Ridge and Joliet extensions and zisofs-compressed files.
#pragma once
#include <kavix/fs.h>
#include <kavix/buffer_head.h>
#include <kavix/string.h>
#include <kavix/types.h>

struct nls_table;
struct kstatfs;

constexpr unsigned long ISOFS_SUPER_MAGIC = 0x9660;
constexpr unsigned ISOFS_BLOCK_BITS = 11, ISOFS_BLOCK_SIZE = 2048;

// Multi-byte numbers are recorded little- then big-endian; only the
// little-endian copy is read.
static inline int isonum_711(const void *p) { return *(const u8 *)p; }
static inline int isonum_712(const void *p) { return *(const s8 *)p; }
static inline unsigned isonum_721(const void *p)
{
	const u8 *b = (const u8 *)p;
	return b[0] | b[1] << 8;
}
static inline unsigned isonum_723(const void *p) { return isonum_721(p); }
static inline unsigned isonum_731(const void *p)
{
	const u8 *b = (const u8 *)p;
	return b[0] | b[1] << 8 | b[2] << 16 | (unsigned)b[3] << 24;
}
static inline unsigned isonum_733(const void *p) { return isonum_731(p); }

// Byte offsets of a directory record.
namespace iso_dr {
constexpr unsigned length = 0, ext_attr_length = 1, extent = 2, size = 10, date = 18, flags = 25,
		   file_unit_size = 26, interleave = 27, volume_sequence = 28, name_len = 32, name = 33;
constexpr unsigned hs_flags = 24; // High Sierra keeps its flags a byte earlier
} // namespace iso_dr

enum : u8 { ISO_FLAG_HIDDEN = 1, ISO_FLAG_DIR = 2, ISO_FLAG_ASSOC = 4, ISO_FLAG_MULTI = 0x80 };

struct isofs_mount {
	unsigned long inode_count;
	unsigned long zone_count;
	unsigned long root_block;
	unsigned char zone_shift;
	unsigned long max_size;
	unsigned char high_sierra;
	unsigned char name_mapping; // 'n', 'a' or 'o'
	int rock_offset;	    // -1 until an SP entry is seen
	unsigned char rock_state;   // 0 off, 2 allowed, 1 confirmed by ER
	unsigned char joliet_level;
	unsigned char utf8;
	unsigned char cruft;
	unsigned char nocompress;
	unsigned char hide;
	unsigned char showassoc;
	unsigned short file_mode;
	gid_t gid;
	uid_t uid;
	struct nls_table *iocharset_table;
};

struct isofs_inode {
	unsigned long record_block;
	unsigned long record_offset;
	unsigned long first_extent;
	unsigned char file_format; // 0 normal, 2 compressed
	unsigned char format_parm[3];
	unsigned long next_section_block;
	unsigned long next_section_offset;
	unsigned long section_size;
	struct inode vfs_inode;
};

static inline isofs_mount *ISOFS_SB(const struct super_block *sb) { return (isofs_mount *)sb->s_fs_info; }
static inline isofs_inode *ISOFS_I(struct inode *inode) { return container_of(inode, isofs_inode, vfs_inode); }

// Seconds since 1970-01-01 UTC of a 7-byte recorded date.
KAPI int iso_date(const unsigned char *p, int high_sierra);
// Name translations into out (at least the name's length): the length.
KAPI int isofs_name_translate(const unsigned char *de, char *out, struct inode *inode);
KAPI int get_acorn_filename(const unsigned char *de, char *out, struct inode *inode);
KAPI int get_joliet_filename(const unsigned char *de, unsigned char *out, struct inode *inode);
// The Rock Ridge name's length in buffer: 0 for none, -1 for a relocated
// entry that is not shown, or a negative error.
KAPI int get_rock_ridge_filename(const unsigned char *de, char *buffer, struct inode *inode);
// Applies the entries to an inode being read; a relocated directory's own
// inode follows no child link.
KAPI int parse_rock_ridge_inode(const unsigned char *de, struct inode *inode, int relocated);

// The name a record is listed and found under, by the mount's choice of
// Rock Ridge, Joliet or a translation: its length with *name at it (in
// tmpname or the record), or -1 for a relocated directory's own record,
// which is listed where its link is.
KAPI int isofs_record_name(const unsigned char *de, char *tmpname, struct inode *inode, const char **name);

// The inode of the directory record at (block, offset); null for an offset
// not inside the block.
KAPI struct inode *isofs_iget(struct super_block *sb, unsigned long block, unsigned long offset);
KAPI struct inode *isofs_iget_relocated(struct super_block *sb, unsigned long block, unsigned long offset);
KAPI int isofs_get_blocks(struct inode *inode, sector_t iblock, struct buffer_head **bh, unsigned long nblocks);
KAPI int isofs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);
KAPI sector_t isofs_bmap(struct inode *inode, sector_t block);
KAPI struct buffer_head *isofs_bread(struct inode *inode, sector_t block);
KAPI struct dentry *isofs_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
KAPI int isofs_readdir(struct file *filp, void *dirent, filldir_t filldir);
KAPI int isofs_fill_super(struct super_block *sb, void *data, int silent);
KAPI int isofs_statfs(struct dentry *dentry, struct kstatfs *buf);

static inline unsigned long isofs_get_ino(unsigned long block, unsigned long offset, unsigned bufbits)
{
	return (block << (bufbits - 5)) | (offset >> 5);
}

static inline u8 iso_flags(const isofs_mount *sbi, const unsigned char *de)
{
	return de[sbi->high_sierra ? iso_dr::hs_flags : iso_dr::flags];
}

enum class iso_walk { next, stop_after, stop_before };

// Calls fn(record, block, offset, position) for each directory record of
// dir from *pos on, with records that run into the next block joined in
// tmpde (256 bytes), until fn stops the walk; *pos ends past the records
// read (before the one fn stopped at with stop_before). A record too short
// for its own name is passed over; an unreadable block ends the walk.
template <typename Fn> void isofs_walk_dir(struct inode *dir, loff_t *pos, unsigned char *tmpde, Fn fn)
{
	struct super_block *sb = dir->i_sb;
	const unsigned long bufsize = sb->s_blocksize;
	const unsigned bufbits = sb->s_blocksize_bits;
	loff_t p = *pos;
	unsigned long block = (unsigned long)(p >> bufbits), offset = (unsigned long)(p & (bufsize - 1));
	struct buffer_head *bh = nullptr;
	while (p < i_size_read(dir)) {
		if (!bh && !(bh = isofs_bread(dir, block)))
			break;
		const unsigned char *de = (const unsigned char *)bh->b_data + offset;
		const unsigned de_len = de[iso_dr::length];
		if (!de_len) {
			brelse(bh);
			bh = nullptr;
			p = (p + ISOFS_BLOCK_SIZE) & ~(loff_t)(ISOFS_BLOCK_SIZE - 1);
			block = (unsigned long)(p >> bufbits);
			offset = (unsigned long)(p & (bufsize - 1));
			continue;
		}
		const unsigned long rec_block = (unsigned long)bh->b_blocknr, rec_offset = offset;
		const loff_t rec_pos = p;
		offset += de_len;
		if (offset > bufsize) {
			const unsigned first = (unsigned)(bufsize - rec_offset);
			memcpy(tmpde, de, first);
			brelse(bh);
			if (!(bh = isofs_bread(dir, ++block)))
				break;
			offset -= bufsize;
			memcpy(tmpde + first, bh->b_data, offset);
			de = tmpde;
		}
		iso_walk step = iso_walk::next;
		if (de_len > iso_dr::name && de[iso_dr::name_len] <= de_len - iso_dr::name)
			step = fn(de, rec_block, rec_offset, rec_pos);
		if (step != iso_walk::stop_before)
			p = rec_pos + de_len;
		if (offset == bufsize) {
			brelse(bh);
			bh = nullptr;
			block++;
			offset = 0;
		}
		if (step != iso_walk::next)
			break;
	}
	brelse(bh);
	*pos = p;
}

// The four name-comparison variants, by dentry operations number.
KAPI const struct dentry_operations isofs_dentry_ops[4];
KAPI const struct inode_operations isofs_dir_inode_operations;
KAPI const struct file_operations isofs_dir_operations;
KAPI const struct address_space_operations isofs_symlink_aops;
KAPI const struct export_operations isofs_export_ops;
KAPI const struct address_space_operations zisofs_aops;

// The decompression workspace, made once at boot.
KAPI int zisofs_init(void);
KAPI void zisofs_cleanup(void);

KAPI int init_iso9660_fs(void);
