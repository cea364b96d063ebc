// A byte FIFO for one producer and one consumer that need no lock between
// them: in and out count every byte ever added and removed, and their
// difference is what the ring holds. Several producers or consumers take the
// FIFO's lock, which the kfifo_* forms do for them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>

struct kfifo {
	unsigned char *buffer;
	unsigned int size; // a power of two
	unsigned int in;   // bytes ever added
	unsigned int out;  // bytes ever removed
	spinlock_t *lock;
};

// A record around the caller's buffer (size a power of two), or -ENOMEM as an
// error pointer.
KAPI struct kfifo *kfifo_init(unsigned char *buffer, unsigned int size, gfp_t gfp_mask, spinlock_t *lock);
// A buffer of size rounded up to a power of two, with its record.
KAPI struct kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock);
KAPI void kfifo_free(struct kfifo *fifo);
// Copy in or out as much of len as there is room or data for; the count.
KAPI unsigned int __kfifo_put(struct kfifo *fifo, const unsigned char *buffer, unsigned int len);
KAPI unsigned int __kfifo_get(struct kfifo *fifo, unsigned char *buffer, unsigned int len);

static inline void __kfifo_reset(struct kfifo *fifo) { fifo->in = fifo->out = 0; }
static inline unsigned int __kfifo_len(struct kfifo *fifo) { return fifo->in - fifo->out; }

static inline void kfifo_reset(struct kfifo *fifo)
{
	SpinIrqSaveGuard guard(fifo->lock);
	__kfifo_reset(fifo);
}

static inline unsigned int kfifo_put(struct kfifo *fifo, const unsigned char *buffer, unsigned int len)
{
	SpinIrqSaveGuard guard(fifo->lock);
	return __kfifo_put(fifo, buffer, len);
}

static inline unsigned int kfifo_get(struct kfifo *fifo, unsigned char *buffer, unsigned int len)
{
	SpinIrqSaveGuard guard(fifo->lock);
	return __kfifo_get(fifo, buffer, len);
}

static inline unsigned int kfifo_len(struct kfifo *fifo)
{
	SpinIrqSaveGuard guard(fifo->lock);
	return __kfifo_len(fifo);
}
