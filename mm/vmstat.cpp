// The memory statistics: the per-CPU deltas of the zone counters, their
// thresholds and the per-CPU work that folds them every stat_interval; and
// the reports of /proc: "vmstat" (the zone counters and the events summed
// over the CPUs), "zoneinfo", "buddyinfo" and "pagetypeinfo". Each zone's
// lines are printed under its lock, so they agree with each other.
#include <kavix/mmzone.h>
#include <kavix/mm.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/vmstat.h>
#include <kavix/err.h>
#include <kavix/bitops.h>
#include <kavix/cpu.h>
#include <kavix/notifier.h>
#include <kavix/workqueue.h>
#include <kavix/timer.h>
#include <kavix/init.h>
#include <kavix/virtinfo.h>
#include <asm/irqflags.h>

// ---- the per-CPU deltas ----

int sysctl_stat_interval = HZ;

// The update runs with interrupts off, so neither an interrupt handler on this CPU nor a move to
// another CPU can come in the middle of it. The saved flags leave interrupts off for a caller that
// already had them off. The inc and dec forms below follow the same pattern.
KAPI void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
	unsigned long flags;
	local_irq_save(flags);
	__mod_zone_page_state(zone, item, delta);
	local_irq_restore(flags);
}

KAPI void inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	__inc_zone_state(zone, item);
	local_irq_restore(flags);
}

KAPI void dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	__dec_zone_state(zone, item);
	local_irq_restore(flags);
}

// Moves one CPU's pending deltas into the zone totals. Disabling interrupts guards only against
// the local CPU, so cpu has to be the one this runs on; vmstat_update passes smp_processor_id()
// for that reason.
KAPI void refresh_cpu_vm_stats(int cpu)
{
	struct zone *zone;
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		struct per_cpu_pageset *p = &zone->pageset[cpu];
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			// This test is made with interrupts on. A delta that becomes non-zero just after it is
			// not lost, because it stays in place for the next fold.
			if (!p->vm_stat_diff[i])
				continue;
			unsigned long flags;
			// Adding the delta and clearing it must be one step for this CPU. An interrupt that
			// counted a page between the two would have its change wiped by the zero.
			local_irq_save(flags);
			zone_page_state_add(p->vm_stat_diff[i], zone, (enum zone_stat_item)i);
			p->vm_stat_diff[i] = 0;
			local_irq_restore(flags);
		}
	}
}

// Larger machines and zones touch the shared totals less often; an s8
// delta caps the threshold.
KAPI int calculate_threshold(struct zone *zone)
{
	int mem = (int)(zone->present_pages >> (27 - PAGE_SHIFT)); // in 128 MB
	// With 4 online CPUs and a zone of 1 GB, mem is 8, fls(4) is 3 and fls(8) is 4, so the
	// threshold is 2 * 3 * (1 + 4) = 30. A zone under 128 MB has mem 0 and keeps the factor 1.
	int threshold = 2 * fls((int)num_online_cpus()) * (1 + fls(mem));
	// With 64 CPUs and 64 GB the formula gives 2 * 7 * 11 = 154, more than an s8 can hold, so 125
	// is used.
	return threshold > 125 ? 125 : threshold;
}

// Depends on both the zone size and the number of online CPUs, so it runs at setup and again once
// a CPU has died. The thresholds of offline CPUs are left as they are.
KAPI void refresh_zone_stat_thresholds(void)
{
	struct zone *zone;
	for_each_zone(zone) {
		if (!zone->present_pages)
			continue;
		int threshold = calculate_threshold(zone);
		int cpu;
		for_each_online_cpu(cpu)
			zone->pageset[cpu].stat_threshold = (s8)threshold;
	}
}

// Indexed by CPU number. Each entry is tied to its CPU by start_cpu_timer and cancelled before
// that CPU goes down.
static struct delayed_work vmstat_work[NR_CPUS];

// The work queues itself again after each fold, so one start keeps it going until it is cancelled.
// sysctl_stat_interval is read on each pass, and a new value counts from the next queueing on.
static void vmstat_update(struct work_struct *work)
{
	refresh_cpu_vm_stats(smp_processor_id());
	schedule_delayed_work(container_of(work, struct delayed_work, work),
			      (unsigned long)sysctl_stat_interval);
}

// The CPUs' first folds are a tick apart, so that they do not all come at
// once.
static void start_cpu_timer(int cpu)
{
	struct delayed_work *work = &vmstat_work[cpu];
	INIT_DELAYED_WORK(work, vmstat_update);
	// A deferrable timer does not wake an idle CPU just to fold its counters. It comes after
	// INIT_DELAYED_WORK, which sets the timer up as an ordinary one.
	init_timer_deferrable(&work->timer);
	// CPU 0 first runs after HZ ticks and CPU 3 after HZ + 3. The work must be queued on the given
	// CPU, since vmstat_update folds the deltas of whichever CPU it runs on.
	schedule_delayed_work_on(cpu, work, (unsigned long)(HZ + cpu));
}

static int vmstat_cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	// The notifier chain passes the CPU number itself in the pointer argument, not the address of
	// one.
	int cpu = (int)(unsigned long)hcpu;
	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
	// The prepare step has already cancelled the work, so a failed shutdown has to start it
	// afresh, just as for a CPU that has come online.
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED_FROZEN:
		start_cpu_timer(cpu);
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
		// The sync form also waits for a running vmstat_update and copes with its queueing itself
		// again, so no fold is left pending for a CPU that is going away.
		cancel_delayed_work_sync(&vmstat_work[cpu]);
		vmstat_work[cpu].work.func = nullptr;
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		// num_online_cpus() is now smaller, which can lower the threshold for the CPUs that
		// remain.
		refresh_zone_stat_thresholds();
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block vmstat_notifier = {vmstat_cpuup_callback, nullptr, 0};

static int __init setup_vmstat(void)
{
	refresh_zone_stat_thresholds();
	register_cpu_notifier(&vmstat_notifier);
	int cpu;
	for_each_online_cpu(cpu)
		start_cpu_timer(cpu);
	return 0;
}
__initcall(setup_vmstat);

// Indexed by number: first the zone counters in the order of zone_stat_item, then the events in
// the order of vm_event_item. A new counter needs its name at the same place here; the assertion
// below checks the count of names but not their order.
static const char *const vmstat_text[] = {
	"nr_free_pages", "nr_inactive", "nr_active", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty",
	"nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages", "nr_unstable",
	"nr_bounce", "nr_vmscan_write",

	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_normal", "pgalloc_high", "pgalloc_movable",
	"pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault", "pgrefill_dma", "pgrefill_normal",
	"pgrefill_high", "pgrefill_movable", "pgsteal_dma", "pgsteal_normal", "pgsteal_high", "pgsteal_movable",
	"pgscan_kswapd_dma", "pgscan_kswapd_normal", "pgscan_kswapd_high", "pgscan_kswapd_movable",
	"pgscan_direct_dma", "pgscan_direct_normal", "pgscan_direct_high", "pgscan_direct_movable", "pginodesteal",
	"slabs_scanned", "kswapd_steal", "kswapd_inodesteal", "pageoutrun", "allocstall", "pgrotated",
};
constexpr int VMSTAT_WORDS = (int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS;
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == VMSTAT_WORDS);

static const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable", "Reserve",
								 nullptr};

// ret must have room for NR_VM_EVENT_ITEMS values, and its old contents are cleared. The counters
// are read without a lock while CPUs go on counting, so the sums are close but not a snapshot of
// one moment.
KAPI void sum_vm_events(unsigned long *ret, const cpumask_t *cpumask)
{
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
		ret[i] = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_isset(cpu, *cpumask))
			continue;
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += vm_event_states[cpu].event[i];
	}
}

KAPI void all_vm_events(unsigned long *ret) { sum_vm_events(ret, &cpu_online_map); }

// Leaves out the counts of offline CPUs. vm_events_fold_cpu can move those to a running CPU so
// that the sum does not drop.
KAPI unsigned long vm_events(enum vm_event_item item)
{
	unsigned long sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			sum += vm_event_states[cpu].event[item];
	return sum;
}

static unsigned long zone_count(const struct zone *zone, enum zone_stat_item item)
{
	// A total that reads as negative is taken as zero. Cast straight to unsigned long, -1 would
	// become the largest possible count.
	long v = zone_page_state(zone, item);
	return v < 0 ? 0 : (unsigned long)v;
}

KAPI void __get_zone_counts(unsigned long *active, unsigned long *inactive, unsigned long *free,
			    struct pglist_data *pgdat)
{
	*active = *inactive = *free = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		const struct zone *zone = &pgdat->node_zones[i];
		*active += zone_count(zone, NR_ACTIVE);
		*inactive += zone_count(zone, NR_INACTIVE);
		*free += zone_count(zone, NR_FREE_PAGES);
	}
}

KAPI void get_zone_counts(unsigned long *active, unsigned long *inactive, unsigned long *free)
{
	*active = *inactive = *free = 0;
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		unsigned long a, i, f;
		// Goes through locals because __get_zone_counts sets its outputs to zero first. Given the
		// caller's pointers, it would throw away the sums of the earlier nodes.
		__get_zone_counts(&a, &i, &f, pgdat);
		*active += a;
		*inactive += i;
		*free += f;
	}
}

// The caller must stay on its CPU throughout, and cpu must be a different one that no longer
// counts. If both were the same, each counter would be doubled and then cleared, and its events
// lost.
KAPI void vm_events_fold_cpu(int cpu)
{
	int me = smp_processor_id();
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		vm_event_states[me].event[i] += vm_event_states[cpu].event[i];
		vm_event_states[cpu].event[i] = 0;
	}
}

// ---- node and zone walks ----

static void *frag_start(struct seq_file *m, loff_t *pos)
{
	// The position is the index of the node. A read may resume at any position, so the walk starts
	// from the first node each time; running past the last one yields null, which ends the
	// listing.
	struct pglist_data *pgdat = first_online_pgdat();
	for (loff_t node = *pos; pgdat && node; node--)
		pgdat = next_online_pgdat(pgdat);
	return pgdat;
}

static void *frag_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	return next_online_pgdat((struct pglist_data *)arg);
}

// Nothing to release: the node walk takes no lock and no reference.
static void frag_stop(struct seq_file *m, void *arg) {}

// Calls print for each populated zone of the node. The lock is dropped between zones, so the lines
// of two zones may come from different moments.
template <typename F> static void walk_zones_in_node(struct pglist_data *pgdat, F print)
{
	for (struct zone *zone = pgdat->node_zones; zone < pgdat->node_zones + MAX_NR_ZONES; zone++) {
		if (!populated_zone(zone))
			continue;
		// print runs under a spinlock with interrupts off and must not sleep. The seq_file calls
		// it makes only fill a memory buffer.
		SpinIrqSaveGuard guard(&zone->lock);
		print(zone);
	}
}

// The columns count free blocks, not pages: a 5 in the order 3 column means 5 * 8 = 40 free pages.
static int frag_show(struct seq_file *m, void *arg)
{
	struct pglist_data *pgdat = (struct pglist_data *)arg;
	walk_zones_in_node(pgdat, [&](struct zone *zone) __no_lock_analysis {
		seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (int order = 0; order < MAX_ORDER; order++)
			seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
		seq_putc(m, '\n');
	});
	return 0;
}

// Makes two walks, one for the free blocks by type and order and one for the page blocks by type.
// Each zone's lock is taken anew for the second. The heading is printed again for each node, since
// seq_file calls this once per node.
static int pagetypeinfo_show(struct seq_file *m, void *arg)
{
	struct pglist_data *pgdat = (struct pglist_data *)arg;
	seq_printf(m, "Page block order: %d\n", pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');
	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < MAX_ORDER; order++)
		seq_printf(m, "%6d ", order);
	seq_putc(m, '\n');
	walk_zones_in_node(pgdat, [&](struct zone *zone) __no_lock_analysis {
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
			seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name,
				   migratetype_names[mtype]);
			for (int order = 0; order < MAX_ORDER; order++) {
				unsigned long blocks = 0;
				struct list_head *head = &zone->free_area[order].free_list[mtype];
				// nr_free covers all types of an order together, so the list of each type has to
				// be counted entry by entry. The zone lock is held meanwhile, for a time that
				// grows with the length of the lists.
				for (struct list_head *e = head->next; e != head; e = e->next)
					blocks++;
				seq_printf(m, "%6lu ", blocks);
			}
			seq_putc(m, '\n');
		}
	});
	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_printf(m, "%12s ", migratetype_names[mtype]);
	seq_putc(m, '\n');
	walk_zones_in_node(pgdat, [&](struct zone *zone) {
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long end_pfn = zone->zone_start_pfn + zone->spanned_pages;
		// Looks at one frame per page block and takes its type for the whole block. A block whose
		// first frame is not valid is left out of the counts.
		for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
			if (!pfn_valid(pfn))
				continue;
			// With grouping switched off the stored types are not consulted, and each block counts
			// as type 0, "Unmovable".
			int mtype = page_group_by_mobility_disabled ? 0 : get_pageblock_migratetype(pfn_to_page(pfn));
			if (mtype >= 0 && mtype < MIGRATE_TYPES)
				count[mtype]++;
		}
		seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
			seq_printf(m, "%12lu ", count[mtype]);
		seq_putc(m, '\n');
	});
	return 0;
}

static int zoneinfo_show(struct seq_file *m, void *arg)
{
	struct pglist_data *pgdat = (struct pglist_data *)arg;
	// From here on each piece of text begins with a newline instead of ending with one; the last
	// newline of the zone is put at the very end.
	walk_zones_in_node(pgdat, [&](struct zone *zone) {
		seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
		seq_printf(m,
			   "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu\n"
			   "        scanned  %lu (a: %lu i: %lu)\n        spanned  %lu\n        present  %lu",
			   zone_page_state(zone, NR_FREE_PAGES), zone->pages_min, zone->pages_low, zone->pages_high,
			   zone->pages_scanned, zone->nr_scan_active, zone->nr_scan_inactive, zone->spanned_pages,
			   zone->present_pages);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n    %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));
		// The first value is printed alone so that the loop can put a comma before each of the
		// others.
		seq_printf(m, "\n        protection: (%lu", zone->lowmem_reserve[0]);
		for (int i = 1; i < MAX_NR_ZONES; i++)
			seq_printf(m, ", %lu", zone->lowmem_reserve[i]);
		seq_printf(m, ")\n  pagesets");
		for (int cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_online(cpu))
				continue;
			struct per_cpu_pageset *pageset = &zone->pageset[cpu];
			for (int j = 0; j < 2; j++)
				seq_printf(m,
					   "\n    cpu: %i pcp: %i\n              count: %i\n              high:  %i\n"
					   "              batch: %i",
					   cpu, j, pageset->pcp[j].count, pageset->pcp[j].high, pageset->pcp[j].batch);
			seq_printf(m, "\n  vm stats threshold: %d", pageset->stat_threshold);
		}
		seq_printf(m, "\n  all_unreclaimable: %u\n  prev_priority:     %i\n  start_pfn:         %lu",
			   (unsigned)test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags), zone->prev_priority,
			   zone->zone_start_pfn);
		seq_putc(m, '\n');
	});
	return 0;
}

static const struct seq_operations fragmentation_op = {frag_start, frag_stop, frag_next, frag_show};
static const struct seq_operations pagetypeinfo_op = {frag_start, frag_stop, frag_next, pagetypeinfo_show};
static const struct seq_operations zoneinfo_op = {frag_start, frag_stop, frag_next, zoneinfo_show};

// ---- vmstat ----

// The whole listing is taken once, at the start, into a buffer the file keeps.
static void *vmstat_start(struct seq_file *m, loff_t *pos)
{
	// Returning here allocates nothing. seq_file still calls vmstat_stop, which then finds
	// private_ null from the previous stop or from the open.
	if (*pos >= VMSTAT_WORDS)
		return nullptr;
	unsigned long *v = (unsigned long *)kmalloc(VMSTAT_WORDS * sizeof(unsigned long), GFP_KERNEL);
	// Stored before the check, so that after a failed allocation vmstat_stop sees null and not an
	// old pointer.
	m->private_ = v;
	if (!v)
		return ERR_PTR(-ENOMEM);
	if (ve_is_super(get_exec_env())) {
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			v[i] = global_page_state((enum zone_stat_item)i);
		// The events follow straight after the zone counters, in the same order as the names in
		// vmstat_text.
		unsigned long *e = v + NR_VM_ZONE_STAT_ITEMS;
		all_vm_events(e);
		e[PGPGIN] /= 2; // sectors to KB
		e[PGPGOUT] /= 2;
	} else {
		// Other environments start from zeros, so nothing left over in the fresh buffer can reach
		// the reader if the notifier fills in only part of it.
		for (int i = 0; i < VMSTAT_WORDS; i++)
			v[i] = 0;
	}
	// The container layer may show the caller's environment its own.
	if (virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_VMSTAT, v) & VIRTNOTIFY_FAIL) {
		kfree(v);
		// Cleared because vmstat_stop runs after an error too and would otherwise free the buffer
		// a second time.
		m->private_ = nullptr;
		return ERR_PTR(-ENOMSG);
	}
	// The iterator is a pointer into the buffer, from which vmstat_show works out the index of the
	// name.
	return v + *pos;
}

static void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	if (*pos >= VMSTAT_WORDS)
		return nullptr;
	return (unsigned long *)m->private_ + *pos;
}

static int vmstat_show(struct seq_file *m, void *arg)
{
	unsigned long *l = (unsigned long *)arg;
	// Value and name share one index: an entry 14 words past the start of the buffer is printed
	// with vmstat_text[14].
	long off = l - (unsigned long *)m->private_;
	seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
	return 0;
}

// Ends each pass that vmstat_start began, so a listing read in several calls takes a new set of
// values for each call.
static void vmstat_stop(struct seq_file *m, void *arg)
{
	kfree(m->private_);
	m->private_ = nullptr;
}

static const struct seq_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};

// ---- the /proc entries ----

static int fragmentation_open(struct inode *, struct file *file) { return seq_open(file, &fragmentation_op); }
static int pagetypeinfo_open(struct inode *, struct file *file) { return seq_open(file, &pagetypeinfo_op); }
static int zoneinfo_open(struct inode *, struct file *file) { return seq_open(file, &zoneinfo_op); }
static int vmstat_open(struct inode *, struct file *file) { return seq_open(file, &vmstat_op); }

#define REPORT_FOPS(name, open_fn)                                                                             \
	KAPI const struct file_operations name = {                                                             \
		.llseek = seq_lseek,                                                                           \
		.read = seq_read,                                                                              \
		.open = open_fn,                                                                               \
		.release = seq_release,                                                                        \
	}
REPORT_FOPS(fragmentation_file_operations, fragmentation_open);
REPORT_FOPS(pagetypeinfo_file_ops, pagetypeinfo_open);
REPORT_FOPS(proc_zoneinfo_file_operations, zoneinfo_open);
REPORT_FOPS(proc_vmstat_file_operations, vmstat_open);
