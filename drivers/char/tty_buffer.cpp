// Flip buffers: drivers store received characters (with a flag byte each)
// from interrupt context into a per-tty chain of small buffers; a work item
// later feeds the committed characters to the line discipline as fast as it
// has room.
#include <kavix/tty.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/kernel.h>

// Carries received characters from drivers to the line discipline through a chain of buffers
// running from buf.head to buf.tail. Drivers fill the tail and advance used, a push moves commit
// up to used, and flush_to_ldisc advances read up to commit, so read <= commit <= used holds in
// each buffer. buf.lock guards the chain and is dropped while the discipline receives. Small
// emptied buffers wait on buf.free for reuse. This set-up must run before any other call on the
// tty's buffers.
KAPI void tty_buffer_init(struct tty_struct *tty)
{
	spin_lock_init(&tty->buf.lock);
	tty->buf.head = nullptr;
	tty->buf.tail = nullptr;
	tty->buf.free = nullptr;
	tty->buf.memory_used = 0;
	INIT_DELAYED_WORK(&tty->buf.work, flush_to_ldisc);
}

// Drivers call in with interrupts off: the allocation must not sleep.
static struct tty_buffer *tty_buffer_alloc(struct tty_struct *tty, size_t size)
{
	// memory_used counts character capacity only, not the flag bytes or the header.
	if (tty->buf.memory_used + (int)size > TTY_FLIPBUF_LIMIT)
		return nullptr;
	// One block holds the characters and then as many flags: for size 256 the flags start at data
	// + 256.
	struct tty_buffer *p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC);
	if (!p)
		return nullptr;
	p->used = 0;
	p->size = (int)size;
	p->next = nullptr;
	p->commit = 0;
	p->read = 0;
	p->char_buf_ptr = (char *)p->data;
	p->flag_buf_ptr = (unsigned char *)p->char_buf_ptr + size;
	tty->buf.memory_used += (int)size;
	return p;
}

// Sizes are multiples of 256, so only 256-byte buffers are kept for reuse. Buffers on the free
// list do not count in memory_used; tty_buffer_find adds them back.
static void tty_buffer_free(struct tty_struct *tty, struct tty_buffer *b)
{
	tty->buf.memory_used -= b->size;
	WARN_ON(tty->buf.memory_used < 0);
	if (b->size >= 512) {
		kfree(b);
	} else {
		b->next = tty->buf.free;
		tty->buf.free = b;
	}
}

// Takes no lock, so nothing else may be using the tty any more.
KAPI void tty_buffer_free_all(struct tty_struct *tty)
{
	struct tty_buffer *b;
	while ((b = tty->buf.head) != nullptr) {
		tty->buf.head = b->next;
		kfree(b);
	}
	while ((b = tty->buf.free) != nullptr) {
		tty->buf.free = b->next;
		kfree(b);
	}
	tty->buf.tail = nullptr;
	tty->buf.memory_used = 0;
}

// The caller holds buf.lock.
static void __tty_buffer_flush(struct tty_struct *tty)
{
	struct tty_buffer *b;
	while ((b = tty->buf.head) != nullptr) {
		tty->buf.head = b->next;
		tty_buffer_free(tty, b);
	}
	tty->buf.tail = nullptr;
}

KAPI void tty_buffer_flush(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	if (test_bit(TTY_FLUSHING, &tty->flags)) {
		// The flush work is delivering: it empties the chain itself.
		set_bit(TTY_FLUSHPENDING, &tty->flags);
		spin_unlock_irqrestore(&tty->buf.lock, flags);
		// The lock has to be released before this sleep, since flush_to_ldisc needs it to empty
		// the chain, clear the bit and wake us.
		wait_event(tty->read_wait, test_bit(TTY_FLUSHPENDING, &tty->flags) == 0);
		return;
	}
	__tty_buffer_flush(tty);
	spin_unlock_irqrestore(&tty->buf.lock, flags);
}

static struct tty_buffer *tty_buffer_find(struct tty_struct *tty, size_t size)
{
	struct tty_buffer **tbh = &tty->buf.free;
	while (*tbh) {
		struct tty_buffer *t = *tbh;
		// The first buffer that is large enough is taken, not the best fit.
		if (t->size >= (int)size) {
			*tbh = t->next;
			t->next = nullptr;
			t->used = 0;
			t->commit = 0;
			t->read = 0;
			tty->buf.memory_used += t->size;
			return t;
		}
		tbh = &t->next;
	}
	// Rounds up to a multiple of 256: 300 becomes 512.
	size = (size + 0xFF) & ~(size_t)0xFF;
	return tty_buffer_alloc(tty, size);
}

// Returns how many characters the tail can take now: the full size, or what was left if no buffer
// could be had. Space is never split: with 10 left and 100 wanted, a new buffer is linked and the
// 10 stay unused.
KAPI int tty_buffer_request_room(struct tty_struct *tty, size_t size)
{
	SpinIrqSaveGuard guard(&tty->buf.lock);
	struct tty_buffer *b = tty->buf.tail;
	size_t left = b ? (size_t)(b->size - b->used) : 0;
	if (left < size) {
		struct tty_buffer *n = tty_buffer_find(tty, size);
		if (n) {
			if (b) {
				b->next = n;
				// A push commits only the tail, so the old tail must be committed as it is
				// replaced. Otherwise the flush could find nothing to read in it and free it with
				// characters inside.
				b->commit = b->used;
			} else {
				tty->buf.head = n;
			}
			tty->buf.tail = n;
		} else {
			size = left;
		}
	}
	return (int)size;
}

// Copies characters into the flip buffers, with their flags or all normal
// (flags null), as far as buffers can be had.
static int insert_flip(struct tty_struct *tty, const unsigned char *chars, const char *flags, size_t size)
{
	size_t copied = 0;
	// May copy fewer than asked. When no buffer can be had, one pass fills the room left, the next
	// gets 0 and ends the loop.
	do {
		size_t space = (size_t)tty_buffer_request_room(tty, size - copied);
		struct tty_buffer *tb = tty->buf.tail;
		if (!space || !tb)
			break;
		memcpy(tb->char_buf_ptr + tb->used, chars, space);
		if (flags) {
			memcpy(tb->flag_buf_ptr + tb->used, flags, space);
			flags += space;
		} else {
			memset(tb->flag_buf_ptr + tb->used, TTY_NORMAL, space);
		}
		// Advances used but not commit, so the flush does not see these characters until a push.
		tb->used += (int)space;
		copied += space;
		chars += space;
	} while (copied < size);
	return (int)copied;
}

KAPI int tty_insert_flip_string(struct tty_struct *tty, const unsigned char *chars, size_t size)
{
	return insert_flip(tty, chars, nullptr, size);
}

KAPI int tty_insert_flip_string_flags(struct tty_struct *tty, const unsigned char *chars, const char *flags,
				      size_t size)
{
	return insert_flip(tty, chars, flags, size);
}

// Reserves room that the driver fills itself. used has already moved, so all of the returned count
// must be written before the push; on 0 the pointer is not set.
KAPI int tty_prepare_flip_string(struct tty_struct *tty, unsigned char **chars, size_t size)
{
	int space = tty_buffer_request_room(tty, size);
	if (space) {
		struct tty_buffer *tb = tty->buf.tail;
		*chars = (unsigned char *)tb->char_buf_ptr + tb->used;
		memset(tb->flag_buf_ptr + tb->used, TTY_NORMAL, (size_t)space);
		tb->used += space;
	}
	return space;
}

KAPI int tty_prepare_flip_string_flags(struct tty_struct *tty, unsigned char **chars, char **flags, size_t size)
{
	int space = tty_buffer_request_room(tty, size);
	if (space) {
		struct tty_buffer *tb = tty->buf.tail;
		*chars = (unsigned char *)tb->char_buf_ptr + tb->used;
		*flags = (char *)tb->flag_buf_ptr + tb->used;
		tb->used += space;
	}
	return space;
}

KAPI void flush_to_ldisc(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, buf.work.work);
	// Without a discipline the characters stay queued for a later run.
	struct tty_ldisc *disc = tty_ldisc_ref(tty);
	if (!disc)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	set_bit(TTY_FLUSHING, &tty->flags);
	struct tty_buffer *head = tty->buf.head;
	if (head) {
		// Detaches the chain while delivering. buf.tail still points into it, so drivers can go on
		// appending whenever the lock is dropped.
		tty->buf.head = nullptr;
		for (;;) {
			int count = head->commit - head->read;
			if (!count) {
				// The last buffer is kept even when empty, because buf.tail refers to it.
				if (!head->next)
					break;
				struct tty_buffer *tbuf = head;
				head = head->next;
				tty_buffer_free(tty, tbuf);
				continue;
			}
			if (test_bit(TTY_FLUSHPENDING, &tty->flags))
				break;
			if (!tty->receive_room) {
				schedule_delayed_work(&tty->buf.work, 1);
				break;
			}
			if (count > (int)tty->receive_room)
				count = (int)tty->receive_room;
			const unsigned char *char_buf = (const unsigned char *)head->char_buf_ptr + head->read;
			const char *flag_buf = (const char *)head->flag_buf_ptr + head->read;
			// Advanced before the lock is dropped; the buffer itself stays, since only this loop
			// frees buffers while TTY_FLUSHING is set.
			head->read += count;
			spin_unlock_irqrestore(&tty->buf.lock, flags);
			disc->receive_buf(tty, char_buf, flag_buf, count);
			spin_lock_irqsave(&tty->buf.lock, flags);
		}
		tty->buf.head = head;
	}
	if (test_bit(TTY_FLUSHPENDING, &tty->flags)) {
		// Carries out the flush that tty_buffer_flush asked for during delivery, then wakes the
		// waiting caller.
		__tty_buffer_flush(tty);
		clear_bit(TTY_FLUSHPENDING, &tty->flags);
		wake_up(&tty->read_wait);
	}
	clear_bit(TTY_FLUSHING, &tty->flags);
	spin_unlock_irqrestore(&tty->buf.lock, flags);
	tty_ldisc_deref(disc);
}

KAPI void tty_schedule_flip(struct tty_struct *tty)
{
	{
		SpinIrqSaveGuard guard(&tty->buf.lock);
		if (tty->buf.tail)
			tty->buf.tail->commit = tty->buf.tail->used;
	}
	schedule_delayed_work(&tty->buf.work, 1);
}

KAPI void tty_flip_buffer_push(struct tty_struct *tty)
{
	{
		SpinIrqSaveGuard guard(&tty->buf.lock);
		if (tty->buf.tail)
			tty->buf.tail->commit = tty->buf.tail->used;
	}
	// With low_latency the discipline runs right here in the caller's context; otherwise it runs
	// from the work queue a tick later.
	if (tty->low_latency)
		flush_to_ldisc(&tty->buf.work.work);
	else
		schedule_delayed_work(&tty->buf.work, 1);
}
