// Memory zones and the one memory node: the buddy free areas per order and
// migrate type, the per-CPU single-page lists, watermarks and reserves, and
// the zone lists an allocation walks.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <asm/atomic.h>

#define MAX_ORDER 11
#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))

#define pageblock_order (MAX_ORDER - 1)
#define pageblock_nr_pages (1UL << pageblock_order)
#define PB_migrate 0
#define PB_migrate_end 2
#define NR_PAGEBLOCK_BITS 3

#define MIGRATE_UNMOVABLE 0
#define MIGRATE_RECLAIMABLE 1
#define MIGRATE_MOVABLE 2
#define MIGRATE_RESERVE 3
#define MIGRATE_ISOLATE 4
#define MIGRATE_TYPES 5

enum zone_type {
	ZONE_DMA,
	ZONE_NORMAL,
	ZONE_HIGHMEM,
	ZONE_MOVABLE,
	MAX_NR_ZONES
};
#define ZONES_SHIFT 2
#define ZONES_PGSHIFT 30

// Zone counters; the per-CPU deltas and the /proc reports belong to vmstat.
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_INACTIVE,
	NR_ACTIVE,
	NR_ANON_PAGES,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_UNSTABLE_NFS,
	NR_BOUNCE,
	NR_VMSCAN_WRITE,
	NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 14);

// Event counters, per CPU; a zone event is counted at its base + zone index.
enum vm_event_item {
	PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
	PGALLOC_DMA, PGALLOC_NORMAL, PGALLOC_HIGH, PGALLOC_MOVABLE,
	PGFREE, PGACTIVATE, PGDEACTIVATE, PGFAULT, PGMAJFAULT,
	PGREFILL_DMA, PGREFILL_NORMAL, PGREFILL_HIGH, PGREFILL_MOVABLE,
	PGSTEAL_DMA, PGSTEAL_NORMAL, PGSTEAL_HIGH, PGSTEAL_MOVABLE,
	PGSCAN_KSWAPD_DMA, PGSCAN_KSWAPD_NORMAL, PGSCAN_KSWAPD_HIGH, PGSCAN_KSWAPD_MOVABLE,
	PGSCAN_DIRECT_DMA, PGSCAN_DIRECT_NORMAL, PGSCAN_DIRECT_HIGH, PGSCAN_DIRECT_MOVABLE,
	PGINODESTEAL, SLABS_SCANNED, KSWAPD_STEAL, KSWAPD_INODESTEAL, PAGEOUTRUN, ALLOCSTALL, PGROTATED,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 36);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};
KAPI struct vm_event_state vm_event_states[NR_CPUS];
// Only the counting CPU writes its row, with interrupts or preemption off;
// the CPU form is for a caller that has the number at hand already.
#define __count_cpu_vm_events(cpu, item, delta) (vm_event_states[cpu].event[item] += (delta))
#define __count_vm_events(item, delta) __count_cpu_vm_events(smp_processor_id(), item, delta)
#define __count_vm_event(item) __count_vm_events(item, 1)
#define count_vm_events __count_vm_events
#define count_vm_event __count_vm_event

typedef atomic_t atomic_long_t;

#define L1_CACHE_BYTES 128
#define ____cacheline_aligned __aligned(L1_CACHE_BYTES)

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free; // blocks of this order, all types
};

struct per_cpu_pages {
	int count; // pages on the list
	int high;  // drain threshold
	int batch; // pages moved per refill or drain
	struct list_head list;
};

struct per_cpu_pageset {
	struct per_cpu_pages pcp[2]; // 0 hot, 1 cold
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
} ____cacheline_aligned;

struct pglist_data;

#define ZONE_ALL_UNRECLAIMABLE 0 // bit of zone::flags
#define ZONE_OOM_LOCKED 2        // bit of zone::flags: an OOM kill for this zone runs

struct zone {
	unsigned long pages_min, pages_low, pages_high;
	unsigned long lowmem_reserve[MAX_NR_ZONES];
	struct per_cpu_pageset pageset[NR_CPUS];
	spinlock_t lock; // free_area and page-block moves; interrupts off
	struct free_area free_area[MAX_ORDER] __guarded_by(lock);
	unsigned long *pageblock_flags;

	spinlock_t lru_lock ____cacheline_aligned;
	struct list_head active_list;
	struct list_head inactive_list;
	unsigned long nr_scan_active;
	unsigned long nr_scan_inactive;
	unsigned long pages_scanned;
	unsigned long flags;
	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
	int prev_priority;

	wait_queue_head_t *wait_table ____cacheline_aligned;
	unsigned long wait_table_hash_nr_entries;
	unsigned long wait_table_bits;

	struct pglist_data *zone_pgdat;
	unsigned long zone_start_pfn;
	unsigned long spanned_pages; // including holes
	unsigned long present_pages;
	const char *name;
} ____cacheline_aligned;

struct zonelist_cache;

struct zonelist {
	struct zonelist_cache *zlcache_ptr; // always null here
	struct zone *zones[MAX_NR_ZONES + 1]; // in trial order, null-terminated
};

struct bootmem_data;
struct task_struct;

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_NR_ZONES];
	int nr_zones;
	struct page *node_mem_map;
	struct bootmem_data *bdata;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	wait_queue_head_t kswapd_wait;
	struct task_struct *kswapd;
	int kswapd_max_order;
} pg_data_t;

KAPI struct pglist_data contig_page_data;
#define NODE_DATA(nid) (&contig_page_data)
#define MAX_NUMNODES 1
#define numa_node_id() 0

KAPI const char *const zone_names[MAX_NR_ZONES];
KAPI int movable_zone;
KAPI int page_group_by_mobility_disabled;
KAPI unsigned long nr_kernel_pages, nr_all_pages;

static inline int zone_idx(const struct zone *zone)
{
	return (int)(zone - zone->zone_pgdat->node_zones);
}
static inline int populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline int is_highmem_idx(int idx)
{
	return idx == ZONE_HIGHMEM || (idx == ZONE_MOVABLE && movable_zone == ZONE_HIGHMEM);
}
static inline int is_highmem(const struct zone *zone) { return is_highmem_idx(zone_idx(zone)); }
static inline int is_normal_idx(int idx) { return idx == ZONE_NORMAL; }

// Node and zone iteration (one node).
KAPI struct pglist_data *first_online_pgdat(void);
KAPI struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
KAPI struct zone *next_zone(struct zone *zone);
#define for_each_online_pgdat(pgdat) \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))

// Zone counters: the zone's and the global totals, which each CPU reaches
// only when its own delta for the zone passes the CPU's threshold, so that
// the hot paths rarely write a shared line. The totals may be off by the
// deltas not yet folded (and read negative for a moment: shown as 0).
KAPI atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
static inline long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : x;
}
// The total with every online CPU's delta added: for decisions a stale
// count would keep from ever being made, such as a zone's last few pages.
static inline long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_read(&zone->vm_stat[item]);
	int cpu;
	for_each_online_cpu(cpu)
		x += zone->pageset[cpu].vm_stat_diff[item];
	return x < 0 ? 0 : x;
}
static inline long global_page_state(enum zone_stat_item item)
{
	long x = atomic_read(&vm_stat[item]);
	return x < 0 ? 0 : x;
}
static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_add((int)x, &zone->vm_stat[item]);
	atomic_add((int)x, &vm_stat[item]);
}

// The __ forms are for callers with interrupts off, or for counters that
// no interrupt changes (the kernel does not preempt, so the CPU cannot
// change under them); the others save interrupts.
// The CPU form is for a caller that has the CPU's number at hand already.
static inline void __mod_zone_page_state_cpu(struct zone *zone, int cpu, enum zone_stat_item item, int delta)
{
	struct per_cpu_pageset *pcp = &zone->pageset[cpu];
	s8 *p = pcp->vm_stat_diff + item;
	int t = pcp->stat_threshold, x = delta + *p;
	// Outside -t..t: one unsigned compare.
	if (unlikely((unsigned)(x + t) > (unsigned)(2 * t))) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	*p = (s8)x;
}

static inline void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
	__mod_zone_page_state_cpu(zone, smp_processor_id(), item, delta);
}

// A steady stream of increments (or decrements) oversteps by half a
// threshold, so that it folds only every one and a half thresholds.
static inline void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = &zone->pageset[smp_processor_id()];
	s8 *p = pcp->vm_stat_diff + item;
	(*p)++;
	if (unlikely(*p > pcp->stat_threshold)) {
		int overstep = pcp->stat_threshold / 2;
		zone_page_state_add(*p + overstep, zone, item);
		*p = (s8)-overstep;
	}
}

static inline void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = &zone->pageset[smp_processor_id()];
	s8 *p = pcp->vm_stat_diff + item;
	(*p)--;
	if (unlikely(*p < -pcp->stat_threshold)) {
		int overstep = pcp->stat_threshold / 2;
		zone_page_state_add(*p - overstep, zone, item);
		*p = (s8)overstep;
	}
}

KAPI void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta);
KAPI void inc_zone_state(struct zone *zone, enum zone_stat_item item);
KAPI void dec_zone_state(struct zone *zone, enum zone_stat_item item);
// A CPU's deltas into the totals (with interrupts saved), and every CPU's
// threshold from its zone's size and the CPUs on line.
KAPI void refresh_cpu_vm_stats(int cpu);
KAPI void refresh_zone_stat_thresholds(void);
KAPI int calculate_threshold(struct zone *zone);
// vm.stat_interval: ticks between a CPU's folds of its deltas.
KAPI int sysctl_stat_interval;

// Watermarks, reserves and per-CPU list sizes.
KAPI int zone_watermark_ok(struct zone *z, int order, unsigned long mark, int classzone_idx, int alloc_flags);
KAPI int min_free_kbytes;
KAPI int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
KAPI int percpu_pagelist_fraction;
KAPI unsigned long totalreserve_pages;
KAPI unsigned long vm_total_pages;
KAPI void setup_per_zone_pages_min(void);
KAPI void setup_per_zone_lowmem_reserve(void);
KAPI int zone_batchsize(struct zone *zone);
KAPI void setup_pageset(struct per_cpu_pageset *p, unsigned long batch);
KAPI void setup_pagelist_highmark(struct per_cpu_pageset *p, unsigned long high);
struct ctl_table;
struct file;
KAPI int min_free_kbytes_sysctl_handler(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *);
KAPI unsigned int nr_free_buffer_pages(void);
KAPI unsigned int nr_free_pagecache_pages(void);
KAPI unsigned long nr_free_lowpages(void);
KAPI void show_free_areas(void);
