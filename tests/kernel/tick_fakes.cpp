// Fakes shared by the clock-event and tick-broadcast unit tests (see tick_fakes.h).
#include <gtest/gtest.h>

#include "fake_printk.h"
#include "hosted.h"
#include "lock_fakes.h"
#include "tick_fakes.h"
#include <kavix/notifier.h>
#include <kavix/seqlock.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>
#include <asm/percpu.h>

namespace tickfake {
ktime_t now_ns = 1000000000; // the fake monotonic clock
int do_timer_calls, process_ticks, user_ticks;
bool affinity_settable;
std::vector<std::pair<unsigned, unsigned long>> pinned; // (irq, mask) of irq_set_affinity
pt_regs *interrupted;
struct tick_device cpu1_tick_device; // CPU 1's copy of the per-CPU variable

FakeDev *of(clock_event_device *d) { return reinterpret_cast<FakeDev *>(d); }
void count_event(clock_event_device *d) { of(d)->handled++; }
void fake_broadcast(cpumask_t mask);

void fake_set_mode(enum clock_event_mode mode, clock_event_device *d) { of(d)->modes.push_back(mode); }
int fake_next_event(unsigned long ticks, clock_event_device *d)
{
	if (of(d)->fail_next) {
		of(d)->fail_next--;
		// Meanwhile the clock moved on: the next attempt may succeed.
		now_ns += 1000000;
		return -ETIME;
	}
	of(d)->programmed.push_back(ticks);
	return 0;
}

// Devices stay linked in the registry for the life of the test program.
FakeDev *make_dev(const char *name, unsigned features, int rating, cpumask_t mask)
{
	auto *f = new FakeDev;
	f->dev.name = name;
	f->dev.features = features;
	f->dev.rating = rating;
	f->dev.mult = 5124677; // the PIT's
	f->dev.shift = 32;
	f->dev.max_delta_ns = clockevent_delta2ns(0x7fff, &f->dev);
	f->dev.min_delta_ns = clockevent_delta2ns(0xf, &f->dev);
	f->dev.cpumask = mask;
	f->dev.set_mode = fake_set_mode;
	f->dev.set_next_event = fake_next_event;
	f->dev.broadcast = fake_broadcast;
	f->dev.next_event = KTIME_MAX;
	return f;
}

// The broadcast operation is called on the first CPU of the mask's device.
void fake_broadcast(cpumask_t mask)
{
	int cpu = first_cpu(mask);
	struct tick_device *td = tick_get_device(cpu);
	of(td->evtdev)->broadcasts.push_back(mask.bits[0]);
}

void setup_two_cpus()
{
	__per_cpu_offset[1] = (unsigned long)&cpu1_tick_device - (unsigned long)&per_cpu__tick_cpu_device;
}
} // namespace tickfake

using namespace tickfake;

extern "C" {
unsigned long __per_cpu_offset[32];
cpumask_t cpu_online_map;
seqlock_t xtime_lock = __SEQLOCK_UNLOCKED(xtime_lock);
ktime_t ktime_get(void) { return now_ns; }
void do_timer(unsigned long ticks) { do_timer_calls += (int)ticks; }
void update_process_times(int user)
{
	process_ticks++;
	user_ticks += user;
}
int irq_can_set_affinity(unsigned int irq) { return affinity_settable; }
int irq_set_affinity(unsigned int irq, cpumask_t mask)
{
	pinned.emplace_back(irq, mask.bits[0]);
	return 0;
}
struct pt_regs *get_irq_regs(void) { return interrupted; }
void hrtimer_interrupt(struct clock_event_device *) {}
unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return n; }
// The broadcast's calls to a CPU run here; the tickless code is not linked.
int smp_call_function_single(int, void (*func)(void *), void *info, int, int)
{
	func(info);
	return 0;
}
void tick_oneshot_notify(void) {}

// The raw chain, as the notifier unit has it: priority order, stop bit.
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	struct notifier_block **p = &nh->head;
	while (*p && (*p)->priority >= n->priority)
		p = &(*p)->next;
	n->next = *p;
	*p = n;
	return 0;
}
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;
	for (struct notifier_block *nb = nh->head; nb; nb = nb->next) {
		ret = nb->notifier_call(nb, val, v);
		if (ret & NOTIFY_STOP_MASK)
			break;
	}
	return ret;
}
}

