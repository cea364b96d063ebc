// The flow cache in the running kernel: hits skip the resolver, a new
// generation sends lookups back to it and releases what they replace, a
// failed resolver leaves nothing cached, a processor past its high mark
// keeps two entries a chain, and a flush releases stale objects on every
// processor.
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <net/flow.h>

namespace {

struct counted {
	atomic_t ref;
};

counted obj_a, obj_b, shared;
counted *next_obj;
int resolves;
int fail_with;

int resolve(struct flowi *, u16, u8, void **objp, atomic_t **refp)
{
	resolves++;
	if (fail_with)
		return fail_with;
	atomic_inc(&next_obj->ref); // the caller's
	*objp = next_obj;
	*refp = &next_obj->ref;
	return 0;
}

struct flowi key_of(u32 n)
{
	struct flowi fl;
	memset(&fl, 0, sizeof(fl));
	fl.daddr = n;
	fl.saddr = 0x0a000001;
	fl.proto = 17;
	return fl;
}

// A lookup whose caller's reference is dropped at once.
void *look(u32 n, u8 dir)
{
	struct flowi fl = key_of(n);
	void *o = flow_cache_lookup(&fl, 2, dir, resolve);
	if (o && !IS_ERR(o))
		atomic_dec(&((counted *)o)->ref);
	return o;
}

void pin(int cpu) { set_cpus_allowed(current, cpumask_of_cpu(cpu)); }

} // namespace

KSELFTEST_THREADS(flow_cache)
{
	pin(smp_processor_id());
	int cpu = smp_processor_id();
	// Keys of this suite only: a generation of its own first.
	atomic_inc(&flow_cache_genid);

	next_obj = &obj_a;
	resolves = 0;
	KT_EXPECT(look(1, 0) == &obj_a);
	KT_EXPECT(look(1, 0) == &obj_a);
	KT_EXPECT(resolves == 1);
	KT_EXPECT(atomic_read(&obj_a.ref) == 1); // the entry's
	// Another direction is another entry.
	KT_EXPECT(look(1, 1) == &obj_a);
	KT_EXPECT(resolves == 2);
	KT_EXPECT(atomic_read(&obj_a.ref) == 2);

	// A new generation: the resolver again, and the old object released.
	atomic_inc(&flow_cache_genid);
	next_obj = &obj_b;
	KT_EXPECT(look(1, 0) == &obj_b);
	KT_EXPECT(resolves == 3);
	KT_EXPECT(atomic_read(&obj_b.ref) == 1);
	KT_EXPECT(atomic_read(&obj_a.ref) == 1); // the direction-1 entry, now stale

	// Past the high mark (over 4096 entries: the two above and 4095
	// more), the next miss cuts every chain to its two newest entries: at
	// most 2048 references are left of the ones just made, and the new
	// entry's.
	next_obj = &shared;
	for (u32 n = 0; n < 4095; n++)
		look(0x10000 + n, 0);
	KT_EXPECT(atomic_read(&shared.ref) == 4095);
	look(0x20000, 0);
	KT_EXPECT(atomic_read(&shared.ref) <= 2049);
	KT_EXPECT(atomic_read(&shared.ref) > 0);

	// A failing resolver: its error comes back, and nothing is cached,
	// though its entry likely reuses one just cut, made in this very
	// generation.
	fail_with = -EAGAIN;
	int r = resolves;
	void *e = look(2, 0);
	KT_EXPECT(IS_ERR(e) && PTR_ERR(e) == -EAGAIN);
	fail_with = 0;
	next_obj = &obj_b;
	KT_EXPECT(look(2, 0) == &obj_b);
	KT_EXPECT(resolves == r + 2);
	next_obj = &shared;

	// Entries on another processor too; then a flush releases every
	// stale object everywhere without a lookup touching them.
	int other = -1;
	for (int c = 0; c < NR_CPUS; c++)
		if (c != cpu && cpu_online(c)) {
			other = c;
			break;
		}
	if (other >= 0) {
		pin(other);
		int before = atomic_read(&shared.ref);
		look(0x30000, 0);
		look(0x30001, 0);
		KT_EXPECT(atomic_read(&shared.ref) == before + 2);
		pin(cpu);
	}
	atomic_inc(&flow_cache_genid);
	flow_cache_flush();
	KT_EXPECT(atomic_read(&shared.ref) == 0);
	KT_EXPECT(atomic_read(&obj_a.ref) == 0);
	KT_EXPECT(atomic_read(&obj_b.ref) == 0);
	// Flushed entries stay, empty: the next lookup fills them again.
	next_obj = &obj_a;
	r = resolves;
	KT_EXPECT(look(1, 0) == &obj_a);
	KT_EXPECT(resolves == r + 1);
	atomic_inc(&flow_cache_genid);
	flow_cache_flush();
	KT_EXPECT(atomic_read(&obj_a.ref) == 0);
	set_cpus_allowed(current, CPU_MASK_ALL);
}
