// Directories of an iso9660 volume: the readdir that lists records under
// the name the mount's options choose (Rock Ridge, Joliet or translated).
#include "isofs.h"
#include <kavix/slab.h>
#include <kavix/smp_lock.h>
#include <kavix/dcache.h>
#include <kavix/libfs.h>

namespace {

// Rock Ridge is tried first, then Joliet, then the name mapping. On return *name points at tmpname
// or into the record itself, so it is valid only while both buffers are. A length of -1 means the
// record has no name to show.
int record_name(const unsigned char *de, char *tmpname, struct inode *inode, const char **name)
{
	const isofs_mount *sbi = ISOFS_SB(inode->i_sb);
	*name = tmpname;
	if (sbi->rock_state) {
		const int len = get_rock_ridge_filename(de, tmpname, inode);
		if (len == -1)
			return -1;
		// A length of 0 means no Rock Ridge name was found, and the other schemes get their turn.
		if (len > 0)
			return len;
	}
	if (sbi->joliet_level)
		return get_joliet_filename(de, (unsigned char *)tmpname, inode);
	if (sbi->name_mapping == 'a')
		return get_acorn_filename(de, tmpname, inode);
	if (sbi->name_mapping == 'n')
		return isofs_name_translate(de, tmpname, inode);
	*name = (const char *)de + iso_dr::name;
	return de[iso_dr::name_len];
}

} // namespace

KAPI int isofs_record_name(const unsigned char *de, char *tmpname, struct inode *inode, const char **name)
{
	// Zero and negative lengths pass through unchanged. Four bytes "AB", NUL, "C" give a length of
	// 2.
	const int len = record_name(de, tmpname, inode, name);
	// A name handed to readdir and the dcache ends at its first NUL, as
	// users read it; one that starts with a NUL is no name at all.
	return len > 0 ? (int)strnlen(*name, (size_t)len) : len;
}

namespace {

constexpr unsigned DT_UNKNOWN_TYPE = 0, DT_DIR_TYPE = 4;

int do_isofs_readdir(struct inode *inode, struct file *filp, void *dirent, filldir_t filldir, char *tmpname,
		     unsigned char *tmpde)
{
	struct super_block *sb = inode->i_sb;
	isofs_mount *sbi = ISOFS_SB(sb);
	const unsigned bufbits = sb->s_blocksize_bits;
	// Both variables are captured by reference and so carry over from one record to the next. For
	// a file in three extents the number is set at the first and used at the third, the one
	// without ISO_FLAG_MULTI.
	bool first_de = true;
	unsigned long inode_number = 0;
	isofs_walk_dir(inode, &filp->f_pos, tmpde,
		       [&](const unsigned char *de, unsigned long block, unsigned long offset, loff_t pos) {
			       const u8 flags = iso_flags(sbi, de);
			       // A file in several extents is listed once, under its
			       // first record's number.
			       if (first_de)
				       inode_number = isofs_get_ino(block, offset, bufbits);
			       first_de = !(flags & ISO_FLAG_MULTI);
			       // A directory is numbered by where its data starts, not by where its record
			       // lies, so every record that points to it gives the same number.
			       if (flags & ISO_FLAG_DIR)
				       inode_number = isofs_get_ino(
					       isonum_733(de + iso_dr::extent) + isonum_711(de + iso_dr::ext_attr_length), 0,
					       bufbits);
			       if (flags & ISO_FLAG_MULTI)
				       return iso_walk::next;
			       const int name_len = de[iso_dr::name_len];
			       // In iso9660 a one-byte name of 0 is the directory itself and 1 is its parent.
			       // Both are handled before the hiding tests and name translation.
			       if (name_len == 1 && de[iso_dr::name] == 0)
				       return filldir(dirent, ".", 1, pos, inode->i_ino, DT_DIR_TYPE) < 0
						      ? iso_walk::stop_before
						      : iso_walk::next;
			       if (name_len == 1 && de[iso_dr::name] == 1) {
				       // The parent's number comes from the dcache, not from this record.
				       const unsigned long parent = filp->f_path.dentry->d_parent->d_inode->i_ino;
				       return filldir(dirent, "..", 2, pos, parent, DT_DIR_TYPE) < 0 ? iso_walk::stop_before
												    : iso_walk::next;
			       }
			       if ((sbi->hide && (flags & ISO_FLAG_HIDDEN)) ||
				   (!sbi->showassoc && (flags & ISO_FLAG_ASSOC)))
				       return iso_walk::next;
			       const char *p;
			       const int len = isofs_record_name(de, tmpname, inode, &p);
			       // Records without a usable name are skipped silently. A negative result from
			       // filldir means it takes no more entries, so the walk stops before this one.
			       if (len > 0 && filldir(dirent, p, len, pos, inode_number, DT_UNKNOWN_TYPE) < 0)
				       return iso_walk::stop_before;
			       return iso_walk::next;
		       });
	return 0;
}

} // namespace

KAPI int isofs_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	// One page serves two buffers: the first 1024 bytes for the translated name, the rest as the
	// walk's scratch space for a record.
	char *tmpname = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!tmpname)
		return -ENOMEM;
	lock_kernel();
	const int result = do_isofs_readdir(inode, filp, dirent, filldir, tmpname, (unsigned char *)tmpname + 1024);
	unlock_kernel();
	kfree(tmpname);
	return result;
}

KAPI const struct file_operations isofs_dir_operations = {
	.read = generic_read_dir,
	.readdir = isofs_readdir,
};
