// Quota file format 2: a header block, a four-level radix tree over the
// 32-bit id from block 1, and data blocks of 21 fixed entries, all in
// 1024-byte blocks read and written through the super block's quota_read
// and quota_write. Callers hold dqio_mutex.
#include <kavix/quotaops.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/bitops.h>

namespace {

// Indexed by quota type, so a file made for one type is refused when opened as the other.
constexpr u32 V2_DQMAGICS[MAXQUOTAS] = {0xd9c01f11, 0xd9c01927};
constexpr u32 V2_DQVERSION = 0;
// The header and the info record take 8 + 24 = 32 bytes of block 0, so the tree starts at block 1.
// No tree or data block is ever number 0, which lets 0 mean "none" in references and lists.
constexpr unsigned V2_DQBLKSIZE = 1024, V2_DQTREEOFF = 1, V2_DQTREEDEPTH = 4;
constexpr unsigned V2_DQINFOOFF = 8;

struct v2_disk_dqheader {
	u32 dqh_magic;
	u32 dqh_version;
};
struct v2_disk_dqinfo {
	u32 dqi_bgrace;
	u32 dqi_igrace;
	u32 dqi_flags;
	u32 dqi_blocks;
	u32 dqi_free_blk;
	u32 dqi_free_entry;
};
// Two lists run through this header. Data blocks with a free slot are linked both ways from
// dqi_free_entry; blocks wholly unused are linked through dqdh_next_free alone, from dqi_free_blk.
// dqdh_entries counts the slots in use and decides when a block changes lists.
struct v2_disk_dqdbheader {
	u32 dqdh_next_free;
	u32 dqdh_prev_free;
	u16 dqdh_entries;
	u16 dqdh_pad1;
	u32 dqdh_pad2;
};
struct v2_disk_dqblk {
	u32 dqb_id;
	u32 dqb_ihardlimit;
	u32 dqb_isoftlimit;
	u32 dqb_curinodes;
	u32 dqb_bhardlimit;
	u32 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_btime;
	u64 dqb_itime;
} __attribute__((packed));
static_assert(sizeof(v2_disk_dqinfo) == 24 && sizeof(v2_disk_dqdbheader) == 16 && sizeof(v2_disk_dqblk) == 48);
// (1024 - 16) / 48 is exactly 21, so header and entries fill the block with nothing left over.
constexpr unsigned V2_DQSTRINBLK = (V2_DQBLKSIZE - sizeof(v2_disk_dqdbheader)) / sizeof(v2_disk_dqblk);
static_assert(V2_DQSTRINBLK == 21);

// The file is little-endian, as is this machine.
using dqbuf_t = char *;

struct v2_mem_dqinfo &v2info(struct super_block *sb, int type) { return sb_dqopt(sb)->info[type].v2; }

dqbuf_t getdqbuf()
{
	// GFP_NOFS keeps memory reclaim from entering the filesystem again while quota work is under
	// way. The buffer is not cleared, so callers must read a block into it or zero it.
	auto buf = (dqbuf_t)kmalloc(V2_DQBLKSIZE, GFP_NOFS);
	if (!buf)
		printk(KERN_WARNING "VFS: Not enough memory for quota buffers.\n");
	return buf;
}
void freedqbuf(dqbuf_t buf) { kfree(buf); }

// Blocks past the file's recorded end are refused rather than read as zeros
// or written to grow the file from a damaged pointer.
ssize_t read_blk(struct super_block *sb, int type, u32 blk, dqbuf_t buf)
{
	// Zeroed first so that a short read leaves zeros behind it and not old heap contents.
	memset(buf, 0, V2_DQBLKSIZE);
	if (blk >= v2info(sb, type).dqi_blocks)
		return -EIO;
	return sb->s_op->quota_read(sb, type, buf, V2_DQBLKSIZE, (loff_t)blk * V2_DQBLKSIZE);
}

// There is no bound check as in read_blk, because get_free_dqblk grows the file by writing at
// block number dqi_blocks, just past the recorded end.
ssize_t write_blk(struct super_block *sb, int type, u32 blk, dqbuf_t buf)
{
	return sb->s_op->quota_write(sb, type, buf, V2_DQBLKSIZE, (loff_t)blk * V2_DQBLKSIZE);
}

v2_disk_dqdbheader *dh(dqbuf_t buf) { return (v2_disk_dqdbheader *)buf; }
v2_disk_dqblk *entries(dqbuf_t buf) { return (v2_disk_dqblk *)(buf + sizeof(v2_disk_dqdbheader)); }
u32 *refs(dqbuf_t buf) { return (u32 *)buf; }
// Each level uses eight bits of the id, the highest first, to pick one of the 256 references in a
// block. Id 0x00012345 gives 0x00, 0x01, 0x23 and 0x45 at depths 0 to 3.
unsigned get_index(u32 id, int depth) { return (id >> ((V2_DQTREEDEPTH - depth - 1) * 8)) & 0xff; }

// The whole record is compared because id 0 is a valid id, so a zero dqb_id does not by itself
// mark a slot as unused.
bool empty_entry(const v2_disk_dqblk *d)
{
	static const v2_disk_dqblk zero = {};
	return !memcmp(d, &zero, sizeof(zero));
}

// Returns a block number or a negative error. It takes the head of the free list if there is one
// and otherwise appends a block, raising dqi_blocks only once the write has succeeded. A block
// from the list may still hold old contents on disk, so callers start from a zeroed buffer and
// write that.
[[nodiscard]] int get_free_dqblk(struct super_block *sb, int type)
{
	dqbuf_t buf = getdqbuf();
	if (!buf)
		return -ENOMEM;
	struct v2_mem_dqinfo &info = v2info(sb, type);
	int ret;
	if (info.dqi_free_blk) {
		const u32 blk = info.dqi_free_blk;
		ret = (int)read_blk(sb, type, blk, buf);
		if (ret >= 0) {
			info.dqi_free_blk = dh(buf)->dqdh_next_free;
			ret = (int)blk;
		}
	} else {
		memset(buf, 0, V2_DQBLKSIZE);
		ret = (int)write_blk(sb, type, info.dqi_blocks, buf);
		if (ret >= 0)
			ret = (int)info.dqi_blocks++;
	}
	if (ret >= 0)
		mark_info_dirty(sb, type);
	freedqbuf(buf);
	return ret;
}

// Makes the block the new head of the free list. Just the header fields change, and whatever else
// was in buf goes to disk with them, which does no harm as the block is zeroed on reuse.
int put_free_dqblk(struct super_block *sb, int type, dqbuf_t buf, u32 blk)
{
	struct v2_mem_dqinfo &info = v2info(sb, type);
	dh(buf)->dqdh_next_free = info.dqi_free_blk;
	dh(buf)->dqdh_prev_free = 0;
	dh(buf)->dqdh_entries = 0;
	info.dqi_free_blk = blk;
	mark_info_dirty(sb, type);
	const ssize_t err = write_blk(sb, type, blk, buf);
	return err < 0 ? (int)err : 0;
}

// Unlinks blk from the list of blocks with free slots. Its neighbours are rewritten to point at
// each other; with no previous block it was the head, so dqi_free_entry moves on instead. The
// links are also cleared in buf, the caller's copy, because the caller goes on to write that
// buffer.
int remove_free_dqentry(struct super_block *sb, int type, dqbuf_t buf, u32 blk)
{
	dqbuf_t tmpbuf = getdqbuf();
	if (!tmpbuf)
		return -ENOMEM;
	const u32 nextblk = dh(buf)->dqdh_next_free, prevblk = dh(buf)->dqdh_prev_free;
	ssize_t err = 0;
	if (nextblk) {
		if ((err = read_blk(sb, type, nextblk, tmpbuf)) < 0)
			goto out;
		dh(tmpbuf)->dqdh_prev_free = prevblk;
		if ((err = write_blk(sb, type, nextblk, tmpbuf)) < 0)
			goto out;
	}
	if (prevblk) {
		if ((err = read_blk(sb, type, prevblk, tmpbuf)) < 0)
			goto out;
		dh(tmpbuf)->dqdh_next_free = nextblk;
		if ((err = write_blk(sb, type, prevblk, tmpbuf)) < 0)
			goto out;
	} else {
		v2info(sb, type).dqi_free_entry = nextblk;
		mark_info_dirty(sb, type);
	}
	freedqbuf(tmpbuf);
	dh(buf)->dqdh_next_free = dh(buf)->dqdh_prev_free = 0;
	// A failure here is only logged: the neighbours have already let go of the block, and both
	// callers write buf again afterwards.
	if (write_blk(sb, type, blk, buf) < 0)
		printk(KERN_ERR "VFS: Can't write block (%u) with free entries.\n", blk);
	return 0;
out:
	freedqbuf(tmpbuf);
	return (int)err;
}

// The block is written with its forward link before the old head points back to it and before
// dqi_free_entry names it, so an error on the way leaves the list starting at the old head.
int insert_free_dqentry(struct super_block *sb, int type, dqbuf_t buf, u32 blk)
{
	struct v2_mem_dqinfo &info = v2info(sb, type);
	dh(buf)->dqdh_next_free = info.dqi_free_entry;
	dh(buf)->dqdh_prev_free = 0;
	ssize_t err = write_blk(sb, type, blk, buf);
	if (err < 0)
		return (int)err;
	if (info.dqi_free_entry) {
		dqbuf_t tmpbuf = getdqbuf();
		if (!tmpbuf)
			return -ENOMEM;
		err = read_blk(sb, type, info.dqi_free_entry, tmpbuf);
		if (err >= 0) {
			dh(tmpbuf)->dqdh_prev_free = blk;
			err = write_blk(sb, type, info.dqi_free_entry, tmpbuf);
		}
		freedqbuf(tmpbuf);
		if (err < 0)
			return (int)err;
	}
	info.dqi_free_entry = blk;
	mark_info_dirty(sb, type);
	return 0;
}

// Reserves a slot and stores its file position in dq_off; returns the data block, or 0 with *err
// negative. The slot itself stays empty on disk, with only the count raised, until v2_write_dquot
// writes the entry there.
u32 find_free_dqentry(struct dquot *dquot, int *err)
{
	struct super_block *sb = dquot->dq_sb;
	const int type = dquot->dq_type;
	struct v2_mem_dqinfo &info = v2info(sb, type);
	dqbuf_t buf = getdqbuf();
	if (!buf) {
		*err = -ENOMEM;
		return 0;
	}
	u32 blk;
	if (info.dqi_free_entry) {
		blk = info.dqi_free_entry;
		if ((*err = (int)read_blk(sb, type, blk, buf)) < 0)
			goto out_buf;
	} else {
		const int got = get_free_dqblk(sb, type);
		if (got < 0) {
			*err = got;
			goto out_buf;
		}
		blk = (u32)got;
		// get_free_dqblk hands over no contents, so the block starts as zeros: no entries, no
		// links. It can become the head directly because the list was empty.
		memset(buf, 0, V2_DQBLKSIZE);
		info.dqi_free_entry = blk;
		mark_info_dirty(sb, type);
	}
	// This reservation may fill the block. With 20 entries, 20 + 1 reaches 21, so the block leaves
	// the list before the count goes up; with 19 it stays.
	if (dh(buf)->dqdh_entries + 1 >= (int)V2_DQSTRINBLK) {
		if ((*err = remove_free_dqentry(sb, type, buf, blk)) < 0) {
			printk(KERN_ERR "VFS: find_free_dqentry(): Can't remove block (%u) from entry free list.\n", blk);
			goto out_buf;
		}
	}
	dh(buf)->dqdh_entries++;
	{
		unsigned i = 0;
		while (i < V2_DQSTRINBLK && !empty_entry(&entries(buf)[i]))
			i++;
		if (i == V2_DQSTRINBLK) {
			printk(KERN_ERR "VFS: find_free_dqentry(): Data block full but it shouldn't.\n");
			*err = -EIO;
			goto out_buf;
		}
		if ((*err = (int)write_blk(sb, type, blk, buf)) < 0) {
			printk(KERN_ERR "VFS: find_free_dqentry(): Can't write quota data block %u.\n", blk);
			goto out_buf;
		}
		// Slot 2 of block 5 lies at 5 * 1024 + 16 + 2 * 48 = 5232. free_dqentry undoes this sum to
		// find the block and slot again.
		dquot->dq_off = (loff_t)blk * V2_DQBLKSIZE + sizeof(v2_disk_dqdbheader) + i * sizeof(v2_disk_dqblk);
	}
	freedqbuf(buf);
	return blk;
out_buf:
	freedqbuf(buf);
	return 0;
}

// Walks down by the bytes of the id and creates missing tree blocks on the way. A zero *treeblk
// asks for a new block, whose number is returned through the same pointer for the level above to
// store. At the last depth the reference leads to a data block and must still be empty, since each
// id has one entry.
int do_insert_tree(struct dquot *dquot, u32 *treeblk, int depth)
{
	struct super_block *sb = dquot->dq_sb;
	const int type = dquot->dq_type;
	dqbuf_t buf = getdqbuf();
	if (!buf)
		return -ENOMEM;
	bool newact = false;
	int ret = 0;
	if (!*treeblk) {
		ret = get_free_dqblk(sb, type);
		if (ret < 0)
			goto out_buf;
		*treeblk = (u32)ret;
		memset(buf, 0, V2_DQBLKSIZE);
		newact = true;
	} else if ((ret = (int)read_blk(sb, type, *treeblk, buf)) < 0) {
		printk(KERN_ERR "VFS: Can't read tree quota block %u.\n", *treeblk);
		goto out_buf;
	}
	{
		u32 *ref = refs(buf);
		u32 newblk = ref[get_index(dquot->dq_id, depth)];
		const bool newson = !newblk;
		if (depth == (int)V2_DQTREEDEPTH - 1) {
			if (newblk) {
				printk(KERN_ERR "VFS: Inserting already present quota entry (block %u).\n",
				       ref[get_index(dquot->dq_id, depth)]);
				ret = -EIO;
				goto out_buf;
			}
			newblk = find_free_dqentry(dquot, &ret);
		} else {
			ret = do_insert_tree(dquot, &newblk, depth + 1);
		}
		// A reference is written only after everything below it has succeeded, so a failed insert
		// leaves no pointer to an unfinished branch. A tree block created at this level is then
		// returned to the free list.
		if (newson && ret >= 0) {
			ref[get_index(dquot->dq_id, depth)] = newblk;
			ret = (int)write_blk(sb, type, *treeblk, buf);
		} else if (newact && ret < 0) {
			put_free_dqblk(sb, type, buf, *treeblk);
		}
	}
out_buf:
	freedqbuf(buf);
	return ret;
}

int v2_check_quota_file(struct super_block *sb, int type)
{
	v2_disk_dqheader dqhead;
	const ssize_t size = sb->s_op->quota_read(sb, type, (char *)&dqhead, sizeof(dqhead), 0);
	if (size != (ssize_t)sizeof(dqhead)) {
		printk("quota_v2: failed read expected=%zd got=%zd\n", (ssize_t)sizeof(dqhead), size);
		return 0;
	}
	return dqhead.dqh_magic == V2_DQMAGICS[type] && dqhead.dqh_version == V2_DQVERSION;
}

int v2_read_file_info(struct super_block *sb, int type)
{
	v2_disk_dqinfo dinfo;
	struct mem_dqinfo *info = &sb_dqopt(sb)->info[type];
	const ssize_t size = sb->s_op->quota_read(sb, type, (char *)&dinfo, sizeof(dinfo), V2_DQINFOOFF);
	if (size != (ssize_t)sizeof(dinfo)) {
		printk(KERN_WARNING "Can't read info structure on device %s.\n", sb->s_id);
		return -1;
	}
	info->dqi_bgrace = dinfo.dqi_bgrace;
	info->dqi_igrace = dinfo.dqi_igrace;
	info->dqi_flags = dinfo.dqi_flags;
	info->v2.dqi_blocks = dinfo.dqi_blocks;
	info->v2.dqi_free_blk = dinfo.dqi_free_blk;
	info->v2.dqi_free_entry = dinfo.dqi_free_entry;
	return 0;
}

int v2_write_file_info(struct super_block *sb, int type)
{
	v2_disk_dqinfo dinfo;
	struct mem_dqinfo *info = &sb_dqopt(sb)->info[type];
	{
		SpinGuard g(&dq_data_lock);
		// The dirty flag is cleared in the same locked section that copies the values. A change
		// made after the lock is released sets it again and is not lost.
		info->dqi_flags &= ~DQF_INFO_DIRTY;
		dinfo.dqi_bgrace = info->dqi_bgrace;
		dinfo.dqi_igrace = info->dqi_igrace;
		dinfo.dqi_flags = (u32)(info->dqi_flags & DQF_MASK);
	}
	dinfo.dqi_blocks = info->v2.dqi_blocks;
	dinfo.dqi_free_blk = info->v2.dqi_free_blk;
	dinfo.dqi_free_entry = info->v2.dqi_free_entry;
	const ssize_t size = sb->s_op->quota_write(sb, type, (const char *)&dinfo, sizeof(dinfo), V2_DQINFOOFF);
	if (size != (ssize_t)sizeof(dinfo)) {
		printk(KERN_WARNING "Can't write info structure on device %s.\n", sb->s_id);
		return -1;
	}
	return 0;
}

void disk2memdqb(struct mem_dqblk *m, const v2_disk_dqblk *d)
{
	m->dqb_ihardlimit = d->dqb_ihardlimit;
	m->dqb_isoftlimit = d->dqb_isoftlimit;
	m->dqb_curinodes = d->dqb_curinodes;
	m->dqb_bhardlimit = d->dqb_bhardlimit;
	m->dqb_bsoftlimit = d->dqb_bsoftlimit;
	m->dqb_curspace = d->dqb_curspace;
	m->dqb_btime = (s32)d->dqb_btime;
	m->dqb_itime = (s32)d->dqb_itime;
}

void mem2diskdqb(v2_disk_dqblk *d, const struct mem_dqblk *m, u32 id)
{
	d->dqb_ihardlimit = m->dqb_ihardlimit;
	d->dqb_isoftlimit = m->dqb_isoftlimit;
	d->dqb_curinodes = m->dqb_curinodes;
	d->dqb_bhardlimit = m->dqb_bhardlimit;
	d->dqb_bsoftlimit = m->dqb_bsoftlimit;
	d->dqb_curspace = m->dqb_curspace;
	// Widened through s64 so that a negative time keeps its sign: -1 is stored as 64 one bits, and
	// disk2memdqb's cast to s32 gives -1 back.
	d->dqb_btime = (u64)(s64)m->dqb_btime;
	d->dqb_itime = (u64)(s64)m->dqb_itime;
	d->dqb_id = id;
}

// A zero dq_off means the id has no entry in the file yet, so the tree path and a slot are made
// first. After that, and on every later call, the entry is overwritten in place at dq_off.
int v2_write_dquot(struct dquot *dquot)
{
	if (!dquot->dq_off) {
		u32 root = V2_DQTREEOFF;
		const int ret = do_insert_tree(dquot, &root, 0);
		if (ret < 0) {
			printk(KERN_ERR "VFS: Error %zd occurred while creating quota.\n", (ssize_t)ret);
			return ret;
		}
	}
	v2_disk_dqblk ddquot;
	{
		SpinGuard g(&dq_data_lock);
		mem2diskdqb(&ddquot, &dquot->dq_dqb, dquot->dq_id);
		// An all-zero entry would read back as a free slot.
		if (empty_entry(&ddquot))
			ddquot.dqb_itime = 1;
	}
	const ssize_t ret = dquot->dq_sb->s_op->quota_write(dquot->dq_sb, dquot->dq_type, (const char *)&ddquot,
							     sizeof(ddquot), dquot->dq_off);
	if (ret != (ssize_t)sizeof(ddquot)) {
		printk(KERN_WARNING "VFS: dquota write failed on dev %s\n", dquot->dq_sb->s_id);
		return ret < 0 ? (int)ret : -ENOSPC;
	}
	dqstats.writes++;
	return 0;
}

// Gives the slot back and clears dq_off. The block takes one of three ways: with its last entry
// gone it moves to the list of unused blocks, if it was full it rejoins the list of blocks with
// free slots, and otherwise it is just written.
int free_dqentry(struct dquot *dquot, u32 blk)
{
	struct super_block *sb = dquot->dq_sb;
	const int type = dquot->dq_type;
	if ((u64)dquot->dq_off / V2_DQBLKSIZE != blk) {
		printk(KERN_ERR "VFS: Quota structure has offset to other block (%u) than it should (%u).\n", blk,
		       (u32)((u64)dquot->dq_off / V2_DQBLKSIZE));
		return 0;
	}
	dqbuf_t buf = getdqbuf();
	if (!buf)
		return -ENOMEM;
	int ret = (int)read_blk(sb, type, blk, buf);
	if (ret < 0) {
		printk(KERN_ERR "VFS: Can't read quota data block %u\n", blk);
		goto out_buf;
	}
	if (dh(buf)->dqdh_entries)
		dh(buf)->dqdh_entries--;
	if (!dh(buf)->dqdh_entries) {
		if ((ret = remove_free_dqentry(sb, type, buf, blk)) < 0 ||
		    (ret = put_free_dqblk(sb, type, buf, blk)) < 0) {
			printk(KERN_ERR "VFS: Can't move quota data block (%u) to free list.\n", blk);
			goto out_buf;
		}
	} else {
		// For offset 5232 the remainder is 112, and (112 - 16) / 48 gives slot 2.
		const unsigned slot = (unsigned)(((u64)dquot->dq_off % V2_DQBLKSIZE - sizeof(v2_disk_dqdbheader)) /
						 sizeof(v2_disk_dqblk));
		memset(&entries(buf)[slot < V2_DQSTRINBLK ? slot : 0], 0, sizeof(v2_disk_dqblk));
		// A count of 20 after the decrement means the block was full and therefore on no list.
		// insert_free_dqentry also writes the block, so the cleared slot reaches disk with it.
		if (dh(buf)->dqdh_entries == V2_DQSTRINBLK - 1) {
			if ((ret = insert_free_dqentry(sb, type, buf, blk)) < 0) {
				printk(KERN_ERR "VFS: Can't insert quota data block (%u) to free entry list.\n", blk);
				goto out_buf;
			}
		} else if ((ret = (int)write_blk(sb, type, blk, buf)) < 0) {
			printk(KERN_ERR "VFS: Can't write quota data block %u\n", blk);
			goto out_buf;
		}
	}
	dquot->dq_off = 0;
	ret = 0;
out_buf:
	freedqbuf(buf);
	return ret;
}

// Goes down to the entry first and prunes on the way back. A level that frees its block sets *blk
// to 0, which tells the level above to clear its reference and check whether it has become empty
// too.
int remove_tree(struct dquot *dquot, u32 *blk, int depth)
{
	struct super_block *sb = dquot->dq_sb;
	const int type = dquot->dq_type;
	dqbuf_t buf = getdqbuf();
	if (!buf)
		return -ENOMEM;
	int ret = (int)read_blk(sb, type, *blk, buf);
	if (ret < 0) {
		printk(KERN_ERR "VFS: Can't read quota data block %u\n", *blk);
		goto out_buf;
	}
	{
		u32 newblk = refs(buf)[get_index(dquot->dq_id, depth)];
		if (depth == (int)V2_DQTREEDEPTH - 1) {
			ret = free_dqentry(dquot, newblk);
			newblk = 0;
		} else {
			ret = remove_tree(dquot, &newblk, depth + 1);
		}
		if (ret >= 0 && !newblk) {
			refs(buf)[get_index(dquot->dq_id, depth)] = 0;
			unsigned i = 0;
			while (i < V2_DQBLKSIZE / sizeof(u32) && !refs(buf)[i])
				i++;
			// The root stays even when empty, because lookups and inserts start at that fixed
			// block.
			if (i == V2_DQBLKSIZE / sizeof(u32) && *blk != V2_DQTREEOFF) {
				put_free_dqblk(sb, type, buf, *blk);
				*blk = 0;
			} else if ((ret = (int)write_blk(sb, type, *blk, buf)) < 0) {
				printk(KERN_ERR "VFS: Can't write quota tree block %u.\n", *blk);
			}
		}
	}
out_buf:
	freedqbuf(buf);
	return ret < 0 ? ret : 0;
}

int v2_delete_dquot(struct dquot *dquot)
{
	if (!dquot->dq_off)
		return 0;
	u32 root = V2_DQTREEOFF;
	return remove_tree(dquot, &root, 0);
}

// A block on a lookup's way down, in a new buffer; null with *err set.
dqbuf_t read_lookup_blk(struct dquot *dquot, u32 blk, loff_t *err)
{
	dqbuf_t buf = getdqbuf();
	if (!buf) {
		*err = -ENOMEM;
		return nullptr;
	}
	*err = read_blk(dquot->dq_sb, dquot->dq_type, blk, buf);
	if (*err < 0) {
		printk(KERN_ERR "VFS: Can't read quota tree block %u.\n", blk);
		freedqbuf(buf);
		return nullptr;
	}
	return buf;
}

loff_t find_block_dqentry(struct dquot *dquot, u32 blk)
{
	loff_t ret;
	dqbuf_t buf = read_lookup_blk(dquot, blk, &ret);
	if (!buf)
		return ret;
	unsigned i = 0;
	const v2_disk_dqblk *e = entries(buf);
	// Unused slots also carry id 0, so a search for id 0 has to pass over all-zero entries.
	// v2_write_dquot never writes an all-zero entry, which keeps a real one for id 0 recognisable.
	if (dquot->dq_id)
		while (i < V2_DQSTRINBLK && e[i].dqb_id != dquot->dq_id)
			i++;
	else
		while (i < V2_DQSTRINBLK && (e[i].dqb_id || empty_entry(&e[i])))
			i++;
	if (i == V2_DQSTRINBLK) {
		printk(KERN_ERR "VFS: Quota for id %u referenced but not present.\n", dquot->dq_id);
		ret = -EIO;
	} else {
		ret = (loff_t)blk * V2_DQBLKSIZE + sizeof(v2_disk_dqdbheader) + i * sizeof(v2_disk_dqblk);
	}
	freedqbuf(buf);
	return ret;
}

// Returns the entry's file position, 0 if the id has none, or a negative error. Zero can't be a
// real position because it lies in the header block. The buffer is freed before going deeper, so a
// lookup holds one at a time.
loff_t find_tree_dqentry(struct dquot *dquot, u32 blk, int depth)
{
	loff_t ret;
	dqbuf_t buf = read_lookup_blk(dquot, blk, &ret);
	if (!buf)
		return ret;
	const u32 next = refs(buf)[get_index(dquot->dq_id, depth)];
	freedqbuf(buf);
	if (!next)
		return 0;
	if (depth < (int)V2_DQTREEDEPTH - 1)
		return find_tree_dqentry(dquot, next, depth + 1);
	return find_block_dqentry(dquot, next);
}

int v2_read_dquot(struct dquot *dquot)
{
	const int type = dquot->dq_type;
	if (!sb_dqopt(dquot->dq_sb)->files[type]) {
		printk(KERN_ERR "VFS: Quota invalidated while reading!\n");
		return -EIO;
	}
	const loff_t offset = find_tree_dqentry(dquot, V2_DQTREEOFF, 0);
	int ret = 0;
	// No entry is a normal result, not an error: the dquot gets zero limits and usage, DQ_FAKE,
	// and a return of 0. With dq_off left at 0, a later write will create the entry.
	if (offset <= 0) {
		if (offset < 0)
			printk(KERN_ERR "VFS: Can't read quota structure for id %u.\n", dquot->dq_id);
		dquot->dq_off = 0;
		set_bit(DQ_FAKE, &dquot->dq_flags);
		memset(&dquot->dq_dqb, 0, sizeof(struct mem_dqblk));
		ret = (int)offset;
	} else {
		dquot->dq_off = offset;
		v2_disk_dqblk ddquot;
		const ssize_t got = dquot->dq_sb->s_op->quota_read(dquot->dq_sb, type, (char *)&ddquot,
								    sizeof(ddquot), offset);
		if (got != (ssize_t)sizeof(ddquot)) {
			printk(KERN_ERR "VFS: Error while reading quota structure for id %u.\n", dquot->dq_id);
			memset(&ddquot, 0, sizeof(ddquot));
			ret = got < 0 ? (int)got : -EIO;
		} else {
			// Undoes the mark v2_write_dquot puts on an otherwise all-zero entry, so its dqb_itime
			// of 1 is not taken for a real time.
			v2_disk_dqblk only_itime = {};
			only_itime.dqb_itime = 1;
			if (!memcmp(&ddquot, &only_itime, sizeof(ddquot)))
				ddquot.dqb_itime = 0;
		}
		disk2memdqb(&dquot->dq_dqb, &ddquot);
		const struct mem_dqblk &b = dquot->dq_dqb;
		// An entry without limits is marked too, so that v2_release_dquot can drop it once its
		// usage is also zero.
		if (!b.dqb_bhardlimit && !b.dqb_bsoftlimit && !b.dqb_ihardlimit && !b.dqb_isoftlimit)
			set_bit(DQ_FAKE, &dquot->dq_flags);
	}
	dqstats.reads++;
	return ret;
}

// Only an entry with neither limits nor usage is removed from the file, as a later lookup that
// finds nothing yields the same zeros.
int v2_release_dquot(struct dquot *dquot)
{
	if (test_bit(DQ_FAKE, &dquot->dq_flags) && !(dquot->dq_dqb.dqb_curinodes | dquot->dq_dqb.dqb_curspace))
		return v2_delete_dquot(dquot);
	return 0;
}

const struct quota_format_ops v2_format_ops = {
	.check_quota_file = v2_check_quota_file,
	.read_file_info = v2_read_file_info,
	.write_file_info = v2_write_file_info,
	.free_file_info = nullptr,
	.read_dqblk = v2_read_dquot,
	.commit_dqblk = v2_write_dquot,
	.release_dqblk = v2_release_dquot,
};

} // namespace

struct quota_format_type v2_quota_format = {
	.qf_fmt_id = QFMT_VFS_V0,
	.qf_ops = &v2_format_ops,
	.qf_owner = nullptr,
	.qf_next = nullptr,
};

static int __init init_v2_quota_format(void) { return register_quota_format(&v2_quota_format); }
module_init(init_v2_quota_format);
