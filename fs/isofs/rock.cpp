// Rock Ridge: the POSIX names, attributes, links and relocated
// directories kept as SUSP entries in the system use area of directory
// records, and the readpage that builds symbolic-link text from them.
#include "isofs.h"
#include <kavix/buffer_head.h>
#include <kavix/pagemap.h>
#include <kavix/highmem.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include <kavix/mm.h>

namespace {

constexpr u16 SIG(char a, char b) { return (u16)((u8)a << 8 | (u8)b); }

// A continuation chain longer than this is a loop on a corrupted disc;
// real discs need one or two.
constexpr int MAX_CONTINUATIONS = 32;

// Payload bytes each entry must have for its fields to be read.
int min_payload(u16 sig)
{
	switch (sig) {
	case SIG('S', 'P'): return 3;
	case SIG('C', 'E'): return 24;
	case SIG('E', 'R'): return 4;
	case SIG('R', 'R'): return 1;
	case SIG('P', 'X'): return 32;
	case SIG('P', 'N'): return 16;
	case SIG('S', 'L'): return 3;
	case SIG('N', 'M'): return 1;
	case SIG('C', 'L'): return 8;
	case SIG('P', 'L'): return 8;
	case SIG('T', 'F'): return 1;
	case SIG('Z', 'F'): return 12;
	default: return 0;
	}
}

struct rock_walk {
	const unsigned char *chr;
	int len;
	unsigned cont_extent, cont_offset, cont_size;
	unsigned char *buffer;
	int continuations;
	struct inode *inode;

	rock_walk(const unsigned char *de, struct inode *ino, int extra) : inode(ino)
	{
		const int name_len = de[iso_dr::name_len];
		int start = iso_dr::name + name_len;
		if (start & 1)
			start++;
		start += extra;
		const int rock_offset = ISOFS_SB(ino->i_sb)->rock_offset;
		if (rock_offset != -1)
			start += rock_offset;
		chr = de + start;
		len = de[iso_dr::length] - start;
		if (len < 0)
			len = 0;
		cont_extent = cont_offset = cont_size = 0;
		buffer = nullptr;
		continuations = 0;
	}
	~rock_walk() { kfree(buffer); }
	rock_walk(const rock_walk &) = delete;
	rock_walk &operator=(const rock_walk &) = delete;

	// Moves to the pending continuation area: 0 when there is one, 1 at
	// the end of the entries, -EIO or -ENOMEM.
	int next_area()
	{
		if (!cont_extent)
			return 1;
		struct super_block *sb = inode->i_sb;
		const unsigned blocksize = (unsigned)sb->s_blocksize;
		if (cont_offset > blocksize - 4 || cont_size > blocksize || cont_offset + cont_size > blocksize ||
		    ++continuations > MAX_CONTINUATIONS) {
			printk(KERN_NOTICE "rock: corrupted directory entry. extent=%d, offset=%d, size=%d\n",
			       cont_extent, cont_offset, cont_size);
			return -EIO;
		}
		kfree(buffer);
		buffer = (unsigned char *)kmalloc(cont_size ? cont_size : 1, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
		struct buffer_head *bh = sb_bread(sb, cont_extent);
		if (!bh) {
			printk("Unable to read rock-ridge attributes\n");
			return -EIO;
		}
		memcpy(buffer, bh->b_data + cont_offset, cont_size);
		brelse(bh);
		chr = buffer;
		len = (int)cont_size;
		cont_extent = cont_offset = cont_size = 0;
		return 0;
	}

	// Calls fn(sig, entry, entry length) for each entry until it returns
	// non-zero: 0 at the end of the entries or when fn asked to stop
	// quietly (1), fn's negative result, or the walk's own error.
	template <typename Fn> int run(Fn fn)
	{
		for (;;) {
			while (len > 2) {
				const unsigned char *rr = chr;
				const int rr_len = rr[2];
				if (rr_len < 3)
					return 0;
				const u16 sig = SIG((char)rr[0], (char)rr[1]);
				if (len < min_payload(sig) + 4) {
					printk(KERN_NOTICE "rock: directory entry would overflow storage\n");
					printk(KERN_NOTICE "rock: sig=0x%02x, size=%d, remaining=%d\n", sig, rr_len, len);
					return -EIO;
				}
				chr += rr_len;
				len -= rr_len;
				if (len < 0)
					return 0;
				if (sig == SIG('S', 'P')) {
					if (rr[4] != 0xbe || rr[5] != 0xef)
						return 0;
					ISOFS_SB(inode->i_sb)->rock_offset = rr[6];
					continue;
				}
				if (sig == SIG('C', 'E')) {
					cont_extent = isonum_733(rr + 4);
					cont_offset = isonum_733(rr + 12);
					cont_size = isonum_733(rr + 20);
					continue;
				}
				const int r = fn(sig, rr, rr_len);
				if (r)
					return r < 0 ? r : 0;
			}
			const int r = next_area();
			if (r)
				return r < 0 ? r : 0;
		}
	}
};

// The 7-byte dates of a TF entry, by flag bit: creation, modification,
// access, attributes.
void apply_tf(struct inode *inode, const unsigned char *rr, int rr_len)
{
	const int flags = rr[4];
	int off = 5;
	for (int bit = 0; bit < 4; bit++) {
		if (!(flags & (1 << bit)))
			continue;
		if (off + 7 > rr_len)
			return;
		const int t = iso_date(rr + off, 0);
		off += 7;
		if (bit == 1)
			inode->i_mtime = {t, 0};
		else if (bit == 2)
			inode->i_atime = {t, 0};
		else
			inode->i_ctime = {t, 0};
	}
}

// Adds one SL entry's share of the link text length.
void add_symlink_size(struct inode *inode, const unsigned char *rr, int rr_len)
{
	const unsigned char *slp = rr + 5;
	int slen = rr_len - 5;
	bool last_continues = false;
	while (slen > 1) {
		const int clen = slp[1];
		if (clen + 2 > slen)
			break;
		const int cflags = slp[0];
		bool rootflag = false;
		switch (cflags & ~1) {
		case 0: inode->i_size += clen; break;
		case 2: inode->i_size += 1; break;
		case 4: inode->i_size += 2; break;
		case 8:
			inode->i_size += 1;
			rootflag = true;
			break;
		default: printk("Symlink component flag not implemented\n");
		}
		slen -= clen + 2;
		slp += clen + 2;
		last_continues = cflags & 1;
		if (!rootflag && !last_continues && slen > 1)
			inode->i_size += 1; // the separator before the next component
	}
	if ((rr[4] & 1) && !last_continues)
		inode->i_size += 1; // the entry goes on in the next SL
}

int parse_rock_ridge_inode_internal(const unsigned char *de, struct inode *inode, int extra, int relocated)
{
	isofs_mount *sbi = ISOFS_SB(inode->i_sb);
	isofs_inode *ei = ISOFS_I(inode);
	if (!sbi->rock_state)
		return 0;
	rock_walk rs(de, inode, extra);
	bool symlink_sized = false;
	return rs.run([&](u16 sig, const unsigned char *rr, int rr_len) -> int {
		switch (sig) {
		case SIG('E', 'R'): {
			sbi->rock_state = 1;
			printk(KERN_DEBUG "ISO 9660 Extensions: ");
			const int idlen = rr[4];
			for (int p = 0; p < idlen && 8 + p < rr_len; p++)
				printk("%c", rr[8 + p]);
			printk("\n");
			return 0;
		}
		case SIG('P', 'X'):
			inode->i_mode = (umode_t)isonum_733(rr + 4);
			inode->i_nlink = isonum_733(rr + 12);
			inode->i_uid = isonum_733(rr + 20);
			inode->i_gid = isonum_733(rr + 28);
			return 0;
		case SIG('P', 'N'): {
			const unsigned high = isonum_733(rr + 4), low = isonum_733(rr + 12);
			// Recorders that leave the high word 0 put the whole
			// number in the low word, in the 32-bit form (the old
			// 16-bit form is its lower half).
			if ((low & ~0xff) && high == 0)
				inode->i_rdev = new_decode_dev(low);
			else
				inode->i_rdev = MKDEV(high, low);
			return 0;
		}
		case SIG('T', 'F'):
			apply_tf(inode, rr, rr_len);
			return 0;
		case SIG('S', 'L'):
			if (!symlink_sized) {
				inode->i_size = 0;
				symlink_sized = true;
			}
			add_symlink_size(inode, rr, rr_len);
			return 0;
		case SIG('R', 'E'):
			printk(KERN_WARNING "Attempt to read inode for relocated directory\n");
			return 1;
		case SIG('C', 'L'): {
			const unsigned loc = isonum_733(rr + 4);
			// A child link back to this very record, or one met while
			// reading a relocated directory, would wait on an inode
			// still being read.
			if (relocated || (loc == ei->record_block && ei->record_offset == 0))
				return 0;
			ei->first_extent = loc;
			struct inode *reloc = isofs_iget_relocated(inode->i_sb, loc, 0);
			if (!reloc)
				return 0;
			inode->i_mode = reloc->i_mode;
			inode->i_nlink = reloc->i_nlink;
			inode->i_uid = reloc->i_uid;
			inode->i_gid = reloc->i_gid;
			inode->i_rdev = reloc->i_rdev;
			inode->i_size = reloc->i_size;
			inode->i_blocks = reloc->i_blocks;
			inode->i_atime = reloc->i_atime;
			inode->i_ctime = reloc->i_ctime;
			inode->i_mtime = reloc->i_mtime;
			iput(reloc);
			return 0;
		}
		case SIG('Z', 'F'): {
			if (sbi->nocompress)
				return 0;
			if (rr[4] != 'p' || rr[5] != 'z') {
				printk(KERN_WARNING "isofs: Unknown ZF compression algorithm: %c%c\n", rr[4], rr[5]);
				return 0;
			}
			const int block_shift = rr[7];
			if (block_shift < 12 || block_shift > 17) {
				printk(KERN_WARNING "isofs: Can't handle ZF block size of 2^%d\n", block_shift);
				return 0;
			}
			ei->file_format = 2;
			ei->format_parm[0] = rr[6];
			ei->format_parm[1] = rr[7];
			inode->i_size = isonum_733(rr + 8);
			return 0;
		}
		default:
			return 0;
		}
	});
}

} // namespace

KAPI int get_rock_ridge_filename(const unsigned char *de, char *retname, struct inode *inode)
{
	if (!ISOFS_SB(inode->i_sb)->rock_state)
		return 0;
	rock_walk rs(de, inode, 0);
	int retnamlen = 0;
	bool truncate = false;
	const int r = rs.run([&](u16 sig, const unsigned char *rr, int rr_len) -> int {
		switch (sig) {
		case SIG('R', 'R'):
			return (rr[4] & 8) ? 0 : 1;
		case SIG('N', 'M'): {
			if (truncate || rr_len < 5)
				return 0;
			const int flags = rr[4];
			if (flags & (2 | 4))
				return 0;
			if (flags & ~1) {
				printk("Unsupported NM flag settings (%d)\n", flags);
				return 0;
			}
			const int n = rr_len - 5;
			if (retnamlen + n >= 254) {
				truncate = true;
				return 0;
			}
			memcpy(retname + retnamlen, rr + 5, n);
			retnamlen += n;
			return 0;
		}
		case SIG('R', 'E'):
			return -1;
		default:
			return 0;
		}
	});
	if (r == -1)
		return -1;
	if (r < 0)
		return r;
	return retnamlen;
}

KAPI int parse_rock_ridge_inode(const unsigned char *de, struct inode *inode, int relocated)
{
	int result = parse_rock_ridge_inode_internal(de, inode, 0, relocated);
	isofs_mount *sbi = ISOFS_SB(inode->i_sb);
	// Some recorders put 14 bytes of their own before the SP entry.
	if (sbi->rock_offset == -1 && sbi->rock_state == 2)
		result = parse_rock_ridge_inode_internal(de, inode, 14, relocated);
	return result;
}

namespace {

int rock_ridge_symlink_readpage(struct file *, struct page *page)
{
	struct inode *inode = page->mapping->host;
	isofs_inode *ei = ISOFS_I(inode);
	char *link = (char *)kmap(page);
	char *rpnt = link, *const plimit = link + PAGE_SIZE;
	const unsigned long bufsize = inode->i_sb->s_blocksize;
	struct buffer_head *bh = nullptr;
	int ret = -EIO;
	if (!ISOFS_SB(inode->i_sb)->rock_state)
		goto fail;
	bh = sb_bread(inode->i_sb, ei->record_block);
	if (!bh) {
		printk("unable to read i-node block %lu\n", ei->record_block);
		goto fail;
	}
	{
		const unsigned char *de = (const unsigned char *)bh->b_data + ei->record_offset;
		if (ei->record_offset + de[iso_dr::length] > bufsize) {
			printk("symlink spans iso9660 blocks\n");
			goto fail;
		}
		rock_walk rs(de, inode, 0);
		const int r = rs.run([&](u16 sig, const unsigned char *rr, int rr_len) -> int {
			if (sig == SIG('R', 'R'))
				return (rr[4] & 4) ? 0 : -EIO;
			if (sig != SIG('S', 'L'))
				return 0;
			const unsigned char *slp = rr + 5;
			int slen = rr_len - 5;
			while (slen > 1) {
				const int clen = slp[1], cflags = slp[0];
				if (clen + 2 > slen)
					break;
				bool rootflag = false;
				switch (cflags & ~1) {
				case 0:
					if (rpnt + clen > plimit)
						return -EIO;
					memcpy(rpnt, slp + 2, clen);
					rpnt += clen;
					break;
				case 2:
					if (rpnt >= plimit)
						return -EIO;
					*rpnt++ = '.';
					break;
				case 4:
					if (rpnt + 2 > plimit)
						return -EIO;
					*rpnt++ = '.';
					*rpnt++ = '.';
					break;
				case 8:
					if (rpnt >= plimit)
						return -EIO;
					rootflag = true;
					*rpnt++ = '/';
					break;
				default: printk("Symlink component flag not implemented\n");
				}
				slen -= clen + 2;
				slp += clen + 2;
				const bool more = slen > 1;
				const bool sep = more ? !(cflags & 1) && !rootflag
						      : (rr[4] & 1) && !(cflags & 1);
				if (sep) {
					if (rpnt >= plimit)
						return -EIO;
					*rpnt++ = '/';
				}
			}
			return 0;
		});
		if (r < 0 || rpnt == link || rpnt >= plimit)
			goto fail;
	}
	brelse(bh);
	*rpnt = '\0';
	SetPageUptodate(page);
	kunmap(page);
	unlock_page(page);
	return 0;
fail:
	brelse(bh);
	SetPageError(page);
	kunmap(page);
	unlock_page(page);
	return ret;
}

} // namespace

KAPI const struct address_space_operations isofs_symlink_aops = {
	.readpage = rock_ridge_symlink_readpage,
};
