// The last reference drop that needs the owner's lock: the lock is taken
// only when the count may reach zero.
#include <kavix/spinlock.h>
#include <asm/atomic.h>

KAPI int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}
