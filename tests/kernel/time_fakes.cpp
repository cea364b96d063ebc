// Fakes shared by the time unit tests (see time_fakes.h).
#include <cstdlib>
#include <cstring>

#include "hosted.h"
#include "time_fakes.h"
#include "fake_cpu.h"
#include <kavix/sched.h>
#include <kavix/spinlock.h>
#include <kavix/ve.h>
#include <kavix/cpumask.h>
#include <asm/irqflags.h>
#include <kavix/ktime.h>
#include <kavix/errno.h>
#include <asm/paravirt.h>
#include <asm/thread_info.h>

namespace timefake {
// Raised by each lock fake and lowered by each unlock fake, whichever lock is passed. The fakes
// never block, so zero means only that locks and unlocks balance.
int locks_held;
long lock_calls;
bool privileged = true;
unsigned char bad_user[64];
bool fail_alloc;
long slept_timeouts[8];
int sleeps;
bool irqs_on() { return fakecpu::irqs_enabled(); }
// Leaves lock_calls running, so a test saves its value and compares later. Old slept_timeouts
// entries stay too: only those below sleeps belong to the current test.
void reset()
{
	locks_held = 0;
	privileged = true;
	fail_alloc = false;
	sleeps = 0;
	fakecpu::set_irqs(true);
}

static task_struct task;
// The constructor of the static object gives the fake thread a task in environment ve0 before main
// starts the tests.
struct Init {
	Init()
	{
		task.ve_task_info.exec_env = &ve0;
		fakecpu::thread.task = &task;
	}
} init;

// Half-open overlap test: a copy ending right before bad_user passes, one reaching its first byte
// fails.
static bool in_bad(const void *p, unsigned long n)
{
	auto a = static_cast<const unsigned char *>(p);
	return a < bad_user + sizeof(bad_user) && a + n > bad_user;
}
} // namespace timefake

using namespace timefake;

extern "C" {
struct ve_struct ve0;
// The environment list holds whatever a test puts on it.
LIST_HEAD(ve_list_head);
spinlock_t ve_list_lock;
struct kernel_stat_glob kstat_glob;
spinlock_t kstat_glb_lock;
cpumask_t cpu_online_map;
unsigned long __per_cpu_offset[32]; // every CPU uses the template copy

void _spin_lock(spinlock_t *l)
{
	locks_held++;
	lock_calls++;
}
void _spin_unlock(spinlock_t *l) { locks_held--; }
void _spin_lock_irq(spinlock_t *l)
{
	local_irq_disable();
	locks_held++;
	lock_calls++;
}
void _spin_unlock_irq(spinlock_t *l)
{
	// The reverse order of taking the lock. This form turns interrupts on whatever they were
	// before; the irqsave pair restores the saved state.
	locks_held--;
	local_irq_enable();
}
unsigned long _spin_lock_irqsave(spinlock_t *l)
{
	unsigned long f;
	local_irq_save(f);
	locks_held++;
	lock_calls++;
	return f;
}
void _spin_unlock_irqrestore(spinlock_t *l, unsigned long f)
{
	locks_held--;
	local_irq_restore(f);
}

int capable(int cap) { return privileged && cap == 25; }
// The security layer's time check, on the fake privilege.
int cap_settime(const struct timespec *, const struct timezone *) { return capable(25) ? 0 : -EPERM; }

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	// Returns the number of bytes not copied. A range that merely touches bad_user fails whole,
	// with nothing written.
	if (in_bad(from, n))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (in_bad(to, n))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

void *kzalloc(size_t size, gfp_t)
{
	if (fail_alloc)
		return nullptr;
	// aligned_alloc wants a multiple of the alignment, so 100 bytes become 128. Only the requested
	// size is zeroed.
	void *p = aligned_alloc(64, (size + 63) & ~63u);
	__builtin_memset(p, 0, size);
	return p;
}
void kfree(const void *p) { free(const_cast<void *>(p)); }
signed long schedule_timeout_uninterruptible(signed long timeout)
{
	// Sleeps past the eighth are still counted, but their timeouts are not recorded.
	if (timefake::sleeps < 8)
		timefake::slept_timeouts[timefake::sleeps] = timeout;
	timefake::sleeps++;
	return 0;
}
signed long schedule_timeout_interruptible(signed long timeout) { return schedule_timeout_uninterruptible(timeout); }


// The tick stays periodic: no switch to one-shot, tickless or high
// resolution in these tests.
int tick_check_oneshot_change(int) { return 0; }
void tick_setup_sched_timer(void) {}
void tick_cancel_sched_timer(int) {}
void tick_nohz_update_jiffies(void) {}
void tick_nohz_stop_sched_tick(void) {}
void tick_clock_notify(void) {}
}
