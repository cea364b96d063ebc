// zisofs: iso9660 files stored as independent zlib blocks behind a table
// of block offsets, inflated a whole block at a time into every cached
// page of that block. One zlib workspace serves all readers under
// zisofs_zlib_lock; device reads happen before it is taken.
#include "isofs.h"
#include <kavix/pagemap.h>
#include <kavix/highmem.h>
#include <kavix/mutex.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/printk.h>
#include <kavix/mm.h>
#include <kavix/backing-dev.h>
#include <zlib.h>

namespace {

DEFINE_MUTEX(zisofs_zlib_lock);

// The workspace: inflate's state, then its 32 KB window, the two pieces
// zlib asks for on each stream, in that order.
unsigned char *zisofs_workspace;
// The used count is an offset into the workspace: allocations move it forward, and a new stream
// resets it to 0.
size_t zisofs_workspace_size, zisofs_workspace_used;
// Output of pages that could not be grabbed goes here.
unsigned char *zisofs_sink_page;

// Hands out consecutive pieces rounded up to 8 bytes to keep them aligned: a request for 13 takes
// 16. When the space runs out, Z_NULL makes zlib report Z_MEM_ERROR.
voidpf zisofs_zalloc(voidpf, uInt items, uInt size)
{
	const size_t want = ((size_t)items * size + 7) & ~(size_t)7;
	if (want > zisofs_workspace_size - zisofs_workspace_used)
		return Z_NULL;
	void *p = zisofs_workspace + zisofs_workspace_used;
	zisofs_workspace_used += want;
	return p;
}

// Pieces are never returned singly; resetting zisofs_workspace_used reclaims them all.
void zisofs_zfree(voidpf, voidpf) {}

// Upper limit on the compressed size of b bytes. For 32768 it gives 32768 + 4096 + 512 + 11 =
// 37387.
constexpr unsigned long deflate_bound(unsigned long b) { return b + (b + 7) / 8 + (b + 63) / 64 + 11; }

u32 le32(const char *p) { return isonum_731(p); }

// The table word at byte `ptr` of the file, or false with the reason
// printed.
bool read_table_word(struct inode *inode, unsigned long ptr, u32 *out, unsigned long blk)
{
	const unsigned bufshift = inode->i_sb->s_blocksize_bits;
	// With 2048-byte blocks, ptr 5000 is block 2, offset 904. Callers pass multiples of 4, so a
	// word never straddles two blocks.
	struct buffer_head *bh = isofs_bread(inode, ptr >> bufshift);
	if (!bh) {
		printk(KERN_DEBUG "zisofs: Null buffer on reading block table, inode = %lu, block = %lu\n",
		       inode->i_ino, blk);
		return false;
	}
	if (!buffer_uptodate(bh)) {
		printk(KERN_DEBUG "zisofs: Failed to read block table, inode = %lu, block = %lu\n", inode->i_ino, blk);
		brelse(bh);
		return false;
	}
	*out = le32(bh->b_data + (ptr & (inode->i_sb->s_blocksize - 1)));
	brelse(bh);
	return true;
}

// The page arrives locked and must be unlocked on every path. The result depends on this page
// alone; its neighbours in the block are filled as a bonus.
int zisofs_readpage(struct file *, struct page *page)
{
	struct inode *inode = page->mapping->host;
	struct address_space *mapping = inode->i_mapping;
	const isofs_inode *ei = ISOFS_I(inode);
	const unsigned block_shift = ei->format_parm[1];
	const unsigned long block_size = 1ul << block_shift;
	const unsigned block_pages = 1u << (block_shift - PAGE_SHIFT);
	// Rounded up, so with 4 KB pages a file of 8193 bytes has 3 pages, with indexes 0 to 2.
	const unsigned long maxpage = (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const unsigned bufshift = inode->i_sb->s_blocksize_bits;
	const unsigned long bufsize = inode->i_sb->s_blocksize, bufmask = bufsize - 1;
	const unsigned long index = page->index;

	if (index >= maxpage) {
		clear_highpage(page);
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	// This array and the bits of completed both limit a block to 32 pages. A null entry means that
	// page's output is discarded.
	struct page *pages[32] = {};
	// With 8 pages to a block, index 13 gives xpage 5 and start_off 8.
	const unsigned xpage = (unsigned)(index & (block_pages - 1));
	const unsigned long start_off = index & ~(unsigned long)(block_pages - 1);
	for (unsigned i = 0; i < block_pages; i++) {
		// The requested page is already locked, so it must not be grabbed again. The others are
		// grabbed without waiting, since their holder may itself be waiting for a page locked
		// here.
		if (i == xpage) {
			pages[i] = page;
		} else if (start_off + i < maxpage && (pages[i] = grab_cache_page_nowait(mapping, start_off + i))) {
			if (PageUptodate(pages[i])) { // filled meanwhile: its output goes to the sink
				unlock_page(pages[i]);
				page_cache_release(pages[i]);
				pages[i] = nullptr;
			}
		}
		if (pages[i])
			ClearPageError(pages[i]);
	}

	int err = -EIO;
	unsigned completed = 0;
	const unsigned long block = index >> (block_shift - PAGE_SHIFT);
	// The table's position is kept in 4-byte words: a start of 4 and block 1 give byte 20. The
	// word after it, at byte 24, starts the next block and so ends this one.
	const unsigned long blockptr = ((unsigned long)ei->format_parm[0] + block) << 2;
	u32 cstart, cend;
	struct buffer_head **bhs = nullptr;
	unsigned long haveblocks = 0;
	if (!read_table_word(inode, blockptr, &cstart, block) || !read_table_word(inode, blockptr + 4, &cend, block))
		goto done;
	// Tested before the subtraction is used, as a reversed pair would wrap to a huge size. The
	// limit also bounds the buffer array allocated below.
	if (cstart > cend || cend - cstart > deflate_bound(block_size))
		goto done;
	if (cstart == cend) {
		// A block of zeros takes no room on the disc.
		for (unsigned i = 0; i < block_pages; i++) {
			if (!pages[i])
				continue;
			clear_highpage(pages[i]);
			SetPageUptodate(pages[i]);
			completed |= 1u << i;
		}
		err = 0;
		goto done;
	}
	{
		const unsigned long csize = cend - cstart;
		// Counts every device block touched. With 2048-byte blocks, bytes 3000 to 7000 give 4 - 1
		// = 3. The u64 keeps the rounding from wrapping when cend is near 4 GB.
		haveblocks = (unsigned long)((((u64)cend + bufmask) >> bufshift) - (cstart >> bufshift));
		bhs = (struct buffer_head **)kzalloc(haveblocks * sizeof(*bhs), GFP_KERNEL);
		if (!bhs) {
			err = -ENOMEM;
			goto done;
		}
		// Fewer blocks than asked may come back; from here haveblocks is the number to wait for
		// and release.
		haveblocks = (unsigned long)isofs_get_blocks(inode, cstart >> bufshift, bhs, haveblocks);
		ll_rw_block(READ, (int)haveblocks, bhs);
		for (unsigned long i = 0; i < haveblocks; i++)
			wait_on_buffer(bhs[i]);
		// Only the first buffer is required here. Later ones are tested when reached, so a bad one
		// still lets the pages before it complete.
		if (!haveblocks || !buffer_uptodate(bhs[0])) {
			printk(KERN_DEBUG "zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", 0, xpage,
			       (long)csize);
			goto done;
		}

		// Held until this scope is left, by goto done as well; it covers both the workspace and
		// the sink page.
		MutexGuard guard(&zisofs_zlib_lock);
		z_stream stream = {};
		stream.zalloc = zisofs_zalloc;
		stream.zfree = zisofs_zfree;
		// Must come before inflateInit, which already allocates from the workspace.
		zisofs_workspace_used = 0;
		int zerr = inflateInit(&stream);
		if (zerr != Z_OK) {
			if (zerr == Z_MEM_ERROR)
				err = -ENOMEM;
			printk(KERN_DEBUG "zisofs: zisofs_inflateInit returned %d\n", zerr);
			goto done;
		}
		// bufoff matters for the first buffer only. For bytes 3000 to 7000 and 2048-byte blocks it
		// is 952, so the first piece is 1096 bytes and 2904 are left.
		unsigned long curbh = 0, left = csize, bufoff = cstart & bufmask;
		// A zlib stream can only be read from its start, so unwanted pages are inflated too, into
		// the sink.
		for (unsigned fpage = 0; fpage < block_pages; fpage++) {
			void *out = pages[fpage] ? kmap(pages[fpage]) : zisofs_sink_page;
			stream.next_out = (Bytef *)out;
			stream.avail_out = PAGE_SIZE;
			const unsigned ao = PAGE_SIZE;
			bool stop = false;
			while (stream.avail_out) {
				if (!stream.avail_in && left) {
					if (curbh >= haveblocks || !buffer_uptodate(bhs[curbh])) {
						printk(KERN_DEBUG
						       "zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n",
						       fpage, xpage, (long)csize);
						stop = true;
						break;
					}
					const unsigned long n = bufsize - bufoff < left ? bufsize - bufoff : left;
					stream.next_in = (Bytef *)bhs[curbh]->b_data + bufoff;
					stream.avail_in = (uInt)n;
					left -= n;
					bufoff = 0;
					curbh++;
				} else if (!stream.avail_in) {
					printk(KERN_WARNING "zisofs: ZF read beyond end of input\n");
					stop = true;
					break;
				}
				const unsigned ai = stream.avail_in;
				zerr = inflate(&stream, Z_SYNC_FLUSH);
				// Not a failure: inflate has used up its input, and the next turn supplies more or
				// finds there is none.
				if (zerr == Z_BUF_ERROR && stream.avail_in == 0)
					continue;
				if (zerr != Z_OK) {
					if (zerr == Z_MEM_ERROR)
						err = -ENOMEM;
					if (zerr != Z_STREAM_END)
						printk(KERN_DEBUG
						       "zisofs: zisofs_inflate returned %d, inode = %lu, index = %lu, fpage = %d, xpage = %d, avail_in = %d, avail_out = %d, ai = %d, ao = %d\n",
						       zerr, inode->i_ino, index, fpage, xpage, stream.avail_in,
						       stream.avail_out, ai, ao);
					stop = true;
					break;
				}
			}
			// The data may end inside a page. If 5000 bytes come out, the second 4 KB page holds
			// 904 of them and gets 3192 zeros.
			if (stream.avail_out && zerr == Z_STREAM_END) {
				memset((char *)out + (PAGE_SIZE - stream.avail_out), 0, stream.avail_out);
				stream.avail_out = 0;
			}
			if (pages[fpage]) {
				kunmap(pages[fpage]);
				// A page cut short by an error is unmapped but not marked up to date, so its
				// partial data is not served.
				if (!stream.avail_out) {
					SetPageUptodate(pages[fpage]);
					completed |= 1u << fpage;
				}
			}
			if (stop)
				break;
		}
		inflateEnd(&stream);
	}
done:
	for (unsigned long i = 0; i < haveblocks; i++)
		brelse(bhs[i]);
	kfree(bhs);
	for (unsigned i = 0; i < block_pages; i++) {
		if (!pages[i])
			continue;
		// Only the requested page is marked with an error. Unfilled neighbours just stay not up to
		// date, so a later read tries them again. The requested page's reference stays with the
		// caller.
		if (i == xpage) {
			if (!(completed & (1u << i)))
				SetPageError(page);
			unlock_page(page);
			continue;
		}
		unlock_page(pages[i]);
		page_cache_release(pages[i]);
	}
	// An error further on in the block does not matter once this page is filled.
	if (completed & (1u << xpage))
		return 0;
	return err ? err : -EIO;
}

} // namespace

KAPI const struct address_space_operations zisofs_aops = {
	.readpage = zisofs_readpage,
};

namespace {

size_t zisofs_state_size;

// Boot only: inflate's state is private to zlib, so its size is what
// inflateInit asks for.
voidpf zisofs_measure_zalloc(voidpf, uInt items, uInt size)
{
	// inflateInit makes a single allocation, the state; zlib asks for the window only later, while
	// inflating.
	zisofs_state_size = (size_t)items * size;
	return kmalloc(zisofs_state_size, GFP_KERNEL);
}

void zisofs_measure_zfree(voidpf, voidpf p) { kfree(p); }

} // namespace

KAPI int __init zisofs_init(void)
{
	z_stream probe = {};
	probe.zalloc = zisofs_measure_zalloc;
	probe.zfree = zisofs_measure_zfree;
	if (inflateInit(&probe) != Z_OK)
		return -ENOMEM;
	inflateEnd(&probe);
	// The state is rounded just as zisofs_zalloc rounds it, so state and 32768-byte window fit
	// exactly.
	zisofs_workspace_size = ((zisofs_state_size + 7) & ~(size_t)7) + (1u << MAX_WBITS);
	zisofs_workspace = (unsigned char *)vmalloc(zisofs_workspace_size);
	if (!zisofs_workspace)
		return -ENOMEM;
	zisofs_sink_page = (unsigned char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!zisofs_sink_page) {
		vfree(zisofs_workspace);
		zisofs_workspace = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// No reader may still be running, since zisofs_readpage uses both buffers without checking them.
KAPI void zisofs_cleanup(void)
{
	kfree(zisofs_sink_page);
	vfree(zisofs_workspace);
	zisofs_sink_page = nullptr;
	zisofs_workspace = nullptr;
}
