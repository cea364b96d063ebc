// Definitions of the fakes in printk_fakes.h.
#include "printk_fakes.h"

#include <asm/paravirt.h>
#include <asm/thread_info.h>
#include <asm/irqflags.h>
#include "fake_cpu.h"
#include <kavix/cpumask.h>
#include <kavix/jiffies.h>
#include <kavix/semaphore.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>

namespace fake {

unsigned long long clock_ns;
bool page_alloc_fails;
bool bootmem_fails;
unsigned long bootmem_size;
int nmi_touches;
bool touch_advances_jiffies;
int sleeps;
int sem_wakes;
// First user address that faults; null means that none does.
char *fault_from;
std::vector<wait_queue_head_t *> wakes;
struct task_struct task;
bool syslog_denied;
int waits;
void (*on_schedule)(void);
struct thread_info &thread = fakecpu::thread;

namespace {

// The cast from the kernel's console back to the test's Console holds only while con sits at its
// very start. The text is stored by count and not up to a zero byte.
void console_write(struct console *co, const char *text, unsigned count)
{
	auto *c = reinterpret_cast<Console *>(co);
	if (fakecpu::irqs_enabled())
		c->irqs_were_on_in_write = true;
	c->writes.emplace_back(text, count);
}

int console_setup_cb(struct console *co, char *options)
{
	auto *c = reinterpret_cast<Console *>(co);
	c->setups.emplace_back(options ? options : "(null)");
	return c->setup_result;
}

// slock is 1 when free and 0 when held. With a single thread nobody else could release a taken
// lock, so taking it again is reported instead of spinning forever.
void lock(spinlock_t *l)
{
	if (l->slock != 1)
		ADD_FAILURE() << "spinlock taken twice: a deadlock in the kernel";
	l->slock = 0;
}

void unlock(spinlock_t *l)
{
	if (l->slock != 0)
		ADD_FAILURE() << "spinlock released while free";
	l->slock = 1;
}

} // namespace

// Leaves the log ring, the registered consoles, jiffies, bootmem_size and syslog_denied as they
// are; drain_log() and unregister_all_consoles() handle the first two.
void reset()
{
	fakecpu::set_irqs(true);
	clock_ns = 0;
	page_alloc_fails = false;
	bootmem_fails = false;
	nmi_touches = 0;
	touch_advances_jiffies = false;
	sleeps = 0;
	sem_wakes = 0;
	waits = 0;
	on_schedule = nullptr;
	fault_from = nullptr;
	wakes.clear();
	thread.task = &task;
	thread.cpu = 0;
	// Lets the tests pass ordinary host pointers where do_syslog() expects user addresses.
	thread.addr_limit = KERNEL_DS;
	task.stack = &thread;
	task.ve_task_info.exec_env = &ve0;
	task.ve_task_info.owner_env = &ve0;
	cpu_online_map.bits[0] = 1;
	oops_in_progress = 0;
	printk_time = 0;
	ignore_loglevel = 0;
	console_loglevel = 7;
	default_message_loglevel = 4;
	minimum_console_loglevel = 1;
	default_console_loglevel = 7;
	for (auto &f : printk_no_wake_var)
		f.flag = 0;
}

Console::Console(const char *name, short index, short flags, bool with_setup)
{
	memset(&con, 0, sizeof(con));
	// The memset above and the size less one keep a name that is cut short terminated.
	strncpy(con.name, name, sizeof(con.name) - 1);
	con.write = console_write;
	con.setup = with_setup ? console_setup_cb : nullptr;
	con.index = index;
	con.flags = flags;
}

Console::~Console() { unregister_console(&con); }

std::string Console::text() const
{
	std::string all;
	for (auto &w : writes)
		all += w;
	return all;
}

// Makes the queue look as if someone slept on it. The head must outlive the Waiter, whose
// destructor unlinks the entry.
Waiter::Waiter(wait_queue_head_t *head) : q(head) { list_add(&entry, &head->task_list); }
Waiter::~Waiter() { list_del(&entry); }

std::string syslog_read_all()
{
	std::vector<char> buf(1 << 20);
	int n = do_syslog(3, buf.data(), (int)buf.size());
	EXPECT_GE(n, 0);
	return std::string(buf.data(), n > 0 ? n : 0);
}

int syslog_unread() { return do_syslog(9, nullptr, 0); }

void drain_log()
{
	std::vector<char> buf(1 << 20);
	// Asks for the unread count first, because a read of an empty log would wait. Type 2 consumes
	// unread text; type 5 then clears what type 3 would still return.
	while (syslog_unread() > 0)
		do_syslog(2, buf.data(), (int)buf.size());
	do_syslog(5, nullptr, 0);
}

void unregister_all_consoles()
{
	while (console_drivers)
		unregister_console(console_drivers);
}

} // namespace fake

// ---------------------------------------------------------------------------
// The kernel symbols

extern "C" {

u64 jiffies_64;
volatile unsigned long jiffies = INITIAL_JIFFIES;
cpumask_t cpu_online_map;
struct ve_struct ve0;
int oops_in_progress;
int system_state = 1;
unsigned long preset_lpj;

unsigned long long sched_clock(void) { return fake::clock_ns; }

unsigned long get_zeroed_page(gfp_t)
{
	if (fake::page_alloc_fails)
		return 0;
	char *page = static_cast<char *>(aligned_alloc(4096, 4096));
	memset(page, 0, 4096);
	return reinterpret_cast<unsigned long>(page);
}

// Only the allocator that may fail is provided: a log ring too large for the
// machine must not panic.
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long, unsigned long)
{
	// Recorded before the failure check, so a test can see the size of a refused request too.
	fake::bootmem_size = size;
	if (fake::bootmem_fails)
		return nullptr;
	return calloc(1, size);
}

void touch_nmi_watchdog(void)
{
	fake::nmi_touches++;
	if (fake::touch_advances_jiffies)
		jiffies = jiffies + 1;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	char *d = static_cast<char *>(to);
	// A copy fails as a whole. With fault_from at buf + 10, 4 bytes to buf + 8 end at 12 and
	// return 4 with nothing copied, while 2 bytes end exactly at 10 and succeed.
	if (fake::fault_from && d + n > fake::fault_from)
		return n;
	memcpy(d, from, n);
	return 0;
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

void _spin_lock(spinlock_t *l) { fake::lock(l); }
void _spin_unlock(spinlock_t *l) { fake::unlock(l); }
void _spin_lock_irq(spinlock_t *l)
{
	// Interrupts go off before the lock is taken and come back only after its release, so it is
	// not held with interrupts on.
	local_irq_disable();
	fake::lock(l);
}
void _spin_unlock_irq(spinlock_t *l)
{
	fake::unlock(l);
	local_irq_enable();
}
unsigned long _spin_lock_irqsave(spinlock_t *l)
{
	unsigned long flags;
	local_irq_save(flags);
	fake::lock(l);
	return flags;
}
void _spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
	fake::unlock(l);
	local_irq_restore(flags);
}

void __down(struct semaphore *sem)
{
	fake::sleeps++;
	ADD_FAILURE() << "down() would sleep: the console semaphore was left held";
	// Takes back the decrement that down() made before coming here, so the count stays usable
	// after the reported failure.
	atomic_inc(&sem->count);
}

int __down_interruptible(struct semaphore *sem)
{
	__down(sem);
	return 0;
}

int __down_trylock(struct semaphore *sem)
{
	// Undoes the failed attempt's decrement: a held semaphore goes from 0 to -1, and adding 0 + 1
	// restores 0. Returning 1 means not acquired.
	atomic_add(sem->sleepers + 1, &sem->count);
	sem->sleepers = 0;
	return 1;
}

void __up(struct semaphore *) { fake::sem_wakes++; }

void __wake_up(wait_queue_head_t *q, unsigned int, int, void *) { fake::wakes.push_back(q); }

void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) { fake::waits++; }
void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 0; }

// A sleep with nothing to end it would never return: it fails the test and
// ends the wait as a signal would.
void schedule(void)
{
	// The hook lets a test do what another task would do while this one sleeps.
	if (fake::on_schedule) {
		fake::on_schedule();
		return;
	}
	ADD_FAILURE() << "schedule() with nothing to wake the sleeper";
	set_tsk_thread_flag(&fake::task, TIF_SIGPENDING);
}

} // extern "C"

extern "C" int cap_syslog(int) { return fake::syslog_denied ? -EPERM : 0; }
