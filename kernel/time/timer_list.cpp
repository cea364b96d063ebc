// The timer report: every online processor's high-resolution timer queues
// and tick state, then the tick devices, as /proc/timer_list and (SysRq 'q')
// on the console. Each queued timer is copied out under its base's lock and
// printed after the lock is dropped, so no lock is held while printing.
#include <kavix/hrtimer.h>
#include <kavix/tick.h>
#include <kavix/clockchips.h>
#include <kavix/cpumask.h>
#include <kavix/kallsyms.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/percpu.h>
#include <kavix/sprintf.h>

// Into the sequence file, or to the console when there is none.
static __printf(2, 3) void SEQ_printf(struct seq_file *m, const char *fmt, ...)
{
	// Caps one call's output at 159 characters and the terminator: vsnprintf cuts longer text
	// instead of overrunning the array, so callers print a long line in several pieces.
	char buf[160];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	// The finished text goes out as an argument of "%s", never as a format, so a percent sign in a
	// symbol or device name is not interpreted a second time.
	if (m)
		seq_printf(m, "%s", buf);
	else
		printk("%s", buf);
}

// Prints the symbol name alone. When the lookup fails or yields an empty name, the raw address
// appears in angle brackets, so there is output for any pointer.
static void print_name_offset(struct seq_file *m, const void *sym)
{
	char symname[KSYM_NAME_LEN];
	if (lookup_symbol_name((unsigned long)sym, symname) < 0 || !symname[0])
		SEQ_printf(m, "<%p>", sym);
	else
		SEQ_printf(m, "%s", symname);
}

// The remaining time is counted from the `now` taken at the start of the report, not from the
// moment of printing, so entries can be compared with each other.
static void print_timer(struct seq_file *m, struct hrtimer *timer, int idx, u64 now)
{
	SEQ_printf(m, " #%d: ", idx);
	print_name_offset(m, timer);
	SEQ_printf(m, ", ");
	print_name_offset(m, (const void *)timer->function);
	SEQ_printf(m, ", S:%02lx", timer->state);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " # expires at %Lu nsecs [in %Lu nsecs]\n", (unsigned long long)timer->expires,
		   (unsigned long long)(timer->expires - (ktime_t)now));
}

// The walk starts over for every entry: a timer that fires meanwhile shifts
// the numbering, but the base's lock is never held across a print.
static void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	// There is no count of timers to go by: the loop ends when the walk runs off the tree, which
	// for an empty base happens at n = 0.
	for (int n = 0;; n++) {
		struct hrtimer tmp;
		bool found = false;
		{
			// The guard lives only inside these braces, so the lock is released and the interrupt
			// state restored before print_timer runs. Moving the print inside would format text
			// with the lock held.
			SpinIrqSaveGuard guard(&base->cpu_base->lock);
			struct rb_node *curr = base->first;
			// Starts at the earliest timer and takes n steps: for n = 2 it passes the first two
			// entries and stops at the third, or at null if only two are queued.
			for (int i = 0; curr && i < n; i++)
				curr = rb_next(curr);
			if (curr) {
				// Once the lock is dropped the queued timer may fire, be re-armed or go away, so
				// only this copy is used afterwards. Its tree links are stale by then and must not
				// be followed.
				tmp = *rb_entry(curr, struct hrtimer, node);
				found = true;
			}
		}
		if (!found)
			return;
		print_timer(m, &tmp, n, now);
	}
}

static void print_base(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	SEQ_printf(m, "  .index:      %d\n", base->index);
	SEQ_printf(m, "  .resolution: %Lu nsecs\n", (unsigned long long)base->resolution);
	SEQ_printf(m, "  .get_time:   ");
	print_name_offset(m, (const void *)base->get_time);
	SEQ_printf(m, "\n");
	SEQ_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
	SEQ_printf(m, "active timers:\n");
	print_active_timers(m, base, now);
}

// Apart from the walk over the queued timers, the values here are read without a lock, so those of
// a running processor may stem from slightly different moments.
static void print_cpu(struct seq_file *m, int cpu, u64 now)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	SEQ_printf(m, "\ncpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		// This is the position in the array, while print_base prints the index stored in the base
		// itself.
		SEQ_printf(m, " clock %d:\n", i);
		print_base(m, cpu_base->clock_base + i, now);
	}
	// Both helpers pad the name to 15 characters so that the colons line up, and widen the value
	// to the 64 bits that %Lu expects.
	auto field = [m](const char *name, unsigned long long value) { SEQ_printf(m, "  .%-15s: %Lu\n", name, value); };
	auto nsecs = [m](const char *name, ktime_t value) {
		SEQ_printf(m, "  .%-15s: %Lu nsecs\n", name, (unsigned long long)value);
	};
	nsecs("expires_next", cpu_base->expires_next);
	field("hres_active", (unsigned long long)cpu_base->hres_active);
	field("nr_events", cpu_base->nr_events);
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	field("nohz_mode", (unsigned long long)ts->nohz_mode);
	nsecs("idle_tick", ts->idle_tick);
	field("tick_stopped", (unsigned long long)ts->tick_stopped);
	field("idle_jiffies", ts->idle_jiffies);
	field("idle_calls", ts->idle_calls);
	field("idle_sleeps", ts->idle_sleeps);
	nsecs("idle_entrytime", ts->idle_entrytime);
	nsecs("idle_sleeptime", ts->idle_sleeptime);
	field("last_jiffies", ts->last_jiffies);
	field("next_jiffies", ts->next_jiffies);
	nsecs("idle_expires", ts->idle_expires);
	SEQ_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
}

static void print_tickdevice(struct seq_file *m, struct tick_device *td)
{
	struct clock_event_device *dev = td->evtdev;
	SEQ_printf(m, "\n");
	SEQ_printf(m, "Tick Device: mode:     %d\n", td->mode);
	SEQ_printf(m, "Clock Event Device: ");
	// A tick device may have no event device attached; everything below dereferences dev, so the
	// entry has to end here.
	if (!dev) {
		SEQ_printf(m, "<NULL>\n");
		return;
	}
	SEQ_printf(m, "%s\n", dev->name);
	SEQ_printf(m, " max_delta_ns:   %lu\n", dev->max_delta_ns);
	SEQ_printf(m, " min_delta_ns:   %lu\n", dev->min_delta_ns);
	SEQ_printf(m, " mult:           %lu\n", dev->mult);
	SEQ_printf(m, " shift:          %d\n", dev->shift);
	SEQ_printf(m, " mode:           %d\n", dev->mode);
	SEQ_printf(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
	SEQ_printf(m, " set_next_event: ");
	print_name_offset(m, (const void *)dev->set_next_event);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " set_mode:       ");
	print_name_offset(m, (const void *)dev->set_mode);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " event_handler:  ");
	print_name_offset(m, (const void *)dev->event_handler);
	SEQ_printf(m, "\n");
}

static void timer_list_show_tickdevices(struct seq_file *m)
{
	print_tickdevice(m, tick_get_broadcast_device());
	// Only the first word of the mask is shown, in hexadecimal with a bit per processor:
	// processors 0 and 3 give 00000009.
	SEQ_printf(m, "tick_broadcast_mask: %08lx\n", cpus_addr(*tick_get_broadcast_mask())[0]);
	SEQ_printf(m, "tick_broadcast_oneshot_mask: %08lx\n", cpus_addr(*tick_get_broadcast_oneshot_mask())[0]);
	SEQ_printf(m, "\n");
	int cpu;
	for_each_online_cpu(cpu)
		print_tickdevice(m, &per_cpu(tick_cpu_device, cpu));
	SEQ_printf(m, "\n");
}

static int timer_list_show(struct seq_file *m, void *)
{
	// Read once and handed to every processor's section, so that all remaining times in one report
	// share the same reference.
	u64 now = (u64)ktime_get();
	SEQ_printf(m, "Timer List Version: v0.3\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %Ld nsecs\n", (long long)now);
	int cpu;
	for_each_online_cpu(cpu)
		print_cpu(m, cpu, now);
	SEQ_printf(m, "\n");
	timer_list_show_tickdevices(m);
	return 0;
}

// The null sequence file is what makes SEQ_printf choose the console; the second argument is
// ignored by timer_list_show.
KAPI void sysrq_timer_list_show(void) { timer_list_show(nullptr, nullptr); }

static int timer_list_open(struct inode *, struct file *filp) { return single_open(filp, timer_list_show, nullptr); }

// single_release has to stay paired with the single_open in timer_list_open, since it frees what
// that call allocated.
static const struct file_operations timer_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = timer_list_open,
	.release = single_release,
};

static int __init init_timer_list_procfs(void)
{
	struct proc_dir_entry *pe = create_proc_entry("timer_list", 0644, nullptr);
	if (!pe)
		return -ENOMEM;
	pe->proc_fops = &timer_list_fops;
	return 0;
}
device_initcall(init_timer_list_procfs);
