// The flow cache. Each processor has its own table, touched only by that
// processor with bottom halves off, so lookups take no lock; results are
// invalidated all at once by the user's generation counter and reclaimed
// by flushes, by the seed renewal every ten minutes and by shrinking once
// a processor holds more than the high mark.
#include <net/flow.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/jhash.h>
#include <kavix/random.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/interrupt.h>
#include <kavix/bottom_half.h>
#include <kavix/completion.h>
#include <kavix/mutex.h>
#include <kavix/notifier.h>
#include <kavix/cpu.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/err.h>
#include <kavix/string.h>
#include <asm/percpu.h>

// Caches the outcome of resolving a flow key, so that repeated lookups need not call the resolver.
// A lookup hashes the key into its processor's table, returns a current entry's object with a
// reference, or else runs the resolver and stores what it found. An entry is current only while
// its genid equals the global counter, so raising the counter makes all entries stale without
// touching them. A flush then makes each online processor drop the references its stale entries
// still hold.
atomic_t flow_cache_genid = ATOMIC_INIT(0);

namespace {

struct flow_cache_entry {
	struct flow_cache_entry *next;
	u16 family;
	u8 dir;
	u32 genid;
	struct flowi key;
	// May be null in a current entry: the resolver found nothing, and that answer is cached as
	// well.
	void *object;
	// Points to the object's own counter, since the cache does not know the object's type. An
	// entry holds one count while object is set.
	atomic_t *object_ref;
};

static_assert(sizeof(struct flowi) % sizeof(u32) == 0, "the key is hashed and compared as words");
constexpr u32 FLOW_KEY_WORDS = sizeof(struct flowi) / sizeof(u32);

constexpr int flow_hash_shift = 10;
constexpr int flow_hash_size = 1 << flow_hash_shift;
// With 1024 chains the low mark is 2048 entries and the high mark 4096.
constexpr int flow_lwm = 2 * flow_hash_size;
constexpr int flow_hwm = 4 * flow_hash_size;
constexpr unsigned long FLOW_HASH_RND_PERIOD = 10 * 60 * HZ;

struct flow_cache_cpu {
	struct flow_cache_entry **table;
	// Set by the timer, acted on by the owning processor at its next lookup.
	int hash_rnd_recalc;
	u32 hash_rnd;
	int count;
	struct tasklet_struct flush_tasklet;
};

DEFINE_PER_CPU(struct flow_cache_cpu, flow_cache_cpu_state);

struct kmem_cache *flow_cachep;
unsigned long flow_table_order;
struct timer_list flow_hash_rnd_timer;

// One flush at a time; the processors still flushing count down to it.
DEFINE_MUTEX(flow_flush_sem);
atomic_t flush_cpuleft;
struct completion flush_done;

// Only gives back the cache's count; reaching zero frees nothing here.
void flow_entry_kill(struct flow_cache_cpu *fc, struct flow_cache_entry *fle)
{
	if (fle->object)
		atomic_dec(fle->object_ref);
	kmem_cache_free(flow_cachep, fle);
	fc->count--;
}

// Keeps the first `keep` entries of every chain, the most recently added.
void __flow_cache_shrink(struct flow_cache_cpu *fc, int keep)
{
	for (int i = 0; i < flow_hash_size; i++) {
		struct flow_cache_entry **flp = &fc->table[i];
		// Lookups insert at the head of a chain, so skipping from the head spares the newest
		// entries.
		for (int k = 0; k < keep && *flp; k++)
			flp = &(*flp)->next;
		while (struct flow_cache_entry *fle = *flp) {
			*flp = fle->next;
			flow_entry_kill(fc, fle);
		}
	}
}

// Leaves 2048 / 1024, so two entries per chain at most.
void flow_cache_shrink(struct flow_cache_cpu *fc) { __flow_cache_shrink(fc, flow_lwm / flow_hash_size); }

// A new seed moves keys to other chains, where old entries would no longer be found, so the table
// is emptied along with the change.
void flow_new_hash_rnd(struct flow_cache_cpu *fc)
{
	get_random_bytes(&fc->hash_rnd, sizeof(u32));
	fc->hash_rnd_recalc = 0;
	__flow_cache_shrink(fc, 0);
}

u32 flow_hash_code(const struct flow_cache_cpu *fc, const struct flowi *key)
{
	return jhash2((const u32 *)key, FLOW_KEY_WORDS, fc->hash_rnd) & (flow_hash_size - 1);
}

// Compares any padding in the key as well, so callers must fill it the same way each time or equal
// flows will miss.
bool flow_key_equal(const struct flowi *a, const struct flowi *b)
{
	const u32 *x = (const u32 *)a, *y = (const u32 *)b;
	for (u32 i = 0; i < FLOW_KEY_WORDS; i++)
		if (x[i] != y[i])
			return false;
	return true;
}

void flow_cache_random_timer(unsigned long)
{
	int cpu;
	// The timer only raises a flag for the other processors, because emptying their tables from
	// here would break the rule that only the owner touches them.
	for_each_possible_cpu(cpu)
		per_cpu(flow_cache_cpu_state, cpu).hash_rnd_recalc = 1;
	mod_timer(&flow_hash_rnd_timer, jiffies + FLOW_HASH_RND_PERIOD);
}

// Stale objects go; their entries stay for the next lookup to refill.
void flow_cache_flush_tasklet(unsigned long)
{
	struct flow_cache_cpu *fc = &__get_cpu_var(flow_cache_cpu_state);
	u32 genid = (u32)atomic_read(&flow_cache_genid);
	for (int i = 0; i < flow_hash_size; i++) {
		for (struct flow_cache_entry *fle = fc->table[i]; fle; fle = fle->next) {
			if (fle->genid == genid || !fle->object)
				continue;
			fle->object = nullptr;
			atomic_dec(fle->object_ref);
		}
	}
	// The processor that brings the count to zero wakes the flusher.
	if (atomic_dec_and_test(&flush_cpuleft))
		complete(&flush_done);
}

void flow_cache_flush_per_cpu(void *)
{
	// Runs in a cross-processor interrupt, which could cut into a lookup halfway; the tasklet
	// waits until bottom halves are allowed again.
	tasklet_schedule(&__get_cpu_var(flow_cache_cpu_state).flush_tasklet);
}

int flow_cache_cpu_event(struct notifier_block *, unsigned long action, void *hcpu)
{
	// A dead processor runs no lookups, so another may empty its table.
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
		__flow_cache_shrink(&per_cpu(flow_cache_cpu_state, (long)hcpu), 0);
	return NOTIFY_OK;
}

struct notifier_block flow_cache_cpu_nb = {.notifier_call = flow_cache_cpu_event, .next = nullptr, .priority = 0};

void __init flow_cache_cpu_prepare(int cpu)
{
	struct flow_cache_cpu *fc = &per_cpu(flow_cache_cpu_state, cpu);
	fc->table = (struct flow_cache_entry **)__get_free_pages(GFP_KERNEL | __GFP_ZERO, flow_table_order);
	if (!fc->table)
		panic("NET: failed to allocate flow cache order %lu\n", flow_table_order);
	// Makes the first lookup draw a seed.
	fc->hash_rnd_recalc = 1;
	fc->count = 0;
	tasklet_init(&fc->flush_tasklet, flow_cache_flush_tasklet, 0);
}

int __init flow_cache_init(void)
{
	flow_cachep = kmem_cache_create("flow_cache", sizeof(struct flow_cache_entry), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Finds the smallest page order that holds the table: 1024 pointers of 8 bytes need 8192
	// bytes, which is order 1 with 4096-byte pages.
	for (flow_table_order = 0; (PAGE_SIZE << flow_table_order) < flow_hash_size * sizeof(void *);
	     flow_table_order++)
		;
	setup_timer(&flow_hash_rnd_timer, flow_cache_random_timer, 0);
	flow_hash_rnd_timer.expires = jiffies + FLOW_HASH_RND_PERIOD;
	add_timer(&flow_hash_rnd_timer);
	int cpu;
	for_each_possible_cpu(cpu)
		flow_cache_cpu_prepare(cpu);
	register_cpu_notifier(&flow_cache_cpu_nb);
	return 0;
}
device_initcall(flow_cache_init);

} // namespace

// Returns the object, null when the resolver found nothing, or an error pointer; callers must tell
// all three apart.
KAPI void *flow_cache_lookup(struct flowi *key, u16 family, u8 dir, flow_resolve_t resolver)
{
	struct flow_cache_entry *fle = nullptr;
	local_bh_disable();
	struct flow_cache_cpu *fc = &__get_cpu_var(flow_cache_cpu_state);
	// Before start-up has made the tables, nothing is cached.
	if (fc->table) {
		if (fc->hash_rnd_recalc)
			flow_new_hash_rnd(fc);
		struct flow_cache_entry **head = &fc->table[flow_hash_code(fc, key)];
		for (fle = *head; fle; fle = fle->next) {
			if (fle->family != family || fle->dir != dir || !flow_key_equal(key, &fle->key))
				continue;
			if (fle->genid == (u32)atomic_read(&flow_cache_genid)) {
				void *ret = fle->object;
				if (ret)
					atomic_inc(fle->object_ref);
				local_bh_enable();
				return ret;
			}
			// A matching but stale entry is left in fle and refilled below, so a key does not get
			// a second entry.
			break;
		}
		if (!fle) {
			if (fc->count > flow_hwm)
				flow_cache_shrink(fc);
			// Sleeping is not allowed with bottom halves off. If this fails, the lookup still
			// succeeds and its result is just not cached.
			fle = (struct flow_cache_entry *)kmem_cache_alloc(flow_cachep, GFP_ATOMIC);
			if (fle) {
				fle->next = *head;
				*head = fle;
				fle->family = family;
				fle->dir = dir;
				memcpy(&fle->key, key, sizeof(*key));
				fle->object = nullptr;
				// Never current until a resolver has filled it: an
				// entry whose resolver failed must not pass for a
				// cached "nothing" on the next lookup.
				fle->genid = (u32)atomic_read(&flow_cache_genid) - 1;
				fc->count++;
			}
		}
	}

	void *obj;
	atomic_t *obj_ref;
	// Runs with bottom halves still off, so it must not sleep; that also keeps the flush tasklet
	// away from fle meanwhile.
	int err = resolver(key, family, dir, &obj, &obj_ref);
	if (fle && !err) {
		fle->genid = (u32)atomic_read(&flow_cache_genid);
		// A stale entry that no flush has reached still holds its old object's count, which must
		// go before the pointer is overwritten.
		if (fle->object)
			atomic_dec(fle->object_ref);
		fle->object = obj;
		fle->object_ref = obj_ref;
		// This count belongs to the entry. The caller's own has to come from the resolver, to
		// match the one taken on a hit.
		if (obj)
			atomic_inc(fle->object_ref);
	}
	local_bh_enable();
	return err ? ERR_PTR(err) : obj;
}

KAPI void flow_cache_flush(void)
{
	// Keeps the set of online processors fixed, so the countdown matches the number of processors
	// that will run the flush. The mutex and the wait below mean that callers must be able to
	// sleep.
	lock_cpu_hotplug();
	{
		MutexGuard g(&flow_flush_sem);
		atomic_set(&flush_cpuleft, (int)num_online_cpus());
		init_completion(&flush_done);
		// Reaches only the other processors and does not wait. With four online, three tasklets
		// and the direct call below make up the count of 4.
		smp_call_function(flow_cache_flush_per_cpu, nullptr, 0, 0);
		local_bh_disable();
		flow_cache_flush_tasklet(0);
		local_bh_enable();
		wait_for_completion(&flush_done);
	}
	unlock_cpu_hotplug();
}
