// Busy-wait spinlocks and reader-writer spinlocks. The out-of-line operations
// live together in the lock text section so profiling can attribute a tick in
// lock code to its caller. Interrupt state changes go through the paravirt
// interrupt table.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/thread_safety.h>
#include <asm/irqflags.h>
#include <asm/atomic.h>

// Low byte, signed: 1 free; 0 or negative held (negative when contended).
typedef struct __capability("spinlock") {
	volatile unsigned int slock;
} spinlock_t;

// Counter starting at the bias: each reader holds 1, a writer the whole bias.
#define RW_LOCK_BIAS 0x01000000
typedef struct __capability("rwlock") {
	volatile int lock;
} rwlock_t;

static_assert(sizeof(spinlock_t) == 4 && sizeof(rwlock_t) == 4, "lock words are 32 bits");

#define __SPIN_LOCK_UNLOCKED(name) { 1 }
#define SPIN_LOCK_UNLOCKED { 1 }
#define DEFINE_SPINLOCK(x) spinlock_t x = { 1 }
#define __RW_LOCK_UNLOCKED(name) { RW_LOCK_BIAS }
#define RW_LOCK_UNLOCKED { RW_LOCK_BIAS }
#define DEFINE_RWLOCK(x) rwlock_t x = { RW_LOCK_BIAS }

#define spin_lock_init(l) ((l)->slock = 1)
#define rwlock_init(l) ((l)->lock = RW_LOCK_BIAS)
#define spin_is_locked(l) ((signed char)(l)->slock <= 0)
#define write_can_lock(l) ((l)->lock == RW_LOCK_BIAS)

KAPI void _spin_lock(spinlock_t *lock) __acquires(lock);
KAPI void _spin_unlock(spinlock_t *lock) __releases(lock);
KAPI void _spin_lock_irq(spinlock_t *lock) __acquires(lock);
KAPI void _spin_unlock_irq(spinlock_t *lock) __releases(lock);
KAPI unsigned long _spin_lock_irqsave(spinlock_t *lock) __acquires(lock);
KAPI void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) __releases(lock);
KAPI void _spin_lock_bh(spinlock_t *lock) __acquires(lock);
KAPI void _spin_unlock_bh(spinlock_t *lock) __releases(lock);
KAPI int _spin_trylock(spinlock_t *lock) __try_acquires(1, lock);
KAPI int _spin_trylock_bh(spinlock_t *lock) __try_acquires(1, lock);

// The contended halves behind the inline reader-writer lock operations,
// entered with the lock after a failed subtraction; they return holding
// it and keep every register but the flags.
KAPI void __read_lock_failed(rwlock_t *lock);
KAPI void __write_lock_failed(rwlock_t *lock);
KAPI void _read_lock(rwlock_t *lock) __acquires_shared(lock);
KAPI void _read_lock_irq(rwlock_t *lock) __acquires_shared(lock);
KAPI unsigned long _read_lock_irqsave(rwlock_t *lock) __acquires_shared(lock);
KAPI void _read_lock_bh(rwlock_t *lock) __acquires_shared(lock);
KAPI int _read_trylock(rwlock_t *lock) __try_acquires_shared(1, lock);
KAPI void _read_unlock(rwlock_t *lock) __releases_shared(lock);
KAPI void _read_unlock_irq(rwlock_t *lock) __releases_shared(lock);
KAPI void _read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases_shared(lock);
KAPI void _read_unlock_bh(rwlock_t *lock) __releases_shared(lock);
KAPI void _write_lock(rwlock_t *lock) __acquires(lock);
KAPI void _write_lock_irq(rwlock_t *lock) __acquires(lock);
KAPI unsigned long _write_lock_irqsave(rwlock_t *lock) __acquires(lock);
KAPI void _write_lock_bh(rwlock_t *lock) __acquires(lock);
KAPI int _write_trylock(rwlock_t *lock) __try_acquires(1, lock);
KAPI void _write_unlock(rwlock_t *lock) __releases(lock);
KAPI void _write_unlock_irq(rwlock_t *lock) __releases(lock);
KAPI void _write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases(lock);
KAPI void _write_unlock_bh(rwlock_t *lock) __releases(lock);

KAPI int in_lock_functions(unsigned long addr);

#ifndef __KAVIX_HOSTED_TEST
// The uncontended spinlock operations inline: one locked decrement to take,
// one exchange to give back. A lock found held goes to the out-of-line
// operation, which waits (with interrupts as the caller had them for the
// irqsave form); its first decrement on the held lock is harmless, since
// the holder's release writes 1 whatever the byte has become. The exported
// operations stay for modules and for code that wants a call. The tests
// hand the locked operation's flags to the branch: no byte made of them.
namespace spin_inline {
static __always_inline bool try_dec(spinlock_t *lock)
{
	bool neg;
	__asm__ __volatile__("lock; decb %0" : "+m"(lock->slock), "=@ccs"(neg) : : "memory");
	return !neg;
}

static __always_inline void release(spinlock_t *lock)
{
	unsigned char one = 1;
	__asm__ __volatile__("xchgb %b0, %1" : "+q"(one), "+m"(lock->slock) : : "memory");
}

static __always_inline void lock(spinlock_t *l) __acquires(l) __no_lock_analysis
{
	if (unlikely(!try_dec(l)))
		_spin_lock(l);
}

static __always_inline void unlock(spinlock_t *l) __releases(l) __no_lock_analysis { release(l); }

static __always_inline void lock_irq(spinlock_t *l) __acquires(l) __no_lock_analysis
{
	raw_local_irq_disable();
	if (unlikely(!try_dec(l)))
		_spin_lock(l);
}

static __always_inline void unlock_irq(spinlock_t *l) __releases(l) __no_lock_analysis
{
	release(l);
	raw_local_irq_enable();
}

static __always_inline unsigned long lock_irqsave(spinlock_t *l) __acquires(l) __no_lock_analysis
{
	unsigned long flags = __raw_local_irq_save();
	if (likely(try_dec(l)))
		return flags;
	raw_local_irq_restore(flags);
	return _spin_lock_irqsave(l);
}

static __always_inline void unlock_irqrestore(spinlock_t *l, unsigned long flags) __releases(l) __no_lock_analysis
{
	release(l);
	raw_local_irq_restore(flags);
}

// The reader-writer locks alike: a writer takes the whole bias in one locked
// subtraction and owns the lock when that leaves zero; a reader takes one unit
// and owns it while the count stays positive. A lock found busy goes to the
// out-of-line slow path (kernel/spinlock.cpp), which gives the share back,
// waits and returns holding the lock; it keeps every register but the flags.
static __always_inline void write_add_back(rwlock_t *rw)
{
	__asm__ __volatile__("lock; addl %1, %0" : "+m"(rw->lock) : "i"(RW_LOCK_BIAS) : "memory");
}

static __always_inline void read_inc(rwlock_t *rw) { __asm__ __volatile__("lock; incl %0" : "+m"(rw->lock) : : "memory"); }

static __always_inline void rd_lock(rwlock_t *rw) __acquires_shared(rw) __no_lock_analysis
{
	__asm__ __volatile__("lock; subl $1, (%0)\n\tjns 1f\n\tcall __read_lock_failed\n1:"
			     :
			     : "a"(rw)
			     : "memory", "cc");
}

static __always_inline void rd_unlock(rwlock_t *rw) __releases_shared(rw) __no_lock_analysis { read_inc(rw); }

static __always_inline void wr_lock(rwlock_t *rw) __acquires(rw) __no_lock_analysis
{
	__asm__ __volatile__("lock; subl %1, (%0)\n\tjz 1f\n\tcall __write_lock_failed\n1:"
			     :
			     : "a"(rw), "i"(RW_LOCK_BIAS)
			     : "memory", "cc");
}

static __always_inline void wr_lock_irq(rwlock_t *rw) __acquires(rw) __no_lock_analysis
{
	raw_local_irq_disable();
	wr_lock(rw);
}

static __always_inline void wr_unlock_irq(rwlock_t *rw) __releases(rw) __no_lock_analysis
{
	write_add_back(rw);
	raw_local_irq_enable();
}

// Spins with interrupts off, as the out-of-line irqsave form does.
static __always_inline unsigned long wr_lock_irqsave(rwlock_t *rw) __acquires(rw) __no_lock_analysis
{
	unsigned long flags = __raw_local_irq_save();
	wr_lock(rw);
	return flags;
}

static __always_inline void wr_unlock_irqrestore(rwlock_t *rw, unsigned long flags) __releases(rw)
	__no_lock_analysis
{
	write_add_back(rw);
	raw_local_irq_restore(flags);
}
} // namespace spin_inline

#define spin_lock(l) spin_inline::lock(l)
#define spin_unlock(l) spin_inline::unlock(l)
#define spin_lock_irq(l) spin_inline::lock_irq(l)
#define spin_unlock_irq(l) spin_inline::unlock_irq(l)
#define spin_lock_irqsave(l, flags) ((flags) = spin_inline::lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) spin_inline::unlock_irqrestore(l, flags)
#define __spin_lock_irqsave_flags(l) spin_inline::lock_irqsave(l)
#define read_lock(l) spin_inline::rd_lock(l)
#define read_unlock(l) spin_inline::rd_unlock(l)
#define write_lock_irq(l) spin_inline::wr_lock_irq(l)
#define write_unlock_irq(l) spin_inline::wr_unlock_irq(l)
#define write_lock_irqsave(l, flags) ((flags) = spin_inline::wr_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) spin_inline::wr_unlock_irqrestore(l, flags)
#define __write_lock_irqsave_flags(l) spin_inline::wr_lock_irqsave(l)
#else
#define spin_lock(l) _spin_lock(l)
#define spin_unlock(l) _spin_unlock(l)
#define spin_lock_irq(l) _spin_lock_irq(l)
#define spin_unlock_irq(l) _spin_unlock_irq(l)
#define spin_lock_irqsave(l, flags) ((flags) = _spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _spin_unlock_irqrestore(l, flags)
#define __spin_lock_irqsave_flags(l) _spin_lock_irqsave(l)
#define read_lock(l) _read_lock(l)
#define read_unlock(l) _read_unlock(l)
#define write_lock_irq(l) _write_lock_irq(l)
#define write_unlock_irq(l) _write_unlock_irq(l)
#define write_lock_irqsave(l, flags) ((flags) = _write_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) _write_unlock_irqrestore(l, flags)
#define __write_lock_irqsave_flags(l) _write_lock_irqsave(l)
#endif
#define spin_lock_bh(l) _spin_lock_bh(l)
#define spin_unlock_bh(l) _spin_unlock_bh(l)
#define spin_trylock(l) _spin_trylock(l)
#define spin_trylock_bh(l) _spin_trylock_bh(l)

#define read_lock_irq(l) _read_lock_irq(l)
#define read_lock_irqsave(l, flags) ((flags) = _read_lock_irqsave(l))
#define read_lock_bh(l) _read_lock_bh(l)
#define read_trylock(l) _read_trylock(l)
#define read_unlock_irq(l) _read_unlock_irq(l)
#define read_unlock_irqrestore(l, flags) _read_unlock_irqrestore(l, flags)
#define read_unlock_bh(l) _read_unlock_bh(l)
#define write_lock(l) _write_lock(l)
#define write_lock_bh(l) _write_lock_bh(l)
#define write_trylock(l) _write_trylock(l)
#define write_unlock(l) _write_unlock(l)
#define write_unlock_bh(l) _write_unlock_bh(l)

// Scope guards, so no path out of a critical section leaves the lock held.
class __scoped_capability SpinGuard {
public:
	// Always inline: an out-of-line copy would carry paravirt sites in a
	// section the linker may drop for another object's copy.
	__always_inline explicit SpinGuard(spinlock_t *l) __acquires(l) : lock_(l) { spin_lock(l); }
	__always_inline ~SpinGuard() __releases() { spin_unlock(lock_); }
	SpinGuard(const SpinGuard &) = delete;
	SpinGuard &operator=(const SpinGuard &) = delete;

private:
	spinlock_t *lock_;
};

class __scoped_capability SpinBhGuard {
public:
	__always_inline explicit SpinBhGuard(spinlock_t *l) __acquires(l) : lock_(l) { spin_lock_bh(l); }
	__always_inline ~SpinBhGuard() __releases() { spin_unlock_bh(lock_); }
	SpinBhGuard(const SpinBhGuard &) = delete;
	SpinBhGuard &operator=(const SpinBhGuard &) = delete;

private:
	spinlock_t *lock_;
};

// For a caller that runs with interrupts enabled, as any that may sleep
// does: nothing to save, they are enabled again after.
class __scoped_capability SpinIrqGuard {
public:
	__always_inline explicit SpinIrqGuard(spinlock_t *l) __acquires(l) : lock_(l) { spin_lock_irq(l); }
	__always_inline ~SpinIrqGuard() __releases() { spin_unlock_irq(lock_); }
	SpinIrqGuard(const SpinIrqGuard &) = delete;
	SpinIrqGuard &operator=(const SpinIrqGuard &) = delete;

private:
	spinlock_t *lock_;
};

class __scoped_capability SpinIrqSaveGuard {
public:
	__always_inline explicit SpinIrqSaveGuard(spinlock_t *l) __acquires(l)
		: lock_(l), flags_(__spin_lock_irqsave_flags(l)) {}
	__always_inline ~SpinIrqSaveGuard() __releases() { spin_unlock_irqrestore(lock_, flags_); }
	SpinIrqSaveGuard(const SpinIrqSaveGuard &) = delete;
	SpinIrqSaveGuard &operator=(const SpinIrqSaveGuard &) = delete;

private:
	spinlock_t *lock_;
	unsigned long flags_;
};

class __scoped_capability ReadGuard {
public:
	__always_inline explicit ReadGuard(rwlock_t *l) __acquires_shared(l) : lock_(l) { read_lock(l); }
	__always_inline ~ReadGuard() __releases() { read_unlock(lock_); }
	ReadGuard(const ReadGuard &) = delete;
	ReadGuard &operator=(const ReadGuard &) = delete;

private:
	rwlock_t *lock_;
};

class __scoped_capability WriteGuard {
public:
	explicit WriteGuard(rwlock_t *l) __acquires(l) : lock_(l) { _write_lock(l); }
	~WriteGuard() __releases() { _write_unlock(lock_); }
	WriteGuard(const WriteGuard &) = delete;
	WriteGuard &operator=(const WriteGuard &) = delete;

private:
	rwlock_t *lock_;
};

class __scoped_capability ReadBhGuard {
public:
	explicit ReadBhGuard(rwlock_t *l) __acquires_shared(l) : lock_(l) { _read_lock_bh(l); }
	~ReadBhGuard() __releases() { _read_unlock_bh(lock_); }
	ReadBhGuard(const ReadBhGuard &) = delete;
	ReadBhGuard &operator=(const ReadBhGuard &) = delete;

private:
	rwlock_t *lock_;
};

class __scoped_capability WriteBhGuard {
public:
	explicit WriteBhGuard(rwlock_t *l) __acquires(l) : lock_(l) { _write_lock_bh(l); }
	~WriteBhGuard() __releases() { _write_unlock_bh(lock_); }
	WriteBhGuard(const WriteBhGuard &) = delete;
	WriteBhGuard &operator=(const WriteBhGuard &) = delete;

private:
	rwlock_t *lock_;
};

class __scoped_capability ReadIrqSaveGuard {
public:
	explicit ReadIrqSaveGuard(rwlock_t *l) __acquires_shared(l) : lock_(l), flags_(_read_lock_irqsave(l)) {}
	~ReadIrqSaveGuard() __releases() { _read_unlock_irqrestore(lock_, flags_); }
	ReadIrqSaveGuard(const ReadIrqSaveGuard &) = delete;
	ReadIrqSaveGuard &operator=(const ReadIrqSaveGuard &) = delete;

private:
	rwlock_t *lock_;
	unsigned long flags_;
};

class __scoped_capability WriteIrqSaveGuard {
public:
	__always_inline explicit WriteIrqSaveGuard(rwlock_t *l) __acquires(l)
		: lock_(l), flags_(__write_lock_irqsave_flags(l)) {}
	__always_inline ~WriteIrqSaveGuard() __releases() { write_unlock_irqrestore(lock_, flags_); }
	WriteIrqSaveGuard(const WriteIrqSaveGuard &) = delete;
	WriteIrqSaveGuard &operator=(const WriteIrqSaveGuard &) = delete;

private:
	rwlock_t *lock_;
	unsigned long flags_;
};

// Decrements the counter; when it reaches zero, returns 1 with the lock
// held, otherwise 0 without it.
KAPI int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __try_acquires(1, lock);
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
