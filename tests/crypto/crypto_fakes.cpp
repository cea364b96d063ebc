// The fakes of crypto_fakes.h.
#include <gtest/gtest.h>
#include <cstdarg>
#include "hosted.h"
#include "crypto_fakes.h"
#include <kavix/completion.h>
#include <kavix/errno.h>
#include <kavix/highmem.h>
#include <kavix/module.h>
#include <kavix/notifier.h>
#include <kavix/rwsem.h>
#include <kavix/sched.h>
#include <kavix/sprintf.h>
#include <kavix/wait.h>

namespace cryptofake {
// Stands in for the kernel services that the cryptographic code calls, so that it runs as an
// ordinary process. Module requests are recorded and refused, and a wait on an unfinished
// completion is counted and returns at once. The notifier functions keep a real linked chain,
// while the contended paths of taking a semaphore fail the running test.
std::vector<std::string> module_requests;
int waits_not_done;

std::string hex(const u8 *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}
} // namespace cryptofake

extern "C" {
// Pages are the direct mapping of the buffer's address.
struct page *mem_map = nullptr;
void *kmap_atomic(struct page *page, int) { return lowmem_page_address(page); }
void kunmap_atomic(void *, int) {}

int request_module(const char *fmt, ...)
{
	char name[128];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	cryptofake::module_requests.push_back(name);
	// The request fails after it is recorded, so a lookup gains nothing from asking the loader.
	return -ENOENT;
}

int cond_resched(void) { return 0; }

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long)
{
	// Zero is the answer of a wait that timed out, nonzero that of one that completed in time.
	if (!x->done) {
		cryptofake::waits_not_done++;
		return 0;
	}
	return 1;
}
// The wait above leaves done as it is, so after this every later wait succeeds at once.
void complete_all(struct completion *x) { x->done += 0x40000000; }
void __init_waitqueue_head(wait_queue_head_t *q) { INIT_LIST_HEAD(&q->task_list); }

// The registry's notifier chain, walked in order of registration.
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	// p points at the link itself, so an empty chain and a tail take the same store.
	struct notifier_block **p = &nh->head;
	while (*p)
		p = &(*p)->next;
	nb->next = nullptr;
	*p = nb;
	return 0;
}
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	for (struct notifier_block **p = &nh->head; *p; p = &(*p)->next)
		if (*p == nb) {
			*p = nb->next;
			return 0;
		}
	return -ENOENT;
}
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;
	for (struct notifier_block *nb = nh->head; nb; nb = nb->next) {
		ret = nb->notifier_call(nb, val, v);
		// A stop bit keeps the event from the blocks behind; ret is the last callback's answer, or
		// NOTIFY_DONE for an empty chain.
		if (ret & NOTIFY_STOP_MASK)
			break;
	}
	return ret;
}

// Nothing contends: the slow paths of the semaphores are never taken.
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem)
{
	ADD_FAILURE() << "registry semaphore contended: a lock left held";
	return sem;
}
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem)
{
	ADD_FAILURE() << "registry semaphore contended: a lock left held";
	return sem;
}
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem) { return sem; }
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem) { return sem; }
}
