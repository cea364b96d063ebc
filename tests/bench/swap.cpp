// One anonymous page out to a RAM-disk swap area and back, through the
// swap cache as reclaim and the fault path drive it: a slot, the cache, a
// synchronous write bio, the cache let go; then a read bio into a new
// cache page and the copy dropped once only the page holds the data. The
// page-table sides (unmapping, the fault) are left out: the extra use the
// entry would hold is taken and dropped by hand.
#include <kavix/bench.h>
#include <kavix/syscalls.h>
#include <kavix/swap.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>

namespace {

constexpr const char *DEV = "/bench-swap";
constexpr unsigned long AREA_PAGES = 4096; // the RAM disk's 16 MB
constexpr int ROUNDS = 512;

// A version-1 header over the whole RAM disk.
bool make_area(void)
{
	static unsigned char header[PAGE_SIZE];
	memset(header, 0, sizeof(header));
	header[swap_header::version] = 1;
	const u32 last = AREA_PAGES - 1;
	memcpy(header + swap_header::last_page, &last, 4);
	memcpy(header + swap_header::magic, "SWAPSPACE2", 10);
	long fd = sys_open(DEV, O_WRONLY, 0);
	if (fd < 0)
		return false;
	const bool ok = sys_write((unsigned)fd, (const char *)header, sizeof(header)) == (long)sizeof(header);
	sys_fsync((unsigned)fd);
	sys_close((unsigned)fd);
	return ok;
}

// Out: the page leaves memory with its contents in the slot (entry).
bool page_out(struct page *page, swp_entry_t *entry)
{
	*entry = get_swap_page(nullptr);
	if (!entry->val)
		return false;
	SetPageLocked(page);
	if (__add_to_swap_cache(page, *entry, GFP_KERNEL)) {
		ClearPageLocked(page);
		swap_free(*entry);
		return false;
	}
	swap_duplicate(*entry); // the page-table entry's use
	SetPageUptodate(page);
	clear_page_dirty_for_io(page);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	swap_writepage(page, &wbc);
	wait_on_page_writeback(page);
	lock_page(page);
	const int gone = remove_mapping(&swapper_space, page);
	unlock_page(page);
	return gone;
}

// In: a new page read from the slot, the slot freed.
struct page *page_in(swp_entry_t entry)
{
	struct page *page = read_swap_cache_async(entry, nullptr, 0);
	if (!page)
		return nullptr;
	lru_add_drain(); // as read-ahead does: the LRU's batch lets the page go
	lock_page(page);
	swap_free(entry); // the page-table entry's use
	remove_exclusive_swap_page(page);
	unlock_page(page);
	return page;
}

} // namespace

KBENCH_THREADS(swap)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	long err = sys_mknod(DEV, S_IFBLK | 0600, (1 << 8) | 15); // /dev/ram15, in the user form
	if (!err)
		err = make_area() ? sys_swapon(DEV, 0) : -EIO;
	if (err) {
		printk("bench swap: no swap area: %ld\n", err);
		goto out;
	}
	{
		u64 cycles = 0;
		int done = 0;
		bool intact = true;
		for (; done < ROUNDS; done++) {
			struct page *page = alloc_page(GFP_HIGHUSER);
			if (!page)
				break;
			u32 *words = (u32 *)kmap(page);
			words[0] = 0x5eed0000 + done;
			words[1023] = ~words[0];
			kunmap(page);
			swp_entry_t entry;
			const u64 t0 = bench_cycles();
			if (!page_out(page, &entry)) {
				put_page(page);
				break;
			}
			put_page(page);
			page = page_in(entry);
			const u64 t1 = bench_cycles();
			if (!page)
				break;
			words = (u32 *)kmap(page);
			intact = intact && PageUptodate(page) && words[0] == 0x5eed0000u + done && words[1023] == ~words[0];
			kunmap(page);
			put_page(page);
			cycles += t1 - t0;
		}
		if (done < ROUNDS || !intact)
			printk("bench swap: page out and in failed after %d rounds\n", done);
		else
			bench_report("swap", "page out+in through the swap cache, RAM disk", (unsigned long)done, cycles);
	}
	sys_swapoff(DEV);
out:
	sys_unlink(DEV);
	set_fs(old_fs);
}
