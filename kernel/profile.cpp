// Kernel profiling: "profile=" counts, on every tick (or scheduler call),
// where the kernel was, in a histogram over its text that /proc/profile
// serves. Each processor gathers hits in a small self-coalescing queue of
// its own, drained into the shared counters when it fills or when the file
// is read, so the tick touches no shared cache line. The unit also carries
// the event chains profilers hook (task exit, task free, unmap) and the
// one timer hook.
#include <kavix/profile.h>
#include <kavix/start_kernel.h>
#include <kavix/notifier.h>
#include <kavix/cpumask.h>
#include <kavix/cpu.h>
#include <kavix/percpu.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/bootmem.h>
#include <kavix/mutex.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/cmdline.h>
#include <kavix/smp.h>
#include <kavix/stat.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/bug.h>
#include <kavix/rcupdate.h>
#include <asm/apic.h>
#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/uaccess.h>

int prof_on;
static int prof_shift;
static unsigned long prof_len;
static atomic_t *prof_buffer;
static cpumask_t prof_cpu_mask = CPU_MASK_ALL;

// Each CPU's two queues and which of them takes hits now.
static DEFINE_PER_CPU(struct profile_hit *[2], cpu_profile_hits);
static DEFINE_PER_CPU(int, cpu_profile_flip);
static DEFINE_MUTEX(profile_flip_mutex);

static int (*timer_hook)(struct pt_regs *);
static BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
static ATOMIC_NOTIFIER_HEAD(task_free_notifier);
static BLOCKING_NOTIFIER_HEAD(munmap_notifier);

static int __init profile_setup(char *str)
{
	static const char schedstr[] = "schedule", sleepstr[] = "sleep", kvmstr[] = "kvm";
	int par;
	if (!strncmp(str, sleepstr, strlen(sleepstr))) {
		printk(KERN_WARNING "kernel sleep profiling requires scheduler statistics\n");
		return 1;
	}
	if (!strncmp(str, schedstr, strlen(schedstr))) {
		prof_on = SCHED_PROFILING;
		str += strlen(schedstr);
	} else if (!strncmp(str, kvmstr, strlen(kvmstr))) {
		prof_on = KVM_PROFILING;
		str += strlen(kvmstr);
	} else if (get_option(&str, &par)) {
		prof_shift = par;
		prof_on = CPU_PROFILING;
		printk(KERN_INFO "kernel profiling enabled (shift: %d)\n", prof_shift);
		return 1;
	} else {
		return 1;
	}
	if (*str == ',' && (str++, get_option(&str, &par)))
		prof_shift = par;
	printk(KERN_INFO "kernel %s profiling enabled (shift: %d)\n", prof_on == SCHED_PROFILING ? "schedule" : "kvm",
	       prof_shift);
	return 1;
}
__setup("profile=", profile_setup);

KAPI void __init profile_init(void)
{
	if (!prof_on)
		return;
	// A shift past the text's size leaves one counter, not none.
	if (prof_shift < 0 || prof_shift > 30)
		prof_shift = 30;
	prof_len = ((unsigned long)_etext - (unsigned long)_stext) >> prof_shift;
	if (!prof_len)
		prof_len = 1;
	prof_buffer = (atomic_t *)alloc_bootmem(prof_len * sizeof(atomic_t));
}

KAPI void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	if (prof_on != type || !prof_buffer)
		return;
	unsigned long pc = profile_index((unsigned long)__pc, (unsigned long)_stext, prof_shift, prof_len);
	unsigned long flags;
	local_irq_save(flags);
	struct profile_hit *hits = __get_cpu_var(cpu_profile_hits)[__get_cpu_var(cpu_profile_flip)];
	// Before the queues exist, or for a CPU without them, straight in.
	if (!hits) {
		atomic_add((int)nr_hits, &prof_buffer[pc]);
		local_irq_restore(flags);
		return;
	}
	unsigned int primary = profile_group(pc), secondary = profile_group_step(pc);
	unsigned int i = primary;
	do {
		for (unsigned int j = 0; j < PROFILE_GRPSZ; ++j) {
			struct profile_hit *h = &hits[i + j];
			if (h->pc == pc) {
				h->hits += nr_hits;
				goto out;
			}
			if (!h->hits) {
				h->pc = (u32)pc;
				h->hits = nr_hits;
				goto out;
			}
		}
		i = (i + secondary) & (NR_PROFILE_HIT - 1);
	} while (i != primary);
	// Full: this hit and the whole queue go to the shared counters.
	atomic_add((int)nr_hits, &prof_buffer[pc]);
	for (i = 0; i < NR_PROFILE_HIT; ++i) {
		atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
		hits[i].pc = hits[i].hits = 0;
	}
out:
	local_irq_restore(flags);
}

KAPI void profile_tick(int type)
{
	struct pt_regs *regs = get_irq_regs();
	if (type == CPU_PROFILING && timer_hook)
		timer_hook(regs);
	if (prof_on == type && !user_mode_vm(regs) && cpu_isset(smp_processor_id(), prof_cpu_mask))
		profile_hits(type, (void *)profile_pc(regs), 1);
}

// ---- Draining the queues ----

static void __profile_flip_buffers(void *)
{
	int *flip = &__get_cpu_var(cpu_profile_flip);
	*flip = !*flip;
}

// Every CPU moves to its other queue (an interrupt-time switch, waited
// for), so the retired ones can be drained without racing the ticks.
// With profile_flip_mutex held.
static int profile_retire_queues(void)
{
	// Nothing preempts a kernel task: the CPU stays this one.
	int j = __get_cpu_var(cpu_profile_flip);
	on_each_cpu(__profile_flip_buffers, nullptr, 0, 1);
	return j;
}

static void profile_flip_buffers(void)
{
	MutexGuard g(&profile_flip_mutex);
	int j = profile_retire_queues();
	int cpu;
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[j];
		if (!hits)
			continue;
		for (unsigned int i = 0; i < NR_PROFILE_HIT; ++i) {
			if (hits[i].hits)
				atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
			hits[i].hits = hits[i].pc = 0;
		}
	}
}

static void profile_discard_flip_buffers(void)
{
	MutexGuard g(&profile_flip_mutex);
	int j = profile_retire_queues();
	int cpu;
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[j];
		if (hits)
			memset(hits, 0, NR_PROFILE_HIT * sizeof(struct profile_hit));
	}
}

// ---- Queues of processors coming and going ----

static void free_cpu_queues(int cpu)
{
	for (int i = 0; i < 2; i++) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[i];
		per_cpu(cpu_profile_hits, cpu)[i] = nullptr;
		if (hits)
			free_page((unsigned long)hits);
	}
}

static int alloc_cpu_queues(int cpu)
{
	per_cpu(cpu_profile_flip, cpu) = 0;
	for (int i = 0; i < 2; i++) {
		if (per_cpu(cpu_profile_hits, cpu)[i])
			continue;
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page) {
			free_cpu_queues(cpu);
			return -ENOMEM;
		}
		per_cpu(cpu_profile_hits, cpu)[i] = (struct profile_hit *)page;
	}
	return 0;
}

static int profile_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		if (alloc_cpu_queues(cpu))
			return NOTIFY_BAD;
		break;
	case CPU_ONLINE:
		cpu_set(cpu, prof_cpu_mask);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		cpu_clear(cpu, prof_cpu_mask);
		free_cpu_queues(cpu);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block profile_cpu_nb = {.notifier_call = profile_cpu_callback};

// ---- /proc/profile ----

static ssize_t read_profile(struct file *, char *buf, size_t count, loff_t *ppos)
{
	// Checked as an offset before it is cut to a word: one past 4 GiB
	// would read the histogram from its start again.
	if (*ppos < 0 || *ppos >= (loff_t)((prof_len + 1) * sizeof(unsigned int)))
		return 0;
	unsigned long p = (unsigned long)*ppos;
	unsigned int sample_step = 1U << prof_shift;
	profile_flip_buffers();
	if (count > (prof_len + 1) * sizeof(unsigned int) - p)
		count = (prof_len + 1) * sizeof(unsigned int) - p;
	ssize_t read = 0;
	while (p < sizeof(unsigned int) && count > 0) {
		if (put_user(((char *)&sample_step)[p], buf))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	const char *pnt = (const char *)prof_buffer + p - sizeof(atomic_t);
	if (copy_to_user(buf, pnt, count))
		return -EFAULT;
	read += (ssize_t)count;
	*ppos += read;
	return read;
}

// Four bytes are the timer's profiling multiplier; any write clears the
// histogram.
static ssize_t write_profile(struct file *, const char *buf, size_t count, loff_t *)
{
	if (count == sizeof(int)) {
		unsigned int multiplier;
		if (copy_from_user(&multiplier, buf, sizeof(int)))
			return -EFAULT;
		if (setup_profiling_timer(multiplier))
			return -EINVAL;
	}
	profile_discard_flip_buffers();
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return (ssize_t)count;
}

static const struct file_operations proc_profile_operations = {
	.read = read_profile,
	.write = write_profile,
};

// Every online processor's two hit queues; without them all profiling
// stops again.
static int __init create_hash_tables(void)
{
	int cpu;
	for_each_online_cpu(cpu) {
		if (alloc_cpu_queues(cpu)) {
			for_each_online_cpu(cpu)
				free_cpu_queues(cpu);
			prof_on = 0;
			return -ENOMEM;
		}
	}
	return 0;
}

static int __init create_proc_profile(void)
{
	if (!prof_on)
		return 0;
	if (create_hash_tables())
		return -ENOMEM;
	register_cpu_notifier(&profile_cpu_nb);
	struct proc_dir_entry *entry = create_proc_entry("profile", 0644, nullptr);
	if (!entry)
		return 0;
	entry->proc_fops = &proc_profile_operations;
	entry->size = (1 + prof_len) * sizeof(atomic_t);
	return 0;
}
module_init(create_proc_profile);

// ---- /proc/irq/prof_cpu_mask ----

// Printed whole into the page, whose room it has, whatever the reader's
// count: the reader's slice is taken from the page afterwards.
static int prof_cpu_mask_read_proc(char *page, char **, long, int, int *, void *data)
{
	int len = cpumask_scnprintf(page, PAGE_SIZE - 1, *(cpumask_t *)data);
	page[len++] = '\n';
	return len;
}

static int prof_cpu_mask_write_proc(struct file *, const char *buffer, unsigned long count, void *data)
{
	cpumask_t new_value;
	int err = cpumask_parse_user(buffer, (unsigned int)count, new_value);
	if (err)
		return err;
	*(cpumask_t *)data = new_value;
	return (int)count;
}

KAPI void create_prof_cpu_mask(struct proc_dir_entry *root_irq_dir)
{
	struct proc_dir_entry *entry = create_proc_entry("prof_cpu_mask", 0600, root_irq_dir);
	if (!entry)
		return;
	entry->data = &prof_cpu_mask;
	entry->read_proc = prof_cpu_mask_read_proc;
	entry->write_proc = prof_cpu_mask_write_proc;
}

// ---- The hooks and event chains ----

KAPI int register_timer_hook(int (*hook)(struct pt_regs *))
{
	if (timer_hook)
		return -EBUSY;
	timer_hook = hook;
	return 0;
}

KAPI void unregister_timer_hook(int (*hook)(struct pt_regs *))
{
	WARN_ON(hook != timer_hook);
	timer_hook = nullptr;
	// No tick may still be running it.
	synchronize_rcu();
}

KAPI int profile_event_register(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_register(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_register(&munmap_notifier, n);
	}
	return -EINVAL;
}

KAPI int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_unregister(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_unregister(&munmap_notifier, n);
	}
	return -EINVAL;
}

KAPI int task_handoff_register(struct notifier_block *n) { return atomic_notifier_chain_register(&task_free_notifier, n); }
KAPI int task_handoff_unregister(struct notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_notifier, n);
}

KAPI void profile_task_exit(struct task_struct *task) { blocking_notifier_call_chain(&task_exit_notifier, 0, task); }

KAPI int profile_handoff_task(struct task_struct *task)
{
	return atomic_notifier_call_chain(&task_free_notifier, 0, task) == NOTIFY_OK ? 1 : 0;
}

KAPI void profile_munmap(unsigned long addr) { blocking_notifier_call_chain(&munmap_notifier, 0, (void *)addr); }
