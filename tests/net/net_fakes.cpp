// See net_fakes.h.
#include <cstdlib>
#include <cstring>
#include "hosted.h"
#include "fake_cpu.h"
#include "net_fakes.h"
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

namespace netfake {
struct ve_struct env;
int bh_depth;
static struct task_struct task;
static long pages_live;

// A page frame and its bytes.
struct frame {
	struct page page;
	unsigned char bytes[4096];
};

long live_pages() { return pages_live; }

struct page *new_page(unsigned char fill)
{
	auto *f = (struct frame *)calloc(1, sizeof(struct frame));
	atomic_set(&f->page._count, 1);
	memset(f->bytes, fill, sizeof(f->bytes));
	pages_live++;
	return &f->page;
}

unsigned char *page_bytes(struct page *page) { return ((struct frame *)page)->bytes; }

// The task is current from the first use on.
static struct init {
	init()
	{
		task.ve_task_info.exec_env = &env;
		fakecpu::thread.task = &task;
	}
} init_task_once;
} // namespace netfake

extern "C" {
struct page *mem_map;
void local_bh_disable(void) { netfake::bh_depth++; }
void local_bh_enable(void) { netfake::bh_depth--; }
void local_bh_enable_ip(unsigned long) { netfake::bh_depth--; }
struct page *alloc_pages(gfp_t, unsigned int) { return netfake::new_page(0); }
void put_page(struct page *page)
{
	if (atomic_dec_and_test(&page->_count)) {
		netfake::pages_live--;
		free(page);
	}
}
void *page_address(struct page *page) { return netfake::page_bytes(page); }
void *kmap(struct page *page) { return netfake::page_bytes(page); }
void kunmap(struct page *) {}
void *kmap_atomic(struct page *page, int) { return netfake::page_bytes(page); }
void kunmap_atomic(void *, int) {}
void *__kmalloc_track_caller(size_t size, gfp_t flags, void *) { return __kmalloc(size, flags); }
unsigned long __copy_from_user_ll_nozero(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	return __copy_from_user_ll_nozero(to, from, n);
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n) { return __copy_to_user_ll(to, from, n); }
}
