// Name lookup on iso9660 and the four name-comparison variants that the
// "check=" option and Joliet choose between.
#include "isofs.h"
#include <kavix/dcache.h>
#include <kavix/slab.h>
#include <kavix/smp_lock.h>
#include <kavix/ctype.h>
#include <kavix/err.h>

namespace {

// The length without trailing dots, for the variants that ignore them.
unsigned ms_len(const struct qstr *q)
{
	unsigned len = q->len;
	// The length is tested first, so a name made only of dots shrinks to 0 without reading before
	// its start.
	while (len && q->name[len - 1] == '.')
		len--;
	return len;
}

// Names that isofs_cmp treats as equal must land in the same hash bucket, so both templates fold
// case and trim dots under the same two flags. With both flags set, "README." and "readme" hash
// over the same six bytes.
template <bool icase, bool ms> int isofs_hash(struct dentry *, struct qstr *q)
{
	const unsigned len = ms ? ms_len(q) : q->len;
	unsigned long hash = 0;
	for (unsigned i = 0; i < len; i++)
		hash = partial_name_hash(icase ? (unsigned char)tolower(q->name[i]) : q->name[i], hash);
	q->hash = (unsigned)hash;
	return 0;
}

template <bool icase, bool ms> int isofs_cmp(struct dentry *, struct qstr *a, struct qstr *b)
{
	const unsigned alen = ms ? ms_len(a) : a->len, blen = ms ? ms_len(b) : b->len;
	if (alen != blen)
		return 1;
	for (unsigned i = 0; i < alen; i++) {
		const int ca = icase ? tolower(a->name[i]) : a->name[i], cb = icase ? tolower(b->name[i]) : b->name[i];
		if (ca != cb)
			return 1;
	}
	return 0;
}

// The record position of the entry named like dentry, or false.
bool isofs_find_entry(struct inode *dir, struct dentry *dentry, unsigned long *block_out,
		      unsigned long *offset_out, char *tmpname, unsigned char *tmpde)
{
	isofs_mount *sbi = ISOFS_SB(dir->i_sb);
	if (!ISOFS_I(dir)->first_extent)
		return false;
	bool found = false;
	loff_t pos = 0;
	// The callback returns next to go on to the following record and stop_after to end the walk.
	// Its block and offset are its own copies, so changing them below doesn't disturb the walk.
	isofs_walk_dir(dir, &pos, tmpde, [&](const unsigned char *de, unsigned long block, unsigned long offset, loff_t) {
		const u8 flags = iso_flags(sbi, de);
		const int name_len = de[iso_dr::name_len];
		const unsigned char *dpnt = de + iso_dr::name;
		int dlen = name_len;
		// ISO 9660 records a directory itself as the single byte 0 and its parent as the single
		// byte 1, so neither can go through the ordinary name translation.
		if (name_len == 1 && dpnt[0] == 0) {
			dlen = 0; // "." matches only the empty name
		} else if (name_len == 1 && dpnt[0] == 1) {
			dpnt = (const unsigned char *)"..";
			dlen = 2;
		} else {
			const char *name;
			dlen = isofs_record_name(de, tmpname, dir, &name);
			dpnt = (const unsigned char *)name;
		}
		// Records the mount options conceal are skipped before the comparison, so asking for one
		// by its exact name fails too.
		if (dlen <= 0 || (sbi->hide && (flags & ISO_FLAG_HIDDEN)) ||
		    (!sbi->showassoc && (flags & ISO_FLAG_ASSOC)))
			return iso_walk::next;
		// The hash stays 0 because the comparisons in isofs_dentry_ops read only the length and
		// the bytes.
		struct qstr entry = {0, (unsigned)dlen, dpnt};
		if (dentry->d_op->d_compare(dentry, &entry, &dentry->d_name))
			return iso_walk::next;
		// A directory is identified by the start of its own data, not by its record in the parent,
		// so different records leading to it give one position. Extent 100 with an attribute
		// length of 2 gives block 102, offset 0.
		if (flags & ISO_FLAG_DIR) {
			block = isonum_733(de + iso_dr::extent) + isonum_711(de + iso_dr::ext_attr_length);
			offset = 0;
		}
		*block_out = block;
		*offset_out = offset;
		found = true;
		return iso_walk::stop_after;
	});
	return found;
}

} // namespace

// The index is 1 for ignoring case plus 2 for ignoring trailing dots, so entry 3 does both.
KAPI const struct dentry_operations isofs_dentry_ops[4] = {
	{.d_hash = isofs_hash<false, false>, .d_compare = isofs_cmp<false, false>},
	{.d_hash = isofs_hash<true, false>, .d_compare = isofs_cmp<true, false>},
	{.d_hash = isofs_hash<false, true>, .d_compare = isofs_cmp<false, true>},
	{.d_hash = isofs_hash<true, true>, .d_compare = isofs_cmp<true, true>},
};

KAPI struct dentry *isofs_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	// This must come before the search, which compares names through dentry->d_op.
	dentry->d_op = dir->i_sb->s_root->d_op;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	lock_kernel();
	unsigned long block = 0, offset = 0;
	// One page serves as two scratch buffers: the translated name gets the first 1024 bytes, the
	// directory record the rest.
	const bool found = isofs_find_entry(dir, dentry, &block, &offset, page, (unsigned char *)page + 1024);
	kfree(page);
	struct inode *inode = nullptr;
	if (found) {
		inode = isofs_iget(dir->i_sb, block, offset);
		if (!inode) {
			unlock_kernel();
			return (struct dentry *)ERR_PTR(-EACCES);
		}
	}
	// A name that wasn't found gets here with a null inode, which makes the dentry a negative
	// entry instead of an error.
	unlock_kernel();
	return d_splice_alias(inode, dentry);
}

KAPI const struct inode_operations isofs_dir_inode_operations = {
	.lookup = isofs_lookup,
};
