// The top-level files that describe the whole system: load, uptime,
// memory, version, command line, file systems, devices, processors,
// interrupts and the kernel statistics.
#include <kavix/module.h>
#include <kavix/hugetlb.h>
#include <kavix/proc_fs.h>
#include <kavix/sysrq.h>
#include <kavix/vmstat.h>
#include <asm/uaccess.h>
#include <kavix/seq_file.h>
#include <kavix/genhd.h>
#include <kavix/locks.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/cdev.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/kernel_stat.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/personality.h>
#include <kavix/pid_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/sysinfo.h>
#include <kavix/time.h>
#include <kavix/timer.h>
#include <kavix/utsname.h>
#include <kavix/vmalloc.h>
#include <kavix/ve.h>
#include <kavix/virtinfo.h>
#include <kavix/calibrate.h>
#include <asm/div64.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <asm/hw_irq.h>
#include <asm/processor.h>

// The third form of the page protocol: the whole text is in the page and
// the caller's window starts at page + off.
static int proc_calc_metrics(char *page, char **start, long off, int count, int *eof, int len)
{
	// End of file is judged on the full length, before off is taken away. With 30 bytes of text,
	// off 0 and count 10 leave eof alone and return 10; off 20 and count 10 set eof and return the
	// last 10.
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	len -= (int)off;
	if (len > count)
		len = count;
	// An offset past the end makes len negative: 30 bytes at off 40 give -10, returned as 0 with
	// eof already set.
	if (len < 0)
		len = 0;
	return len;
}

static int loadavg_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	struct ve_struct *env = get_exec_env();
	// A container sees its own averages.
	const unsigned long *avg = ve_is_super(env) ? avenrun : env->avenrun;
	// The averages are fixed-point numbers with FIXED_1 as 1.0, so a 200th is 0.005, half of the
	// last printed digit. It turns the cut to two decimals into rounding: 1.237 becomes 1.242 and
	// prints as 1.24.
	unsigned long a = avg[0] + (FIXED_1 / 200);
	unsigned long b = avg[1] + (FIXED_1 / 200);
	unsigned long c = avg[2] + (FIXED_1 / 200);
	long running, threads;
	// The task counts follow the same split as the averages: the host reads the global counters, a
	// container its own.
	if (ve_is_super(env)) {
		running = (long)nr_running();
		threads = nr_threads;
	} else {
		running = nr_running_ve(env);
		threads = atomic_read(&env->pcounter);
	}
	// The last figure is the newest pid in the reader's own pid namespace.
	int len = snprintf(page, PAGE_SIZE, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%ld %d\n", LOAD_INT(a), LOAD_FRAC(a),
			   LOAD_INT(b), LOAD_FRAC(b), LOAD_INT(c), LOAD_FRAC(c), running, threads,
			   current->nsproxy->pid_ns->last_pid);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

static int uptime_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	struct timespec uptime, idle;
	ktime_get_ts(&uptime);
	// The monotonic clock is first moved to the boot-based one and only then adjusted for the
	// caller's environment, so the order of these calls matters.
	monotonic_to_bootbased(&uptime);
	ve_relative_clock(&uptime);
	// The second figure is the time of CPU 0's idle task alone, whatever the number of processors.
	struct task_struct *idle_tsk = idle_task(0);
	jiffies_to_timespec(idle_tsk->utime + idle_tsk->stime, &idle);
	// Dividing the nanoseconds by 10,000,000 leaves hundredths: 370,000,000 ns prints as 37, and
	// %02lu keeps the leading zero of smaller values.
	int len = snprintf(page, PAGE_SIZE, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
			   (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle.tv_sec,
			   (unsigned long)(idle.tv_nsec / (NSEC_PER_SEC / 100)));
	return proc_calc_metrics(page, start, off, count, eof, len);
}

static unsigned long page_state(enum zone_stat_item item)
{
	// The sum of a zone counter can be negative for a moment while updates are still pending;
	// without the clamp the cast would turn it into a huge page count.
	long v = global_page_state(item);
	return v < 0 ? 0 : (unsigned long)v;
}

static int meminfo_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	struct meminfo mi = {};
	// i refers into mi, so whatever the notifier chain changes in the sysinfo part also reaches
	// the printed text.
	struct sysinfo &i = mi.si;
	si_meminfo(&i);
	si_swapinfo(&i);
	const unsigned long swap_total = i.totalswap;
	// Like the other figures here, this is a count of pages; kilobytes appear only at printing.
	// The limit below works the same way: 1000 pages of RAM, 100 of them huge, a ratio of 50 and
	// 200 pages of swap allow 450 + 200 = 650.
	unsigned long committed = (unsigned long)atomic_read(&vm_committed_space);
	// The huge-page pool is no memory to commit.
	unsigned long allowed =
		(i.totalram - hugetlb_total_pages()) * (unsigned long)sysctl_overcommit_ratio / 100 + swap_total;
	// Swap-cache pages count as file pages but are shown apart.
	const unsigned long swapcache = swapper_space.nrpages;
	// The arithmetic is signed because the counters are read at different moments and the
	// difference may drop below zero, which is then shown as 0.
	long cached = global_page_state(NR_FILE_PAGES) - (long)i.bufferram - (long)swapcache;
	if (cached < 0)
		cached = 0;
	struct vmalloc_info vmi;
	get_vmalloc_info(&vmi);
	mi.nr_file_dirty = page_state(NR_FILE_DIRTY);
	mi.nr_writeback = page_state(NR_WRITEBACK);
	mi.nr_anon_pages = page_state(NR_ANON_PAGES);
	mi.nr_file_mapped = page_state(NR_FILE_MAPPED);
	mi.nr_slab_rec = page_state(NR_SLAB_RECLAIMABLE);
	mi.nr_slab_unrec = page_state(NR_SLAB_UNRECLAIMABLE);
	mi.nr_pagetable = page_state(NR_PAGETABLE);
	mi.nr_unstable_nfs = page_state(NR_UNSTABLE_NFS);
	mi.nr_bounce = page_state(NR_BOUNCE);
	// This also overwrites the freeram that si_meminfo stored, so it has to come after that call.
	get_zone_counts(&mi.active, &mi.inactive, &i.freeram);
	mi.cache = (unsigned long)cached;
	mi.swapcache = swapcache;
	mi.committed_space = committed;
	mi.allowed = allowed;
	// The vmalloc figures are in bytes and are shifted down to pages to match the rest. All of mi
	// must be filled before the notifier call, which receives the whole structure.
	mi.vmalloc_total = (VMALLOC_END - VMALLOC_START) >> PAGE_SHIFT;
	mi.vmalloc_used = vmi.used >> PAGE_SHIFT;
	mi.vmalloc_largest = vmi.largest_chunk >> PAGE_SHIFT;
	// The container layer may show the caller's environment its own.
	if (virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_MEMINFO, &mi) & VIRTNOTIFY_FAIL)
		return -ENOMSG;
// Turns pages into kilobytes: with 4 KiB pages the shift is 2, so 25 pages print as 100 kB.
#define K(x) ((x) << (PAGE_SHIFT - 10))
	int len = snprintf(page, PAGE_SIZE,
			   "MemTotal:     %8lu kB\nMemFree:      %8lu kB\nBuffers:      %8lu kB\n"
			   "Cached:       %8lu kB\nSwapCached:   %8lu kB\nActive:       %8lu kB\n"
			   "Inactive:     %8lu kB\nHighTotal:    %8lu kB\nHighFree:     %8lu kB\n"
			   "LowTotal:     %8lu kB\nLowFree:      %8lu kB\nSwapTotal:    %8lu kB\n"
			   "SwapFree:     %8lu kB\nDirty:        %8lu kB\nWriteback:    %8lu kB\n"
			   "AnonPages:    %8lu kB\nMapped:       %8lu kB\nSlab:         %8lu kB\n"
			   "SReclaimable: %8lu kB\nSUnreclaim:   %8lu kB\nPageTables:   %8lu kB\n"
			   "NFS_Unstable: %8lu kB\nBounce:       %8lu kB\nCommitLimit:  %8lu kB\n"
			   "Committed_AS: %8lu kB\nVmallocTotal: %8lu kB\nVmallocUsed:  %8lu kB\n"
			   "VmallocChunk: %8lu kB\n",
			   K(i.totalram), K(i.freeram), K(i.bufferram), K(mi.cache), K(mi.swapcache), K(mi.active),
			   K(mi.inactive), K(i.totalhigh), K(i.freehigh), K(i.totalram - i.totalhigh),
			   K(i.freeram - i.freehigh), K(i.totalswap), K(i.freeswap), K(mi.nr_file_dirty),
			   K(mi.nr_writeback), K(mi.nr_anon_pages), K(mi.nr_file_mapped), K(mi.nr_slab_rec + mi.nr_slab_unrec),
			   K(mi.nr_slab_rec), K(mi.nr_slab_unrec), K(mi.nr_pagetable), K(mi.nr_unstable_nfs),
			   K(mi.nr_bounce), K(mi.allowed), K(mi.committed_space), K(mi.vmalloc_total), K(mi.vmalloc_used),
			   K(mi.vmalloc_largest));
	// The huge-page lines are added right behind the text, so len must cover both before the
	// window is cut.
	len += hugetlb_report_meminfo(page + len);
#undef K
	return proc_calc_metrics(page, start, off, count, eof, len);
}

static int version_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	// The names come from the caller's UTS namespace, so a container can show its own.
	struct new_utsname *u = utsname();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	// The format is a variable, and the compiler's check of it is switched off here;
	// kavix_proc_banner must therefore take exactly three strings, in this order.
	int len = snprintf(page, PAGE_SIZE, kavix_proc_banner, u->sysname, u->release, u->version);
#pragma GCC diagnostic pop
	return proc_calc_metrics(page, start, off, count, eof, len);
}

static int filesystems_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	int len = get_filesystem_list(page);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

static int cmdline_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	// A container gets the fixed word "quiet" in place of the host's boot command line.
	int len = snprintf(page, PAGE_SIZE, "%s\n", ve_is_super(get_exec_env()) ? saved_command_line : "quiet");
	return proc_calc_metrics(page, start, off, count, eof, len);
}

static int execdomains_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	int len = get_exec_domain_list(page);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

// "devices": positions 0-254 the character majors of each hash slot,
// 255-509 the block majors.
static void *devinfo_start(struct seq_file *, loff_t *pos) { return *pos < 510 ? pos : nullptr; }
// The iterator is the position pointer itself, so position 0 is still a non-null value; nullptr
// ends the walk after 509.
static void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < 510 ? pos : nullptr;
}
// Nothing is locked or allocated in start, so stop has nothing to give back.
static void devinfo_stop(struct seq_file *, void *) {}
static int devinfo_show(struct seq_file *f, void *v)
{
	loff_t i = *(loff_t *)v;
	if (i < 255) {
		// Each heading is tied to the first position of its half, so it appears even if no driver
		// is registered there.
		if (i == 0)
			seq_printf(f, "Character devices:\n");
		chrdev_show(f, (int)i);
	} else {
		if (i == 255)
			seq_printf(f, "\nBlock devices:\n");
		// Block slots start again from 0: position 255 is slot 0 and position 300 is slot 45.
		blkdev_show(f, (int)i - 255);
	}
	return 0;
}
// The initialiser goes by position, in the order start, stop, next, show.
static const struct seq_operations devinfo_ops = {devinfo_start, devinfo_stop, devinfo_next, devinfo_show};

// Formatters that write into a buffer: one page per record, kept in the
// sequential file's private slot between start and stop.
static int buffered_open(struct file *file, const struct seq_operations *ops)
{
	// seq_open must come first, since it creates the seq_file that the page is hung on.
	int err = seq_open(file, ops);
	if (err)
		return err;
	struct seq_file *m = (struct seq_file *)file->private_data;
	m->private_ = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!m->private_) {
		// A file whose open failed gets no release call, so the seq_file has to be taken down
		// here.
		seq_release(file->f_path.dentry->d_inode, file);
		return -ENOMEM;
	}
	return 0;
}
static int buffered_release(struct inode *inode, struct file *file)
{
	// The page goes first, because seq_release frees the seq_file that holds the pointer to it.
	kfree(((struct seq_file *)file->private_data)->private_);
	return seq_release(inode, file);
}

// The bound is inclusive: show_interrupts is also called with NR_IRQS, one past the last interrupt
// number, for NR_IRQS + 1 records in all.
static void *int_seq_start(struct seq_file *, loff_t *pos) { return *pos <= NR_IRQS ? pos : nullptr; }
static void *int_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos <= NR_IRQS ? pos : nullptr;
}
static void int_seq_stop(struct seq_file *, void *) {}
static int int_seq_show(struct seq_file *m, void *v)
{
	int len = show_interrupts((char *)m->private_, PAGE_SIZE, (int)*(loff_t *)v);
	// A record with no text is skipped, so an unused interrupt leaves no line. The page is reused
	// for each record, and seq_puts copies it out before the next one.
	if (len > 0)
		seq_puts(m, (const char *)m->private_);
	return 0;
}
static const struct seq_operations int_seq_ops = {int_seq_start, int_seq_stop, int_seq_next, int_seq_show};
static int interrupts_open(struct inode *, struct file *file) { return buffered_open(file, &int_seq_ops); }
// Release must be buffered_release, the partner of buffered_open; plain seq_release would leak the
// page.
static const struct file_operations proc_interrupts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = interrupts_open,
	.release = buffered_release,
};

// Iterators that need no private page, like this one and those below, are opened with seq_open and
// closed with plain seq_release.
static int cpuinfo_open(struct inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }
static const struct file_operations proc_cpuinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuinfo_open,
	.release = seq_release,
};

static int devinfo_open(struct inode *, struct file *file) { return seq_open(file, &devinfo_ops); }
static const struct file_operations proc_devinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devinfo_open,
	.release = seq_release,
};

static int partitions_open(struct inode *, struct file *file) { return seq_open(file, &partitions_op); }
static const struct file_operations proc_partitions_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = partitions_open,
	.release = seq_release,
};

static int diskstats_open(struct inode *, struct file *file) { return seq_open(file, &diskstats_op); }
static const struct file_operations proc_diskstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = diskstats_open,
	.release = seq_release,
};

static int locks_open(struct inode *, struct file *file) { return seq_open(file, &locks_seq_operations); }
static const struct file_operations proc_locks_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = locks_open,
	.release = seq_release,
};

// Converts jiffies to the ticks user space counts in. With 1000 jiffies and 100 user ticks a
// second, 250 jiffies become 25.
static u64 to_ticks(u64 j) { return jiffies_64_to_clock_t(j); }

static void show_stat_ve0(struct seq_file *p)
{
	// One 64-bit sum per interrupt is too much for a kernel stack, so it lives on the heap. If
	// that fails, the CPU, interrupt and swap lines are left out and show_stat still prints the
	// rest.
	auto *per_irq_sum = (u64 *)kzalloc(sizeof(u64) * NR_IRQS, GFP_KERNEL);
	if (!per_irq_sum)
		return;
	struct cpu_usage_stat s = {};
	u64 sum = 0;
	int cpu;
	// The totals run over possible CPUs, so time spent on a CPU that has since gone offline still
	// counts. The lines per CPU cover only those online and may add up to less.
	for_each_possible_cpu(cpu) {
		const struct cpu_usage_stat &c = kstat_cpu(cpu).cpustat;
		s.user += c.user;
		s.nice += c.nice;
		s.system += c.system;
		s.idle += c.idle;
		s.iowait += c.iowait;
		s.irq += c.irq;
		s.softirq += c.softirq;
		s.steal += c.steal;
		s.guest += c.guest;
		for (int j = 0; j < NR_IRQS; j++) {
			unsigned int n = kstat_cpu(cpu).irqs[j];
			per_irq_sum[j] += n;
			sum += n;
		}
	}
	seq_printf(p, "cpu  %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", to_ticks(s.user), to_ticks(s.nice),
		   to_ticks(s.system), to_ticks(s.idle), to_ticks(s.iowait), to_ticks(s.irq), to_ticks(s.softirq),
		   to_ticks(s.steal), to_ticks(s.guest));
	for_each_online_cpu(cpu) {
		const struct cpu_usage_stat &c = kstat_cpu(cpu).cpustat;
		seq_printf(p, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", cpu, to_ticks(c.user),
			   to_ticks(c.nice), to_ticks(c.system), to_ticks(c.idle), to_ticks(c.iowait), to_ticks(c.irq),
			   to_ticks(c.softirq), to_ticks(c.steal), to_ticks(c.guest));
	}
	// The grand total comes first, then a figure for each interrupt number, zeros included, so a
	// reader finds an interrupt by its place in the line.
	seq_printf(p, "intr %llu", sum);
	for (int j = 0; j < NR_IRQS; j++)
		seq_printf(p, " %u", (unsigned int)per_irq_sum[j]);
	// The swap line is a constant pair of zeros that keeps its place in the format.
	seq_printf(p, "\nswap %lu %lu\n", 0UL, 0UL);
	kfree(per_irq_sum);
}

// An environment's own form: its tasks' times and its idle and I/O-wait
// time on each CPU, without interrupt figures.
static void show_stat_ve(struct seq_file *p, struct ve_struct *ve)
{
	// The values in here are already in user ticks, so they can be added and printed without
	// further conversion.
	struct figures {
		u64 user, nice, system, idle, iowait;
	};
	auto figures_of = [ve](int cpu) {
		const struct ve_cpu_stats &st = ve->cpu_stats[cpu];
		u64 idle = ve_sched_get_idle_time(ve, cpu), iowait = ve_sched_get_iowait_time(ve, cpu);
		// do_div stores the quotient in its first argument and returns the remainder. Idle and
		// I/O-wait time are divided by cycles_per_clock, while the task times are counted in
		// jiffies and go through to_ticks.
		do_div(idle, cycles_per_clock);
		do_div(iowait, cycles_per_clock);
		return figures{to_ticks(st.user), to_ticks(st.nice), to_ticks(st.system), idle, iowait};
	};
	figures sum = {};
	int cpu;
	for_each_online_cpu(cpu) {
		figures f = figures_of(cpu);
		sum.user += f.user;
		sum.nice += f.nice;
		sum.system += f.system;
		sum.idle += f.idle;
		sum.iowait += f.iowait;
	}
	// The three zeros fill the interrupt, soft interrupt and steal columns, so the earlier columns
	// line up with the host's form.
	seq_printf(p, "cpu  %llu %llu %llu %llu %llu 0 0 0\n", sum.user, sum.nice, sum.system, sum.idle, sum.iowait);
	for_each_online_cpu(cpu) {
		// The figures are read afresh, so on a busy system these lines may add up to slightly more
		// than the total printed above.
		figures f = figures_of(cpu);
		seq_printf(p, "cpu%d %llu %llu %llu %llu %llu 0 0 0\n", cpu, f.user, f.nice, f.system, f.idle, f.iowait);
	}
	seq_printf(p, "intr 0\nswap 0 0\n");
}

static int show_stat(struct seq_file *p, void *)
{
	struct timespec boot;
	getboottime(&boot);
	unsigned long btime = (unsigned long)boot.tv_sec;
	struct ve_struct *ve = get_exec_env();
	unsigned long running, blocked;
	// An environment without cpu_stats gets the host's form, because show_stat_ve indexes that
	// array without a check.
	if (ve_is_super(ve) || !ve->cpu_stats) {
		show_stat_ve0(p);
		running = nr_running();
		blocked = nr_iowait();
	} else {
		show_stat_ve(p, ve);
		running = (unsigned long)nr_running_ve(ve);
		blocked = (unsigned long)nr_iowait_ve(ve);
	}
	// Only the last two values depend on the environment; context switches, boot time and forks
	// are those of the whole system, in a container too.
	seq_printf(p, "ctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), btime, total_forks, running, blocked);
	return 0;
}

// The whole text is one record made by show_stat. single_open allocates its own operations table,
// which single_release frees, so the two belong together.
static int stat_open(struct inode *, struct file *file) { return single_open(file, show_stat, nullptr); }
static const struct file_operations proc_stat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = single_release,
};

// Each command byte up to the first newline runs without the enable mask;
// the whole write counts as taken.
static ssize_t write_sysrq_trigger(struct file *, const char *buf, size_t count, loff_t *)
{
	if (!count)
		return 0;
	// At most 32 bytes are copied and looked at. A write of 40 bytes still returns 40, so the
	// writer does not send the remainder as a new write.
	char cmds[32];
	size_t n = count < sizeof(cmds) ? count : sizeof(cmds);
	// The copy is complete before the first command runs, so a bad user pointer gives -EFAULT with
	// nothing carried out.
	if (copy_from_user(cmds, buf, n))
		return -EFAULT;
	for (size_t i = 0; i < n && cmds[i] != '\n'; i++)
		__handle_sysrq(cmds[i], nullptr, 0);
	return (ssize_t)count;
}

static const struct file_operations proc_sysrq_trigger_operations = {
	.write = write_sysrq_trigger,
};

static void create_seq_entry(const char *name, umode_t mode, const struct file_operations *f)
{
	// If the entry cannot be created, that one file is simply missing and start-up goes on.
	struct proc_dir_entry *entry = create_proc_entry(name, mode, nullptr);
	if (entry)
		entry->proc_fops = f;
}

KAPI void __init proc_misc_init(void)
{
	// Files whose whole text fits the page protocol are listed here; a new one needs only a line
	// with its name and its reader.
	static const struct {
		const char *name;
		read_proc_t *read_proc;
	} simple_ones[] = {
		{"loadavg", loadavg_read_proc},
		{"uptime", uptime_read_proc},
		{"meminfo", meminfo_read_proc},
		{"version", version_read_proc},
		{"filesystems", filesystems_read_proc},
		{"cmdline", cmdline_read_proc},
		{"execdomains", execdomains_read_proc},
	};
	for (const auto &s : simple_ones)
		create_proc_read_entry(s.name, 0, nullptr, s.read_proc, nullptr);
	// The link goes through self, so each reader ends up at the mounts of its own process.
	proc_symlink("mounts", nullptr, "self/mounts");
	if (struct proc_dir_entry *kmsg = create_proc_entry("kmsg", S_IRUSR, &proc_root))
		kmsg->proc_fops = &proc_kmsg_operations;
	create_seq_entry("devices", 0, &proc_devinfo_operations);
	create_seq_entry("partitions", 0, &proc_partitions_operations);
	create_seq_entry("diskstats", 0, &proc_diskstats_operations);
	create_seq_entry("locks", 0, &proc_locks_operations);
	create_seq_entry("cpuinfo", 0, &proc_cpuinfo_operations);
	create_seq_entry("stat", 0, &proc_stat_operations);
	create_seq_entry("interrupts", 0, &proc_interrupts_operations);
	create_seq_entry("slabinfo", 0644, &proc_slabinfo_operations);
	create_seq_entry("buddyinfo", 0444, &fragmentation_file_operations);
	create_seq_entry("pagetypeinfo", 0444, &pagetypeinfo_file_ops);
	create_seq_entry("vmstat", 0444, &proc_vmstat_file_operations);
	create_seq_entry("zoneinfo", 0444, &proc_zoneinfo_file_operations);
	create_seq_entry("modules", 0, &proc_modules_operations);
	// The entry is kept in a global because read_kcore stores the newly computed size in it on
	// each read.
	proc_root_kcore = create_proc_entry("kcore", S_IRUSR, nullptr);
	if (proc_root_kcore) {
		proc_root_kcore->proc_fops = &proc_kcore_operations;
		// A first estimate, the directly mapped memory plus one page for the header; the first
		// read replaces it with the size worked out from the registered regions.
		proc_root_kcore->size = (loff_t)((unsigned long)high_memory - PAGE_OFFSET + PAGE_SIZE);
	}
	proc_vmcore = create_proc_entry("vmcore", S_IRUSR, nullptr);
	if (proc_vmcore)
		proc_vmcore->proc_fops = &proc_vmcore_operations;
	// Only the owner may write, and the table has no read handler: the file exists just to take
	// commands.
	create_seq_entry("sysrq-trigger", S_IWUSR, &proc_sysrq_trigger_operations);
}
