// The byte FIFO's allocation and its two copies. The barriers pair up: the
// producer reads out before it writes the buffer and publishes in after; the
// consumer reads in before it reads the buffer and publishes out after.
#include <kavix/kfifo.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/kernel.h>
#include <kavix/mm_sizing.h>
#include <asm/atomic.h>
#include <asm/bug.h>

// Keeps bytes in a ring whose in and out counters run freely and are masked down to a buffer index
// only when used, which is why size has to be a power of two. kfifo_alloc makes the buffer and has
// kfifo_init wrap it; kfifo_free releases both. __kfifo_put moves only in, __kfifo_get moves only
// out, and neither takes fifo->lock, so several producers or several consumers must serialise
// themselves.
static constexpr bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }

KAPI struct kfifo *kfifo_init(unsigned char *buffer, unsigned int size, gfp_t gfp_mask, spinlock_t *lock)
{
	BUG_ON(!is_power_of_2(size));
	struct kfifo *fifo = (struct kfifo *)kmalloc(sizeof(struct kfifo), gfp_mask);
	if (!fifo)
		return (struct kfifo *)ERR_PTR(-ENOMEM);
	fifo->buffer = buffer;
	fifo->size = size;
	fifo->in = fifo->out = 0;
	fifo->lock = lock;
	return fifo;
}

KAPI struct kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock)
{
	if (!is_power_of_2(size)) {
		// 0x80000000 is the largest power of two that fits an unsigned int; anything above it has
		// no valid rounding.
		BUG_ON(size > 0x80000000);
		size = (unsigned int)mm_sizing::roundup_pow_of_two(size);
	}
	unsigned char *buffer = (unsigned char *)kmalloc(size, gfp_mask);
	if (!buffer)
		return (struct kfifo *)ERR_PTR(-ENOMEM);
	struct kfifo *fifo = kfifo_init(buffer, size, gfp_mask, lock);
	if (IS_ERR(fifo))
		kfree(buffer);
	return fifo;
}

KAPI void kfifo_free(struct kfifo *fifo)
{
	kfree(fifo->buffer);
	kfree(fifo);
}

KAPI unsigned int __kfifo_put(struct kfifo *fifo, const unsigned char *buffer, unsigned int len)
{
	// The subtraction stays right when the counters wrap. With size 8, in 6 and out 3, 5 bytes are
	// free: a put of 5 copies 2 at offset 6 and 3 at the start, and leaves in at 11.
	len = min(len, fifo->size - fifo->in + fifo->out);
	smp_mb();
	unsigned int at = fifo->in & (fifo->size - 1);
	unsigned int first = min(len, fifo->size - at);
	memcpy(fifo->buffer + at, buffer, first);
	memcpy(fifo->buffer, buffer + first, len - first);
	smp_wmb();
	fifo->in += len;
	return len;
}

KAPI unsigned int __kfifo_get(struct kfifo *fifo, unsigned char *buffer, unsigned int len)
{
	len = min(len, fifo->in - fifo->out);
	smp_rmb();
	unsigned int at = fifo->out & (fifo->size - 1);
	unsigned int first = min(len, fifo->size - at);
	memcpy(buffer, fifo->buffer + at, first);
	memcpy(buffer + first, fifo->buffer, len - first);
	smp_mb();
	fifo->out += len;
	return len;
}
