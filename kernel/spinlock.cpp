// Out-of-line spinlock and reader-writer lock operations, all placed in the
// lock text section. Waiters spin on a plain read and only write when the lock
// looks free; there is no fairness or queueing.
#include <kavix/spinlock.h>
#include <kavix/bottom_half.h>
#include <asm/processor.h>
#include <asm/sections.h>

#define __lockfunc __section(".spinlock.text") noinline

// The contended halves of the reader-writer locks, called from the inline
// fast paths with the lock in %eax after their subtraction found it busy:
// each gives its share back, spins on plain reads until the lock looks
// free, and tries again; it returns holding the lock and changes no
// register but the flags, so that its callers save nothing around it.
__asm__(".pushsection .spinlock.text, \"ax\"\n"
	".globl __read_lock_failed\n"
	".type __read_lock_failed, @function\n"
	"__read_lock_failed:\n"
	"1:\tlock; incl (%eax)\n"
	"2:\tpause\n"
	"\tcmpl $1, (%eax)\n"
	"\tjl 2b\n"
	"\tlock; decl (%eax)\n"
	"\tjs 1b\n"
	"\tret\n"
	".size __read_lock_failed, . - __read_lock_failed\n"
	".globl __write_lock_failed\n"
	".type __write_lock_failed, @function\n"
	"__write_lock_failed:\n"
	"1:\tlock; addl $" __stringify(RW_LOCK_BIAS) ", (%eax)\n"
	"2:\tpause\n"
	"\tcmpl $" __stringify(RW_LOCK_BIAS) ", (%eax)\n"
	"\tjne 2b\n"
	"\tlock; subl $" __stringify(RW_LOCK_BIAS) ", (%eax)\n"
	"\tjnz 1b\n"
	"\tret\n"
	".size __write_lock_failed, . - __write_lock_failed\n"
	".popsection");

namespace {

// Decrement the lock byte; the lock is ours when the result is not negative.
inline bool spin_try_dec(spinlock_t *lock)
{
	unsigned char neg;
	__asm__ __volatile__("lock; decb %0\n\tsets %1" : "+m"(lock->slock), "=qm"(neg) : : "memory");
	return !neg;
}

inline bool spin_looks_free(spinlock_t *lock) { return (signed char)ACCESS_ONCE(lock->slock) > 0; }

inline void raw_spin_lock(spinlock_t *lock)
{
	while (!spin_try_dec(lock)) {
		do
			cpu_relax();
		while (!spin_looks_free(lock));
	}
}

inline void raw_spin_unlock(spinlock_t *lock)
{
	unsigned char one = 1;
	__asm__ __volatile__("xchgb %b0, %1" : "+q"(one), "+m"(lock->slock) : : "memory");
}

inline void raw_read_lock(rwlock_t *rw)
{
	__asm__ __volatile__("lock; subl $1, (%0)\n\tjns 1f\n\tcall __read_lock_failed\n1:"
			     :
			     : "a"(rw)
			     : "memory", "cc");
}

inline void raw_write_lock(rwlock_t *rw)
{
	__asm__ __volatile__("lock; subl %1, (%0)\n\tjz 1f\n\tcall __write_lock_failed\n1:"
			     :
			     : "a"(rw), "i"(RW_LOCK_BIAS)
			     : "memory", "cc");
}

inline void raw_read_unlock(rwlock_t *rw) { __asm__ __volatile__("lock; incl %0" : "+m"(rw->lock) : : "memory"); }

inline void raw_write_unlock(rwlock_t *rw)
{
	__asm__ __volatile__("lock; addl %1, %0" : "+m"(rw->lock) : "i"(RW_LOCK_BIAS) : "memory");
}

} // namespace

KAPI __lockfunc void _spin_lock(spinlock_t *lock) { raw_spin_lock(lock); }
KAPI __lockfunc void _spin_unlock(spinlock_t *lock) { raw_spin_unlock(lock); }

KAPI __lockfunc void _spin_lock_irq(spinlock_t *lock)
{
	local_irq_disable();
	raw_spin_lock(lock);
}

KAPI __lockfunc void _spin_unlock_irq(spinlock_t *lock)
{
	raw_spin_unlock(lock);
	local_irq_enable();
}

KAPI __lockfunc unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	while (!spin_try_dec(lock)) {
		// Spin with interrupts as the caller had them, never longer off than needed.
		if (flags & X86_EFLAGS_IF)
			local_irq_enable();
		do
			cpu_relax();
		while (!spin_looks_free(lock));
		local_irq_disable();
	}
	return flags;
}

KAPI __lockfunc void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	raw_spin_unlock(lock);
	local_irq_restore(flags);
}

KAPI __lockfunc void _spin_lock_bh(spinlock_t *lock)
{
	local_bh_disable();
	raw_spin_lock(lock);
}

KAPI __lockfunc void _spin_unlock_bh(spinlock_t *lock)
{
	raw_spin_unlock(lock);
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
}

KAPI __lockfunc int _spin_trylock(spinlock_t *lock)
{
	unsigned char old = 0;
	__asm__ __volatile__("xchgb %b0, %1" : "+q"(old), "+m"(lock->slock) : : "memory");
	return (signed char)old > 0;
}

KAPI __lockfunc int _spin_trylock_bh(spinlock_t *lock)
{
	local_bh_disable();
	if (_spin_trylock(lock))
		return 1;
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
	return 0;
}

KAPI __lockfunc void _read_lock(rwlock_t *lock) { raw_read_lock(lock); }
KAPI __lockfunc void _write_lock(rwlock_t *lock) { raw_write_lock(lock); }
KAPI __lockfunc void _read_unlock(rwlock_t *lock) { raw_read_unlock(lock); }
KAPI __lockfunc void _write_unlock(rwlock_t *lock) { raw_write_unlock(lock); }

KAPI __lockfunc void _read_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	raw_read_lock(lock);
}

KAPI __lockfunc void _write_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	raw_write_lock(lock);
}

// The reader-writer forms keep interrupts off while spinning, irqsave included.
KAPI __lockfunc unsigned long _read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	raw_read_lock(lock);
	return flags;
}

KAPI __lockfunc unsigned long _write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	raw_write_lock(lock);
	return flags;
}

KAPI __lockfunc void _read_lock_bh(rwlock_t *lock)
{
	local_bh_disable();
	raw_read_lock(lock);
}

KAPI __lockfunc void _write_lock_bh(rwlock_t *lock)
{
	local_bh_disable();
	raw_write_lock(lock);
}

KAPI __lockfunc int _read_trylock(rwlock_t *lock)
{
	__asm__ __volatile__("lock; decl %0" : "+m"(lock->lock) : : "memory");
	if (ACCESS_ONCE(lock->lock) < 0) {
		raw_read_unlock(lock);
		return 0;
	}
	return 1;
}

KAPI __lockfunc int _write_trylock(rwlock_t *lock)
{
	unsigned char zero;
	__asm__ __volatile__("lock; subl %2, %0\n\tsete %1" : "+m"(lock->lock), "=qm"(zero) : "i"(RW_LOCK_BIAS) : "memory");
	if (zero)
		return 1;
	raw_write_unlock(lock);
	return 0;
}

KAPI __lockfunc void _read_unlock_irq(rwlock_t *lock)
{
	raw_read_unlock(lock);
	local_irq_enable();
}

KAPI __lockfunc void _write_unlock_irq(rwlock_t *lock)
{
	raw_write_unlock(lock);
	local_irq_enable();
}

KAPI __lockfunc void _read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	raw_read_unlock(lock);
	local_irq_restore(flags);
}

KAPI __lockfunc void _write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	raw_write_unlock(lock);
	local_irq_restore(flags);
}

KAPI __lockfunc void _read_unlock_bh(rwlock_t *lock)
{
	raw_read_unlock(lock);
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
}

KAPI __lockfunc void _write_unlock_bh(rwlock_t *lock)
{
	raw_write_unlock(lock);
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
}

KAPI int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
