// Wait queues: adding and removing sleepers, the prepare/finish pair that
// the wait_event family is built on, the wake side that walks a queue's
// entries under its lock, and bit waits on the per-zone hashed queues. Every
// queue lock is taken with interrupts saved, so wake-ups may come from
// interrupt context.
#include <kavix/wait.h>
#include <kavix/sched.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/bitops.h>

KAPI void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(&q->lock);
	__add_wait_queue(q, wait);
}

KAPI void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(&q->lock);
	__add_wait_queue_tail(q, wait);
}

KAPI void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	SpinIrqSaveGuard guard(&q->lock);
	__remove_wait_queue(q, wait);
}

// The state is set after the entry is queued: a wake-up that comes between
// the caller's condition test and its schedule() finds it and makes it
// runnable again.
KAPI void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(&q->lock);
	if (list_empty(&wait->task_list))
		__add_wait_queue(q, wait);
	if (wait->private_)
		set_current_state(state);
}

KAPI void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	SpinIrqSaveGuard guard(&q->lock);
	if (list_empty(&wait->task_list))
		__add_wait_queue_tail(q, wait);
	if (wait->private_)
		set_current_state(state);
}

KAPI void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) { finish_wait_inline(q, wait); }

KAPI int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}

// ---- waking ------------------------------------------------------------------------

// nr_exclusive 0: every entry; else stop after that many exclusive entries
// woke something. Non-exclusive entries sit ahead of exclusive ones.
KAPI void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync, void *key)
{
	wake_queue_walk<true>(q, mode, nr_exclusive, sync, key);
}

// Under the queue's lock, taken with interrupts off.
KAPI noinline void __wake_up_walk_irqs_off(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync)
{
	wake_queue_walk<true, true>(q, mode, nr_exclusive, sync, nullptr);
}

KAPI void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	SpinIrqSaveGuard guard(&q->lock);
	wake_queue_walk<true, true>(q, mode, nr_exclusive, 0, key);
}

KAPI void __wake_up_locked(wait_queue_head_t *q, unsigned int mode) { __wake_up_common(q, mode, 1, 0, nullptr); }

KAPI void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	if (unlikely(!q))
		return;
	int sync = nr_exclusive ? 1 : 0;
	SpinIrqSaveGuard guard(&q->lock);
	wake_up_sync_locked(q, mode, nr_exclusive, sync);
}

KAPI void __wake_up_sync_irq(wait_queue_head_t *q, unsigned int mode)
{
	SpinIrqGuard guard(&q->lock);
	wake_up_sync_locked(q, mode, 1, 1);
}

// ---- bit waits ---------------------------------------------------------------------

KAPI int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue *wq = container_of(wait, struct wait_bit_queue, wait);
	if (wq->key.flags != key->flags || wq->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, (unsigned long *)key->flags))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// Words share the queues of the zone their page belongs to.
KAPI wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
	const int shift = BITS_PER_LONG == 32 ? 5 : 6;
	struct zone *zone = page_zone(virt_to_page(word));
	unsigned long val = (unsigned long)word << shift | bit;
	u32 hash = (u32)val * 0x9E370001U;
	return &zone->wait_table[hash >> (32 - zone->wait_table_bits)];
}

KAPI void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit)
{
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
	if (waitqueue_active(wq))
		__wake_up(wq, TASK_NORMAL, 1, &key);
}

KAPI void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

KAPI int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *), unsigned mode)
{
	int ret = 0;
	do {
		prepare_to_wait(wq, &q->wait, mode);
		if (test_bit(q->key.bit_nr, (unsigned long *)q->key.flags))
			ret = action(q->key.flags);
	} while (test_bit(q->key.bit_nr, (unsigned long *)q->key.flags) && !ret);
	finish_wait(wq, &q->wait);
	return ret;
}

// 0 with the bit set by the caller, or the action's non-zero result
// without owning the bit.
KAPI int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *), unsigned mode)
{
	int ret = 0;
	do {
		prepare_to_wait_exclusive(wq, &q->wait, mode);
		if (test_bit(q->key.bit_nr, (unsigned long *)q->key.flags)) {
			if ((ret = action(q->key.flags)))
				break;
		}
	} while (test_and_set_bit(q->key.bit_nr, (unsigned long *)q->key.flags));
	finish_wait(wq, &q->wait);
	return ret;
}

KAPI int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode)
{
	wait_queue_head_t *wq = bit_waitqueue(word, bit);
	DEFINE_WAIT_BIT(wait, word, bit);
	return __wait_on_bit(wq, &wait, action, mode);
}

KAPI int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode)
{
	wait_queue_head_t *wq = bit_waitqueue(word, bit);
	DEFINE_WAIT_BIT(wait, word, bit);
	return __wait_on_bit_lock(wq, &wait, action, mode);
}
