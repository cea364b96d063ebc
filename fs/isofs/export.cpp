// File handles of iso9660 inodes: the directory record's position (block
// and 16-bit offset) and generation, with the parent's for connectable
// handles, and the parent of a directory found through its ".." record.
#include "isofs.h"
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/printk.h>
#include <kavix/err.h>

namespace {

// Turns an inode into a few 32-bit words that can be handed out as a file handle, and turns such
// words back into a dentry. A handle names an inode by the pair isofs_iget looks up, so decoding
// reads the record directly and searches no directory. Both decoders rely on the word layout the
// encoder writes and share isofs_export_iget, so a change to the layout touches all three. Failed
// lookups come back as ERR_PTR values, a handle of an unfit type as null.
constexpr int FH_TYPE_PLAIN = 1, FH_TYPE_CONNECTABLE = 2, FH_TOO_SMALL = 255;

struct dentry *isofs_export_iget(struct super_block *sb, unsigned long block, unsigned long offset, u32 generation)
{
	if (!block)
		return (struct dentry *)ERR_PTR(-ESTALE);
	struct inode *inode = isofs_iget(sb, block, offset);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	// Generation 0 in a handle matches any inode. On a mismatch the reference taken by isofs_iget
	// has to be dropped here.
	if (generation && inode->i_generation != generation) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ESTALE);
	}
	return exportfs_d_alloc(inode);
}

int isofs_export_encode_fh(struct dentry *dentry, u32 *fh32, int *max_len, int connectable)
{
	struct inode *inode = dentry->d_inode;
	isofs_inode *ei = ISOFS_I(inode);
	u16 *fh16 = (u16 *)fh32;
	int len = *max_len;
	// Lengths count 32-bit words: 3 for the inode, 5 with its parent. A connectable request needs
	// room for 5 even when a directory then uses 3.
	if (len < 3 || (connectable && len < 5))
		return FH_TOO_SMALL;
	len = 3;
	fh32[0] = (u32)ei->record_block;
	// Word 1 is split into halves: fh16[2] is this offset, fh16[3] the parent's offset, or 0 in a
	// plain handle.
	fh16[2] = (u16)ei->record_offset;
	fh16[3] = 0;
	fh32[2] = inode->i_generation;
	int type = FH_TYPE_PLAIN;
	// A directory's handle carries no parent, since isofs_export_get_parent can find it on the
	// disc.
	if (connectable && !S_ISDIR(inode->i_mode)) {
		struct inode *parent = dentry->d_parent->d_inode;
		isofs_inode *eparent = ISOFS_I(parent);
		fh32[3] = (u32)eparent->record_block;
		fh16[3] = (u16)eparent->record_offset;
		fh32[4] = parent->i_generation;
		len = 5;
		type = FH_TYPE_CONNECTABLE;
	}
	*max_len = len;
	return type;
}

struct dentry *isofs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	const u32 *w = (const u32 *)fid;
	// Both types begin with the same three words, so a connectable handle decodes here too.
	if (fh_len < 3 || fh_type > FH_TYPE_CONNECTABLE || fh_type < FH_TYPE_PLAIN)
		return nullptr;
	return isofs_export_iget(sb, w[0], ((const u16 *)w)[2], w[2]);
}

struct dentry *isofs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	const u32 *w = (const u32 *)fid;
	if (fh_type != FH_TYPE_CONNECTABLE)
		return nullptr;
	return isofs_export_iget(sb, fh_len > 2 ? w[3] : 0, ((const u16 *)w)[3], fh_len > 4 ? w[4] : 0);
}

struct dentry *isofs_export_get_parent(struct dentry *child)
{
	struct inode *child_inode = child->d_inode;
	isofs_inode *e_child = ISOFS_I(child_inode);
	if (!S_ISDIR(child_inode->i_mode)) {
		printk(KERN_ERR "isofs: isofs_export_get_parent(): child is not a directory!\n");
		return (struct dentry *)ERR_PTR(-EACCES);
	}
	// Offset 0 means the inode was read from the directory's own "." record, so record_block is
	// the directory's first block. Any other offset would point into a block of the directory that
	// lists it.
	if (e_child->record_offset) {
		printk(KERN_ERR "isofs: isofs_export_get_parent(): child directory not normalized!\n");
		return (struct dentry *)ERR_PTR(-EACCES);
	}
	struct super_block *sb = child_inode->i_sb;
	// Despite the name, this is the child's own first block.
	const unsigned long parent_block = e_child->record_block;
	struct buffer_head *bh = sb_bread(sb, parent_block);
	if (!bh)
		return (struct dentry *)ERR_PTR(-EACCES);
	// ".." is the second record of a directory's first block.
	const unsigned char *de = (const unsigned char *)bh->b_data;
	const unsigned first = de[iso_dr::length];
	struct dentry *rv = (struct dentry *)ERR_PTR(-EACCES);
	// With a "." record of 34 bytes the sum is 34 + 33 + 1 = 68, so the name byte of ".." lies
	// inside a 2048-byte block.
	if (first > iso_dr::name && first + iso_dr::name + 1 <= sb->s_blocksize) {
		de += first;
		// The recorded name of ".." is the single byte 1.
		if (de[iso_dr::length] > iso_dr::name && de[iso_dr::name_len] == 1 && de[iso_dr::name] == 1) {
			const unsigned long block =
				isonum_733(de + iso_dr::extent) + isonum_711(de + iso_dr::ext_attr_length);
			// Offset 0 names the parent by its own "." record, which keeps it normalized for a
			// further call of this method.
			struct inode *parent = isofs_iget(sb, block, 0);
			rv = parent ? exportfs_d_alloc(parent) : (struct dentry *)ERR_PTR(-EACCES);
			if (!rv)
				rv = (struct dentry *)ERR_PTR(-EACCES);
		} else {
			printk(KERN_ERR "isofs: Unable to find the \"..\" directory for NFS.\n");
		}
	}
	brelse(bh);
	return rv;
}

} // namespace

KAPI const struct export_operations isofs_export_ops = {
	.encode_fh = isofs_export_encode_fh,
	.fh_to_dentry = isofs_fh_to_dentry,
	.fh_to_parent = isofs_fh_to_parent,
	.get_parent = isofs_export_get_parent,
};
