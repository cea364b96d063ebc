// The page lock: PG_locked, with sleepers on the page's bit-wait queue. The
// page cache that reads and writes file pages under it joins this unit.
#include <kavix/pagemap.h>
#include <kavix/sched.h>
#include <kavix/wait.h>
#include <asm/bug.h>

static int sleep_on_page(void *)
{
	io_schedule();
	return 0;
}

KAPI void __lock_page(struct page *page)
{
	out_of_line_wait_on_bit_lock(&page->flags, PG_locked, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

KAPI void unlock_page(struct page *page)
{
	if (!TestClearPageLocked(page))
		BUG();
	wake_up_bit(&page->flags, PG_locked);
}
