// Sequence locks: writers serialise on a spinlock and bump the sequence on
// entry and exit; readers never block, they retry a section during which the
// sequence was odd or changed. For data read far more often than written.
#pragma once

#include <kavix/spinlock.h>
#include <asm/processor.h>

typedef struct {
	unsigned sequence;
	spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(x) { 0, __SPIN_LOCK_UNLOCKED(x) }
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)
#define seqlock_init(x) ((x)->sequence = 0, spin_lock_init(&(x)->lock))

#define seq_barrier() barrier()

// The read side of both sequence locks and bare counters: a reader notes
// the sequence, and must read the section again when it has changed since.
// While a writer is inside (the sequence is odd) the reader waits, pausing,
// instead of reading a section it must throw away: the time readers on
// every processor spin through the section in each tick's interrupt
// otherwise takes the turns of the processor that holds the clock's write
// side, so catching up the clock took longer than the time it caught up
// (a 32-processor boot spent seconds of each second there).
static inline unsigned __read_seq_begin(const unsigned *sequence)
{
	unsigned ret;
	while ((ret = *(const volatile unsigned *)sequence) & 1)
		cpu_relax();
	seq_barrier();
	return ret;
}

static inline int __read_seq_retry(const unsigned *sequence, unsigned start)
{
	seq_barrier();
	return (start & 1) | (*(const volatile unsigned *)sequence ^ start);
}

static inline void write_seqlock(seqlock_t *sl) __acquires(sl->lock)
{
	spin_lock(&sl->lock);
	++sl->sequence;
	seq_barrier();
}

static inline void write_sequnlock(seqlock_t *sl) __releases(sl->lock)
{
	seq_barrier();
	sl->sequence++;
	spin_unlock(&sl->lock);
}

static inline unsigned read_seqbegin(const seqlock_t *sl) { return __read_seq_begin(&sl->sequence); }

// Nonzero when the section must be read again: a writer was inside it.
static inline int read_seqretry(const seqlock_t *sl, unsigned start) { return __read_seq_retry(&sl->sequence, start); }

#define write_seqlock_irqsave(lock, flags) \
	do {                                   \
		local_irq_save(flags);             \
		write_seqlock(lock);               \
	} while (0)
#define write_sequnlock_irqrestore(lock, flags) \
	do {                                        \
		write_sequnlock(lock);                  \
		local_irq_restore(flags);               \
	} while (0)
#define write_seqlock_irq(lock)    \
	do {                           \
		local_irq_disable();       \
		write_seqlock(lock);       \
	} while (0)
#define write_sequnlock_irq(lock) \
	do {                          \
		write_sequnlock(lock);    \
		local_irq_enable();       \
	} while (0)

// The write section as a scope, interrupts saved and disabled.
class SeqWriteIrqSaveGuard {
public:
	explicit SeqWriteIrqSaveGuard(seqlock_t *l) : lock_(l)
	{
		local_irq_save(flags_);
		write_seqlock(l);
	}
	~SeqWriteIrqSaveGuard()
	{
		write_sequnlock(lock_);
		local_irq_restore(flags_);
	}
	SeqWriteIrqSaveGuard(const SeqWriteIrqSaveGuard &) = delete;
	SeqWriteIrqSaveGuard &operator=(const SeqWriteIrqSaveGuard &) = delete;

private:
	seqlock_t *lock_;
	unsigned long flags_;
};

// A bare sequence counter: the writers serialise some other way (a
// runqueue lock, interrupts off on their own CPU).
typedef struct {
	unsigned sequence;
} seqcount_t;

static inline unsigned read_seqcount_begin(const seqcount_t *s) { return __read_seq_begin(&s->sequence); }

static inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	return __read_seq_retry(&s->sequence, start);
}

static inline void write_seqcount_begin(seqcount_t *s)
{
	s->sequence++;
	seq_barrier();
}

static inline void write_seqcount_end(seqcount_t *s)
{
	seq_barrier();
	s->sequence++;
}
