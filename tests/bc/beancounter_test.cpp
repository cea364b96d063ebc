// Beancounter charging core and the kernel-memory charges, against fakes of
// the allocator, the interrupt table and the current task.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include "fake_printk.h"
#include "hosted.h"
#include "bc_fakes.h"
#include "fake_sysctl.h"
#include <kavix/beancounter.h>
#include <kavix/mm_types.h>
#include <kavix/errno.h>
#include <kavix/jiffies.h>
#include <kavix/signal.h>
#include <kavix/fs.h>

extern "C" int max_threads;
extern "C" unsigned long num_physpages;
int max_threads = 300;
extern "C" struct kmem_cache *filp_cachep;
struct kmem_cache *filp_cachep;

// ---- a counting allocator and the SLUB accessors ------------------------------

namespace bcfake {
int objects_live; // cache objects and kzalloc blocks not yet freed
int succeed_first; // this many allocations succeed,
int fail_allocs;   // then the next n fail
} // namespace bcfake

// The tests' caches: a footprint, an object size and owner slots for eight
// objects; the kernel sees only pointers to them.
struct fake_cache {
	int objuse;
	size_t size;
	struct user_beancounter *slots[8];
	char objects[8][64];
	struct kmem_cache *as_cache() { return reinterpret_cast<struct kmem_cache *>(this); }
};
static fake_cache *fake(struct kmem_cache *c) { return reinterpret_cast<fake_cache *>(c); }

namespace semfake {
int readers, writers;
} // namespace semfake

extern "C" {
volatile unsigned long jiffies;
unsigned long num_physpages = 65536;
unsigned long totalram_pages, totalhigh_pages;
void down_read(struct rw_semaphore *) { semfake::readers++; }
void up_read(struct rw_semaphore *) { semfake::readers--; }
void down_write(struct rw_semaphore *)
{
	EXPECT_EQ(semfake::readers, 0);
	semfake::writers++;
}
void up_write(struct rw_semaphore *) { semfake::writers--; }
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *)) { func(head); }

static void *fake_alloc(size_t n)
{
	if (bcfake::succeed_first > 0)
		bcfake::succeed_first--;
	else if (bcfake::fail_allocs > 0) {
		bcfake::fail_allocs--;
		return nullptr;
	}
	bcfake::objects_live++;
	return std::calloc(1, n);
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(struct kmem_cache *, void *))
{
	auto *c = static_cast<fake_cache *>(std::calloc(1, sizeof(fake_cache)));
	c->size = size;
	return c->as_cache();
}
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfp) { return fake_alloc(fake(s)->size); }
void *kzalloc(size_t size, gfp_t flags) { return fake_alloc(size); }
// The directory numbers' allocator takes its layers and bitmaps here and
// keeps spares for good: they are not among the blocks the tests count.
static std::set<const void *> spares;
static void *spare_alloc(size_t n)
{
	void *p = std::calloc(1, n);
	spares.insert(p);
	return p;
}
void *kmalloc(size_t size, gfp_t) { return spare_alloc(size); }
void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t) { return spare_alloc(fake(s)->size); }
void kfree(const void *p)
{
	if (p && !spares.erase(p))
		bcfake::objects_live--;
	std::free(const_cast<void *>(p));
}
void kmem_cache_free(struct kmem_cache *s, void *x) { kfree(x); }

int kmem_cache_objuse(struct kmem_cache *c) { return fake(c)->objuse; }
// Queued-signal records are the only objects whose footprint is asked by
// address here.
int kmem_obj_objuse(void *) { return 160; }
struct user_beancounter **ub_slab_ptr(struct kmem_cache *c, void *obj)
{
	fake_cache *fc = fake(c);
	size_t i = (static_cast<char *>(obj) - &fc->objects[0][0]) / sizeof(fc->objects[0]);
	return &fc->slots[i];
}
}

namespace {

constexpr unsigned long NOLIMIT = UB_MAXVALUE;
constexpr gfp_t GFP_UBC = 0x200000u, GFP_SOFT = 0x400000u, GFP_NOFAIL = 0x800u;

// A fresh ub0 and boot task for every test, as start-up leaves them.
class Bc : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (auto &h : ub_hash)
			INIT_HLIST_HEAD(&h);
		INIT_LIST_HEAD(&ub_list_head);
		bcfake::reset_task();
		bcfake::fail_allocs = 0;
		static fake_cache filp_cache;
		filp_cache.objuse = 256;
		filp_cachep = filp_cache.as_cache();
		jiffies = 1000000;
		ub_init_early();
		ub_init_late();
		bcfake::objects_live = 0;
		printk_log().clear();
	}

	// A stand-alone record, not in the registry.
	static void make(struct user_beancounter *ub, unsigned int id, unsigned long barrier, unsigned long limit,
			 struct user_beancounter *parent = nullptr)
	{
		__builtin_memset(ub, 0, sizeof(*ub));
		init_beancounter_nolimits(ub);
		init_beancounter_struct(ub);
		ub->id = id;
		ub->parent = parent;
		for (auto &r : ub->parms) {
			r.barrier = barrier;
			r.limit = limit;
		}
	}
	static const ub_resource &res(struct user_beancounter *ub, int r) { return ub->parms[r]; }
};

TEST_F(Bc, OneLevelStrictnessTable)
{
	struct {
		unsigned long held_before, val;
		ub_severity strict;
		int result;
	} cases[] = {
		{0, 10, UB_BARRIER, 0},		  // exactly at the barrier
		{10, 1, UB_BARRIER, -ENOMEM},	  // one past the barrier
		{10, 1, UB_HARD, 0},		  // the limit allows it
		{10, 10, UB_HARD, 0},		  // exactly at the limit
		{10, 11, UB_HARD, -ENOMEM},	  // past the limit
		{10, 11, UB_FORCE, 0},		  // force always succeeds
		{10, 1000, UB_FORCE, 0},
		{25, 0, UB_BARRIER, -ENOMEM},	  // already above: even zero is refused
	};
	for (auto &c : cases) {
		struct user_beancounter ub;
		make(&ub, 7, 10, 20);
		ub.parms[UB_NUMFILE].held = c.held_before;
		ub.parms[UB_NUMFILE].maxheld = c.held_before;
		int ret = __charge_beancounter_locked(&ub, UB_NUMFILE, c.val, c.strict);
		SCOPED_TRACE(testing::Message() << c.held_before << "+" << c.val << " strict " << c.strict);
		EXPECT_EQ(ret, c.result);
		if (ret) {
			EXPECT_EQ(res(&ub, UB_NUMFILE).held, c.held_before);
			EXPECT_EQ(res(&ub, UB_NUMFILE).failcnt, 1u);
			EXPECT_EQ(res(&ub, UB_NUMFILE).maxheld, c.held_before);
		} else {
			EXPECT_EQ(res(&ub, UB_NUMFILE).held, c.held_before + c.val);
			EXPECT_EQ(res(&ub, UB_NUMFILE).failcnt, 0u);
			EXPECT_EQ(res(&ub, UB_NUMFILE).maxheld, c.held_before + c.val);
		}
	}
}

TEST_F(Bc, MaxheldMinheldAndUnchargingTooMuch)
{
	struct user_beancounter ub;
	make(&ub, 9, NOLIMIT, NOLIMIT);
	ub.parms[UB_KMEMSIZE].minheld = 50;
	ASSERT_EQ(charge_beancounter(&ub, UB_KMEMSIZE, 30, UB_BARRIER), 0);
	EXPECT_EQ(res(&ub, UB_KMEMSIZE).minheld, 30u);
	ASSERT_EQ(charge_beancounter(&ub, UB_KMEMSIZE, 70, UB_BARRIER), 0);
	uncharge_beancounter(&ub, UB_KMEMSIZE, 40);
	EXPECT_EQ(res(&ub, UB_KMEMSIZE).held, 60u);
	EXPECT_EQ(res(&ub, UB_KMEMSIZE).maxheld, 100u); // uncharges leave both marks alone
	EXPECT_EQ(res(&ub, UB_KMEMSIZE).minheld, 30u);

	uncharge_beancounter(&ub, UB_KMEMSIZE, 61);
	EXPECT_EQ(res(&ub, UB_KMEMSIZE).held, 0u);
	EXPECT_EQ(printk_log(), "<3>Uncharging too much 61 h 60, res kmemsize ub 9\n");
}

TEST_F(Bc, NegativeValueIsRejected)
{
	struct user_beancounter ub;
	make(&ub, 1, NOLIMIT, NOLIMIT);
	EXPECT_EQ(charge_beancounter(&ub, UB_NUMPROC, (unsigned long)-5, UB_FORCE), -EINVAL);
	EXPECT_EQ(res(&ub, UB_NUMPROC).held, 0u);
	EXPECT_EQ(res(&ub, UB_NUMPROC).failcnt, 0u);
}

TEST_F(Bc, ChainChargeUndoesLowerLevelsWhenAParentRefuses)
{
	struct user_beancounter top, mid, leaf;
	make(&top, 3, 100, 100);
	make(&mid, 4, NOLIMIT, NOLIMIT, &top);
	make(&leaf, 5, NOLIMIT, NOLIMIT, &mid);

	ASSERT_EQ(charge_beancounter(&leaf, UB_NUMFLOCK, 60, UB_BARRIER), 0);
	for (auto *ub : {&top, &mid, &leaf})
		EXPECT_EQ(res(ub, UB_NUMFLOCK).held, 60u);

	EXPECT_EQ(charge_beancounter(&leaf, UB_NUMFLOCK, 50, UB_BARRIER), -ENOMEM);
	for (auto *ub : {&top, &mid, &leaf})
		EXPECT_EQ(res(ub, UB_NUMFLOCK).held, 60u);
	EXPECT_EQ(res(&top, UB_NUMFLOCK).failcnt, 1u);
	EXPECT_EQ(res(&mid, UB_NUMFLOCK).failcnt, 0u);
	EXPECT_EQ(res(&leaf, UB_NUMFLOCK).failcnt, 0u);
	EXPECT_EQ(printk_log(), ""); // barrier refusals are silent

	// Below the top: forced on every level but the top.
	__charge_beancounter_notop(&leaf, UB_NUMFLOCK, 1000);
	EXPECT_EQ(res(&leaf, UB_NUMFLOCK).held, 1060u);
	EXPECT_EQ(res(&mid, UB_NUMFLOCK).held, 1060u);
	EXPECT_EQ(res(&top, UB_NUMFLOCK).held, 60u);
	__uncharge_beancounter_notop(&leaf, UB_NUMFLOCK, 1000);
	uncharge_beancounter(&leaf, UB_NUMFLOCK, 60);
	for (auto *ub : {&top, &mid, &leaf})
		EXPECT_EQ(res(ub, UB_NUMFLOCK).held, 0u);
	EXPECT_EQ(printk_log(), "");
}

TEST_F(Bc, ShortageMessageIsRateLimitedPerBeancounter)
{
	struct user_beancounter ub, other;
	make(&ub, 42, 0, 0);
	make(&other, 43, 0, 0);
	auto count = [](const std::string &s) {
		size_t n = 0;
		for (size_t p = 0; (p = s.find("Fatal resource shortage", p)) != std::string::npos; p++)
			n++;
		return n;
	};

	for (int i = 0; i < 10; i++)
		EXPECT_EQ(__charge_beancounter_locked(&ub, UB_NUMPTY, 1, UB_HARD), -ENOMEM);
	EXPECT_EQ(count(printk_log()), 4u);
	EXPECT_NE(printk_log().find("<6>Fatal resource shortage: numpty, UB 42.\n"), std::string::npos);
	EXPECT_EQ(res(&ub, UB_NUMPTY).failcnt, 10u);

	// Another beancounter has its own burst.
	(void)__charge_beancounter_locked(&other, UB_NUMPTY, 1, UB_HARD);
	EXPECT_EQ(count(printk_log()), 5u);

	// Refusals do not restart the interval; 300 s after the last message
	// one more is allowed, and a full burst after four quiet intervals.
	jiffies = jiffies + UB_MSG_INTERVAL - 1;
	(void)__charge_beancounter_locked(&ub, UB_NUMPTY, 1, UB_HARD);
	EXPECT_EQ(count(printk_log()), 5u);
	jiffies = jiffies + 1;
	(void)__charge_beancounter_locked(&ub, UB_NUMPTY, 1, UB_HARD);
	EXPECT_EQ(count(printk_log()), 6u);
	(void)__charge_beancounter_locked(&ub, UB_NUMPTY, 1, UB_HARD);
	EXPECT_EQ(count(printk_log()), 6u);

	jiffies = jiffies + 4 * UB_MSG_INTERVAL;
	for (int i = 0; i < 6; i++)
		(void)__charge_beancounter_locked(&ub, UB_NUMPTY, 1, UB_HARD);
	EXPECT_EQ(count(printk_log()), 10u);
}

TEST_F(Bc, RateLimiterAcrossTheJiffiesWrap)
{
	struct ub_ratelimit_info rl = {4, 300000, 4, 0xfffffff0UL};
	jiffies = 0x10; // 0x20 ticks later
	EXPECT_EQ(ub_ratelimit(&rl), 0);
	jiffies = 0xfffffff0UL + 300000;
	EXPECT_EQ(ub_ratelimit(&rl), 1);
	EXPECT_EQ(rl.printed, 4);
}

TEST_F(Bc, IdStrings)
{
	struct user_beancounter top, sub;
	make(&top, 3, 0, 0);
	make(&sub, 5, 0, 0, &top);
	char buf[32];
	EXPECT_EQ(print_ub_uid(&sub, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "3.5");
	make(&top, 4000000000u, 0, 0);
	print_ub_uid(&top, buf, sizeof(buf));
	EXPECT_STREQ(buf, "4000000000");
}

TEST_F(Bc, Ub0AfterStartUp)
{
	EXPECT_EQ(ub0.magic, UB_MAGIC);
	EXPECT_EQ(atomic_read(&ub0.refcount), 4);
	EXPECT_EQ(res(&ub0, UB_NUMPROC).held, 1u);
	EXPECT_EQ(res(&ub0, UB_KMEMSIZE).limit, NOLIMIT);
	EXPECT_EQ(ub0.store[UB_KMEMSIZE].barrier, NOLIMIT);
	EXPECT_EQ(ub0.msg_limit.burst, 4);
	EXPECT_EQ(ub0.msg_limit.interval, 300000u);
	EXPECT_EQ(ub_hash[0].first, &ub0.hash);
	EXPECT_EQ(ub_list_head.next, &ub0.list);
	EXPECT_NE(ub0.stat_percpu, nullptr);
	auto &tbc = bcfake::task.task_bc;
	EXPECT_EQ(tbc.exec_bc, &ub0);
	EXPECT_EQ(tbc.own_bc, &ub0);
	EXPECT_EQ(tbc.fork_bc, &ub0);
	EXPECT_EQ(tbc.file_quant, UB_FILE_INIQUANT);
	EXPECT_EQ(get_exec_ub(), &ub0);
	EXPECT_EQ(set_exec_ub(nullptr), &ub0);
	EXPECT_EQ(get_exec_ub(), nullptr);
}

TEST_F(Bc, DefaultLimitsOfNewBeancounters)
{
	struct user_beancounter *ub = get_beancounter_byuid(500, 1);
	ASSERT_NE(ub, nullptr);
	struct {
		int r;
		unsigned long limit;
	} expect[] = {
		{UB_KMEMSIZE, 32u << 20}, {UB_LOCKEDPAGES, 8},	  {UB_PRIVVMPAGES, NOLIMIT}, {UB_SHMPAGES, 64},
		{UB_DUMMY, 0},		  {UB_NUMPROC, 150},	  {UB_PHYSPAGES, 0},	     {UB_NUMTCPSOCK, 1024},
		{UB_NUMFLOCK, 1024},	  {UB_NUMPTY, 16},	  {UB_NUMSIGINFO, 1024},     {UB_TCPSNDBUF, 4194304},
		{UB_TCPRCVBUF, 6291456},  {UB_OTHERSOCKBUF, 2097152}, {UB_DGRAMRCVBUF, 1048576}, {UB_NUMOTHERSOCK, 256},
		{UB_DCACHESIZE, 1048576}, {UB_NUMFILE, 1024},	  {UB_NUMXTENT, 0},
	};
	for (auto &e : expect) {
		SCOPED_TRACE(ub_rnames[e.r]);
		EXPECT_EQ(res(ub, e.r).limit, e.limit);
		EXPECT_EQ(res(ub, e.r).barrier, e.limit);
	}
	EXPECT_EQ(ub->id, 500u);
	EXPECT_EQ(atomic_read(&ub->refcount), 1);
	EXPECT_EQ(ub->magic, UB_MAGIC);

	// A small machine gets a sixth of its memory.
	struct user_beancounter small;
	__builtin_memset(&small, 0, sizeof(small));
	num_physpages = 49152;
	init_beancounter_syslimits(&small);
	num_physpages = 65536;
	EXPECT_EQ(res(&small, UB_KMEMSIZE).limit, 49152ul * 4096 / 6);
	put_beancounter(ub);
}

TEST_F(Bc, LookupFindsCreatesAndReleases)
{
	EXPECT_EQ(get_beancounter_byuid(77, 0), nullptr);
	struct user_beancounter *a = get_beancounter_byuid(77, 1);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(get_beancounter_byuid(77, 0), a);
	EXPECT_EQ(get_beancounter_byuid(77, 1), a);
	EXPECT_EQ(atomic_read(&a->refcount), 3);
	EXPECT_EQ(ub_list_head.next, &a->list); // newest first

	// A sub-beancounter of the same number is a different record.
	struct user_beancounter *s = get_subbeancounter_byid(a, 77, 1);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(s, a);
	EXPECT_EQ(s->parent, a);
	EXPECT_EQ(atomic_read(&a->refcount), 4);
	EXPECT_EQ(res(s, UB_NUMPROC).limit, NOLIMIT);
	EXPECT_EQ(get_subbeancounter_byid(a, 77, 0), s);
	EXPECT_EQ(get_subbeancounter_byid(&ub0, 77, 0), nullptr);
	put_beancounter(s);

	int live = bcfake::objects_live; // records and their per-CPU areas
	put_beancounter(a);
	put_beancounter(a);
	EXPECT_EQ(get_beancounter_byuid(77, 0), a);
	put_beancounter(a);
	put_beancounter(a); // a is held by s only now
	EXPECT_EQ(bcfake::objects_live, live);
	EXPECT_EQ(get_beancounter_byuid(77, 0), a);
	put_beancounter(a);

	// The last reference of the sub releases it and then its parent.
	put_beancounter(s);
	EXPECT_EQ(bcfake::objects_live, live - 4);
	EXPECT_EQ(get_beancounter_byuid(77, 0), nullptr);
	EXPECT_EQ(ub_list_head.next, &ub0.list);
	EXPECT_EQ(printk_log(), "");
}

// A batch drop beside other references only lowers the count; a batch that
// holds the last references releases the record like the last single put.
TEST_F(Bc, BatchPutReleasesOnlyWithTheLastReferences)
{
	struct user_beancounter *a = get_beancounter_byuid(78, 1);
	ASSERT_NE(a, nullptr);
	atomic_add(5, &a->refcount); // six held
	int live = bcfake::objects_live;

	put_beancounter_batch(a, 4);
	EXPECT_EQ(atomic_read(&a->refcount), 2);
	EXPECT_EQ(get_beancounter_byuid(78, 0), a); // a third again
	EXPECT_EQ(bcfake::objects_live, live);

	put_beancounter_batch(a, 0); // nothing to drop
	EXPECT_EQ(atomic_read(&a->refcount), 3);

	put_beancounter_batch(a, 3);
	EXPECT_EQ(bcfake::objects_live, live - 2); // the record and its per-CPU area
	EXPECT_EQ(get_beancounter_byuid(78, 0), nullptr);
	EXPECT_EQ(ub_list_head.next, &ub0.list);
	EXPECT_EQ(printk_log(), "");
}

TEST_F(Bc, CreationOutOfMemoryLeavesNothingBehind)
{
	bcfake::fail_allocs = 1; // the record itself
	EXPECT_EQ(get_beancounter_byuid(8, 1), nullptr);
	EXPECT_EQ(bcfake::objects_live, 0);

	struct user_beancounter *p = get_beancounter_byuid(8, 1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(bcfake::objects_live, 2); // record and per-CPU area

	bcfake::succeed_first = 1; // the record, then the per-CPU area fails
	bcfake::fail_allocs = 1;
	EXPECT_EQ(get_subbeancounter_byid(p, 1, 1), nullptr);
	EXPECT_EQ(bcfake::objects_live, 2);
	EXPECT_EQ(atomic_read(&p->refcount), 1);
	EXPECT_EQ(get_subbeancounter_byid(p, 1, 0), nullptr);
	put_beancounter(p);
	EXPECT_EQ(bcfake::objects_live, 0);
}

TEST_F(Bc, ReleaseReportsWhatIsStillHeld)
{
	struct user_beancounter *ub = get_beancounter_byuid(12, 1);
	ASSERT_NE(ub, nullptr);
	ASSERT_EQ(charge_beancounter(ub, UB_NUMFILE, 3, UB_BARRIER), 0);
	ub->swap_pages = 2;
	put_beancounter(ub);
	EXPECT_EQ(printk_log(), "<4>Ub 12 helds 3 in numfile on put\n<4>Ub 12 helds 2 in swap_pages on put\n");
}

TEST_F(Bc, PuttingUb0AndBadCounts)
{
	for (int i = 0; i < 4; i++)
		put_beancounter(&ub0);
	EXPECT_EQ(printk_log(), "<3>Trying to put ub0\n");
	EXPECT_EQ(ub0.magic, UB_MAGIC);
	EXPECT_EQ(ub_hash[0].first, &ub0.hash);

	struct user_beancounter *ub = get_beancounter_byuid(13, 1);
	atomic_set(&ub->refcount, 0);
	printk_log().clear();
	put_beancounter(ub);
	EXPECT_EQ(printk_log().rfind("<3>UB: Bad refcount (-1) on put of 13 (", 0), 0u);
	atomic_set(&ub->refcount, 1);
	put_beancounter(ub);
}

// ---- kernel-memory charges --------------------------------------------------

TEST_F(Bc, KmemReserveServesSmallChargesOfTheOwnBeancounter)
{
	struct user_beancounter *ub = get_beancounter_byuid(20, 1);
	auto &tbc = bcfake::task.task_bc;
	tbc.own_bc = tbc.exec_bc = ub;

	ASSERT_EQ(ub_kmemsize_charge(ub, 100, UB_HARD), 0);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(tbc.kmem_precharged, UB_KMEM_QUANT - 100ul);
	ASSERT_EQ(ub_kmemsize_charge(ub, 16000, UB_HARD), 0);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(tbc.kmem_precharged, 284ul);

	// Big charges bypass the reserve.
	ASSERT_EQ(ub_kmemsize_charge(ub, 20000, UB_HARD), 0);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, UB_KMEM_QUANT + 20000ul);

	// Returned memory fills the reserve up to the ceiling, then trims to a quantum.
	ub_kmemsize_uncharge(ub, 20000);
	EXPECT_EQ(tbc.kmem_precharged, 20284ul);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, UB_KMEM_QUANT + 20000ul);
	ub_kmemsize_uncharge(ub, 16000);
	EXPECT_EQ(tbc.kmem_precharged, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 100ul + UB_KMEM_QUANT); // 100 still in use

	// Another task's beancounter is charged directly.
	struct user_beancounter *other = get_beancounter_byuid(21, 1);
	ASSERT_EQ(ub_kmemsize_charge(other, 100, UB_HARD), 0);
	EXPECT_EQ(res(other, UB_KMEMSIZE).held, 100u);
	ub_kmemsize_uncharge(other, 100);
	EXPECT_EQ(res(other, UB_KMEMSIZE).held, 0u);

	// An empty reserve whose refill is refused falls back to the caller's strictness.
	tbc.kmem_precharged = 0;
	ub->parms[UB_KMEMSIZE].barrier = res(ub, UB_KMEMSIZE).held + 50;
	ub->parms[UB_KMEMSIZE].limit = res(ub, UB_KMEMSIZE).held + 200;
	EXPECT_EQ(ub_kmemsize_charge(ub, 100, UB_BARRIER), -ENOMEM);
	EXPECT_EQ(ub_kmemsize_charge(ub, 100, UB_HARD), 0);
}

TEST_F(Bc, PageChargeFollowsTheAllocationFlags)
{
	struct user_beancounter *ub = get_beancounter_byuid(30, 1);
	set_exec_ub(ub);
	ub->parms[UB_KMEMSIZE].barrier = 8192;
	ub->parms[UB_KMEMSIZE].limit = 16384;
	struct page pg[4];
	__builtin_memset(pg, 0, sizeof(pg));

	EXPECT_EQ(ub_page_charge(&pg[0], 0, GFP_KERNEL), 0); // not a charged allocation
	EXPECT_EQ(pg[0].bc.page_ub, nullptr);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);

	ASSERT_EQ(ub_page_charge(&pg[0], 1, GFP_KERNEL | GFP_UBC), 0);
	EXPECT_EQ(pg[0].bc.page_ub, ub);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 8192u);
	EXPECT_EQ(atomic_read(&ub->refcount), 2);

	// Past the barrier: refused, nothing recorded, no reference kept.
	EXPECT_EQ(ub_page_charge(&pg[2], 0, GFP_KERNEL | GFP_UBC), -ENOMEM);
	EXPECT_EQ(pg[2].bc.page_ub, nullptr);
	EXPECT_EQ(atomic_read(&ub->refcount), 2);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).failcnt, 1u);
	// The soft bit charges against the limit.
	ASSERT_EQ(ub_page_charge(&pg[2], 0, GFP_KERNEL | GFP_UBC | GFP_SOFT), 0);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 12288u);

	ub_page_uncharge(&pg[0], 1);
	ub_page_uncharge(&pg[2], 0);
	ub_page_uncharge(&pg[3], 0); // never charged
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
	EXPECT_EQ(pg[0].bc.page_ub, nullptr);
	EXPECT_EQ(atomic_read(&ub->refcount), 1);

	// Without an execution beancounter the block is not charged.
	set_exec_ub(nullptr);
	EXPECT_EQ(ub_page_charge(&pg[1], 0, GFP_KERNEL | GFP_UBC), 0);
	EXPECT_EQ(pg[1].bc.page_ub, nullptr);
	put_beancounter(ub);
}

// A no-fail allocation must not be refused by its charge: it is recorded
// by force, even past the limit.
// A block charged to the task's own beancounter comes from its kmemsize
// reserve and goes back into it; a refused refill falls back to a charge of
// the block itself with the allocation's strictness.
TEST_F(Bc, PageOfTheOwnBeancounterUsesTheReserve)
{
	struct user_beancounter *ub = get_beancounter_byuid(32, 1);
	auto &tbc = bcfake::task.task_bc;
	tbc.own_bc = tbc.exec_bc = ub;
	tbc.kmem_precharged = 0;
	struct page pg[3];
	__builtin_memset(pg, 0, sizeof(pg));

	ASSERT_EQ(ub_page_charge(&pg[0], 0, GFP_KERNEL | GFP_UBC), 0);
	EXPECT_EQ(pg[0].bc.page_ub, ub);
	EXPECT_EQ(atomic_read(&ub->refcount), 2);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(tbc.kmem_precharged, UB_KMEM_QUANT - 4096ul);
	ASSERT_EQ(ub_page_charge(&pg[1], 1, GFP_KERNEL | GFP_UBC), 0);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(tbc.kmem_precharged, UB_KMEM_QUANT - 12288ul);

	// An empty reserve that cannot be refilled: the block alone is charged,
	// and refused past the barrier unless the soft bit asks for the limit.
	ub->parms[UB_KMEMSIZE].barrier = UB_KMEM_QUANT + 8192;
	ub->parms[UB_KMEMSIZE].limit = UB_KMEM_QUANT + 16384;
	ASSERT_EQ(ub_page_charge(&pg[2], 0, GFP_KERNEL | GFP_UBC), 0); // the reserve's last 4096
	ub_page_uncharge(&pg[2], 0);
	tbc.kmem_precharged = 0;
	ub->parms[UB_KMEMSIZE].held = UB_KMEM_QUANT + 8192;
	EXPECT_EQ(ub_page_charge(&pg[2], 0, GFP_KERNEL | GFP_UBC), -ENOMEM);
	EXPECT_EQ(pg[2].bc.page_ub, nullptr);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).failcnt, 2u); // the refill and the block
	ASSERT_EQ(ub_page_charge(&pg[2], 0, GFP_KERNEL | GFP_UBC | GFP_SOFT), 0);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, UB_KMEM_QUANT + 12288ul);
	EXPECT_EQ(tbc.kmem_precharged, 0ul);

	// Freed blocks go into the reserve, which stays charged.
	ub_page_uncharge(&pg[2], 0);
	ub_page_uncharge(&pg[1], 1);
	ub_page_uncharge(&pg[0], 0);
	EXPECT_EQ(tbc.kmem_precharged, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, UB_KMEM_QUANT + 12288ul);
	EXPECT_EQ(atomic_read(&ub->refcount), 1);
	EXPECT_EQ(pg[0].bc.page_ub, nullptr);
	tbc.own_bc = tbc.exec_bc = &ub0;
	put_beancounter(ub);
}

TEST_F(Bc, NoFailPageIsChargedByForce)
{
	struct user_beancounter *ub = get_beancounter_byuid(31, 1);
	set_exec_ub(ub);
	ub->parms[UB_KMEMSIZE].barrier = 0;
	ub->parms[UB_KMEMSIZE].limit = 4096;
	struct page pg[2];
	__builtin_memset(pg, 0, sizeof(pg));

	for (gfp_t extra : {0u, GFP_SOFT}) {
		EXPECT_EQ(ub_page_charge(&pg[0], 1, GFP_KERNEL | GFP_UBC | extra), -ENOMEM);
		ASSERT_EQ(ub_page_charge(&pg[0], 1, GFP_KERNEL | GFP_UBC | GFP_NOFAIL | extra), 0);
		EXPECT_EQ(pg[0].bc.page_ub, ub);
		EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 8192u); // counted, above the limit
		EXPECT_EQ(res(ub, UB_KMEMSIZE).maxheld, 8192u);
		ub_page_uncharge(&pg[0], 1);
		EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
	}
	EXPECT_EQ(ub_gfp_strictness(GFP_NOFAIL | GFP_SOFT), UB_FORCE);
	EXPECT_EQ(ub_gfp_strictness(GFP_SOFT), UB_HARD);
	EXPECT_EQ(ub_gfp_strictness(GFP_KERNEL), UB_BARRIER);
	put_beancounter(ub);
}

TEST_F(Bc, SlabObjectsCarryTheirOwner)
{
	struct user_beancounter *ub = get_beancounter_byuid(40, 1);
	set_exec_ub(ub);
	static fake_cache fc;
	__builtin_memset(&fc, 0, sizeof(fc));
	fc.objuse = 100;
	ub->parms[UB_KMEMSIZE].barrier = 150;
	ub->parms[UB_KMEMSIZE].limit = 250;

	ASSERT_EQ(ub_slab_charge(fc.as_cache(), fc.objects[1], GFP_KERNEL), 0);
	EXPECT_EQ(fc.slots[1], ub);
	EXPECT_EQ(ub_slab_charge(fc.as_cache(), fc.objects[2], GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(fc.slots[2], nullptr);
	ASSERT_EQ(ub_slab_charge(fc.as_cache(), fc.objects[2], GFP_KERNEL | GFP_SOFT), 0);
	EXPECT_EQ(ub_slab_charge(fc.as_cache(), fc.objects[3], GFP_KERNEL | GFP_SOFT), -ENOMEM);
	ASSERT_EQ(ub_slab_charge(fc.as_cache(), fc.objects[3], GFP_KERNEL | GFP_NOFAIL), 0);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 300u);
	EXPECT_EQ(atomic_read(&ub->refcount), 4);

	for (int i : {1, 2, 3, 4})
		ub_slab_uncharge(fc.as_cache(), fc.objects[i]);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
	EXPECT_EQ(fc.slots[1], nullptr);
	EXPECT_EQ(atomic_read(&ub->refcount), 1);
	put_beancounter(ub);
}

// Objects charged to the task's own beancounter come out of its reserve and
// go back into it, each still holding a reference; a return over the
// ceiling trims the reserve to a quantum.
TEST_F(Bc, SlabObjectsOfTheOwnBeancounterUseTheReserve)
{
	struct user_beancounter *ub = get_beancounter_byuid(41, 1);
	auto &tbc = bcfake::task.task_bc;
	tbc.own_bc = tbc.exec_bc = ub;
	tbc.kmem_precharged = 0;
	static fake_cache fc;
	__builtin_memset(&fc, 0, sizeof(fc));
	fc.objuse = 10000;

	ASSERT_EQ(ub_slab_charge(fc.as_cache(), fc.objects[1], GFP_KERNEL), 0); // refills a quantum
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(tbc.kmem_precharged, UB_KMEM_QUANT - 10000ul);
	fc.objuse = 6000;
	ASSERT_EQ(ub_slab_charge(fc.as_cache(), fc.objects[2], GFP_KERNEL), 0); // from the reserve
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(tbc.kmem_precharged, UB_KMEM_QUANT - 16000ul);
	EXPECT_EQ(fc.slots[1], ub);
	EXPECT_EQ(fc.slots[2], ub);
	EXPECT_EQ(atomic_read(&ub->refcount), 3);

	// Back into the reserve up to the ceiling, then trimmed to a quantum.
	ub_slab_uncharge(fc.as_cache(), fc.objects[2]);
	EXPECT_EQ(tbc.kmem_precharged, UB_KMEM_QUANT - 10000ul);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	tbc.kmem_precharged = UB_KMEM_MAXRESERVE - 3000;
	ub->parms[UB_KMEMSIZE].held = UB_KMEM_MAXRESERVE - 3000 + 10000;
	fc.objuse = 10000;
	ub_slab_uncharge(fc.as_cache(), fc.objects[1]);
	EXPECT_EQ(tbc.kmem_precharged, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (unsigned long)UB_KMEM_QUANT);
	EXPECT_EQ(fc.slots[1], nullptr);
	EXPECT_EQ(fc.slots[2], nullptr);
	EXPECT_EQ(atomic_read(&ub->refcount), 1);

	ub->parms[UB_KMEMSIZE].held = 0; // the reserve goes with the task
	put_beancounter(ub);
}

// A return keeps the reserve while the sum stays within the ceiling, to the
// byte, and trims it to a quantum past it; the same for the plain return and
// for a charged object's (interrupts off). Whatever the path, everything
// still held afterwards is the reserve.
TEST_F(Bc, KmemReserveReturnKeepsUpToTheCeiling)
{
	struct user_beancounter *ub = get_beancounter_byuid(42, 1);
	auto &tbc = bcfake::task.task_bc;
	tbc.own_bc = tbc.exec_bc = ub;
	static fake_cache fc;
	__builtin_memset(&fc, 0, sizeof(fc));
	static const struct {
		unsigned long reserve, size, left;
	} cases[] = {
		{UB_KMEM_MAXRESERVE - 100, 100, UB_KMEM_MAXRESERVE}, // lands on the ceiling
		{UB_KMEM_MAXRESERVE - 100, 101, UB_KMEM_QUANT},      // one byte over
		{0, UB_KMEM_MAXRESERVE, UB_KMEM_MAXRESERVE},	     // a whole ceiling into an empty one
		{0, UB_KMEM_MAXRESERVE + 1, UB_KMEM_QUANT},
		{UB_KMEM_MAXRESERVE, 1, UB_KMEM_QUANT},		     // a full reserve
		{100, 40000, UB_KMEM_QUANT},			     // more than the ceiling alone
	};
	for (bool slab : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(testing::Message() << (slab ? "slab " : "plain ") << c.reserve << " + " << c.size);
			tbc.kmem_precharged = c.reserve;
			ub->parms[UB_KMEMSIZE].held = c.reserve + c.size;
			if (slab) {
				fc.objuse = (int)c.size;
				fc.slots[1] = get_beancounter(ub);
				ub_slab_uncharge(fc.as_cache(), fc.objects[1]);
				EXPECT_EQ(fc.slots[1], nullptr);
			} else {
				ub_kmemsize_uncharge(ub, c.size);
			}
			EXPECT_EQ(tbc.kmem_precharged, c.left);
			EXPECT_EQ(res(ub, UB_KMEMSIZE).held, c.left);
		}
	}
	EXPECT_EQ(atomic_read(&ub->refcount), 1);
	ub->parms[UB_KMEMSIZE].held = 0;
	put_beancounter(ub);
}

TEST_F(Bc, TaskChargeTakesNumprocAndAFileBatch)
{
	struct user_beancounter *ub = get_beancounter_byuid(50, 1);
	struct task_struct parent{}, child{};
	parent.task_bc.fork_bc = ub;
	parent.task_bc.oom_generation = 7;
	parent.task_bc.pgfault_allot = &parent;
	child.task_bc.spare[2] = 9;

	ASSERT_EQ(ub_task_charge(&parent, &child), 0);
	auto &t = child.task_bc;
	EXPECT_EQ(t.own_bc, ub);
	EXPECT_EQ(t.exec_bc, ub);
	EXPECT_EQ(t.fork_bc, ub);
	EXPECT_EQ(res(ub, UB_NUMPROC).held, 1u);
	EXPECT_EQ(t.file_precharged, 16);
	EXPECT_EQ(res(ub, UB_NUMFILE).held, 16u);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 16u * 256);
	EXPECT_EQ(atomic_read(&ub->refcount), 1 + 3 + 16);
	EXPECT_EQ(t.oom_generation, 7u);
	EXPECT_EQ(t.pgfault_allot, &parent);
	EXPECT_EQ(parent.task_bc.pgfault_allot, nullptr);
	EXPECT_EQ(t.spare[2], 0u);

	ub_task_uncharge(&child);
	EXPECT_EQ(res(ub, UB_NUMPROC).held, 0u);
	EXPECT_EQ(res(ub, UB_NUMFILE).held, 0u);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
	EXPECT_EQ(atomic_read(&ub->refcount), 1 + 3);

	child.task_bc.kmem_precharged = 1000;
	ub->parms[UB_KMEMSIZE].held = 1000;
	ub_task_put(&child);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
	EXPECT_EQ(t.kmem_precharged, 0u);
	EXPECT_EQ(atomic_read(&ub->refcount), 1);
	EXPECT_EQ(t.exec_bc, UB_POISON_EXEC);
	EXPECT_EQ(t.own_bc, UB_POISON_OWN);
	put_beancounter(ub);
}

TEST_F(Bc, FileBatchShrinksOnFailureAndGrowsAfterRuns)
{
	struct user_beancounter *ub = get_beancounter_byuid(51, 1);
	struct task_struct parent{}, kids[6]{};
	parent.task_bc.fork_bc = ub;

	// Room for numproc but not for a batch of 16 files: the task is charged,
	// no batch, and the batch size shrinks.
	ub->parms[UB_NUMFILE].barrier = ub->parms[UB_NUMFILE].limit = 10;
	ASSERT_EQ(ub_task_charge(&parent, &kids[0]), 0);
	EXPECT_EQ(kids[0].task_bc.file_precharged, 0);
	EXPECT_EQ(kids[0].task_bc.file_quant, UB_FILE_INIQUANT - 1);

	// A full numproc refuses the task and keeps nothing.
	ub->parms[UB_NUMPROC].barrier = 1;
	int refs = atomic_read(&ub->refcount);
	EXPECT_EQ(ub_task_charge(&parent, &kids[1]), -ENOMEM);
	EXPECT_EQ(atomic_read(&ub->refcount), refs);
	EXPECT_EQ(res(ub, UB_NUMPROC).held, 1u);
	EXPECT_EQ(res(ub, UB_NUMPROC).failcnt, 1u);

	ub_task_uncharge(&kids[0]);
	ub_task_put(&kids[0]);
	put_beancounter(ub);
	EXPECT_EQ(get_beancounter_byuid(51, 0), nullptr);
}

// Opens of the task's own beancounter take files from the batch; each empty
// batch charges a new one, which doubles after file_quant batches of a size
// (16 four times, then 32 five times, then 64).
TEST_F(Bc, FileBatchGrowsAfterARunOfBatches)
{
	struct user_beancounter *ub = get_beancounter_byuid(52, 1);
	auto &tbc = bcfake::task.task_bc;
	tbc.own_bc = tbc.exec_bc = ub;
	ub_init_task_bc(&tbc);

	enum { N = 16 * 4 + 32 * 5 + 1 };
	static struct file files[N];
	for (int i = 0; i < N; i++) {
		ASSERT_EQ(ub_file_charge(&files[i]), 0);
		ASSERT_EQ(files[i].f_ub, ub);
		if (i == 16 * 4 - 1) {
			EXPECT_EQ(tbc.file_quant, UB_FILE_INIQUANT + 1);
			EXPECT_EQ(tbc.file_count, 0);
			EXPECT_EQ(tbc.file_precharged, 0);
		}
	}
	EXPECT_EQ(tbc.file_quant, UB_FILE_INIQUANT + 2);
	EXPECT_EQ(tbc.file_count, 1);
	EXPECT_EQ(tbc.file_precharged, 63);
	EXPECT_EQ(res(ub, UB_NUMFILE).held, 16u * 4 + 32 * 5 + 64);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, (16u * 4 + 32 * 5 + 64) * 256);
	EXPECT_EQ(atomic_read(&ub->refcount), 1 + 16 * 4 + 32 * 5 + 64);

	// Far from its barriers the beancounter keeps every closed file in the
	// batch; near them a close trims the batch to half a batch.
	unsigned long numfile_barrier = ub->parms[UB_NUMFILE].barrier;
	ub->parms[UB_NUMFILE].barrier = ub->parms[UB_KMEMSIZE].barrier = NOLIMIT;
	for (int i = 0; i < N - 1; i++)
		ub_file_uncharge(&files[i]);
	EXPECT_EQ(tbc.file_precharged, 16 * 4 + 32 * 5 + 64 - 1);
	EXPECT_EQ(res(ub, UB_NUMFILE).held, 16u * 4 + 32 * 5 + 64);
	ub->parms[UB_NUMFILE].barrier = numfile_barrier;
	ub_file_uncharge(&files[N - 1]);
	EXPECT_EQ(tbc.file_precharged, 32);
	EXPECT_EQ(res(ub, UB_NUMFILE).held, 32u);
	EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 32u * 256);
	EXPECT_EQ(atomic_read(&ub->refcount), 1 + 32);
	tbc.own_bc = tbc.exec_bc = &ub0;
}

TEST_F(Bc, TaskOfASubBeancounterChargesTheChain)
{
	struct user_beancounter *top = get_beancounter_byuid(60, 1);
	struct user_beancounter *sub = get_subbeancounter_byid(top, 1, 1);
	struct task_struct parent{}, child{};
	parent.task_bc.fork_bc = sub;
	ASSERT_EQ(ub_task_charge(&parent, &child), 0);
	for (auto *ub : {top, sub}) {
		EXPECT_EQ(res(ub, UB_NUMPROC).held, 1u);
		EXPECT_EQ(res(ub, UB_NUMFILE).held, 16u);
	}
	ub_task_uncharge(&child);
	// The reserve the child still holds goes back to every level.
	child.task_bc.kmem_precharged = 500;
	for (auto *ub : {top, sub})
		ub->parms[UB_KMEMSIZE].held += 500;
	ub_task_put(&child);
	for (auto *ub : {top, sub}) {
		EXPECT_EQ(res(ub, UB_NUMPROC).held, 0u);
		EXPECT_EQ(res(ub, UB_NUMFILE).held, 0u);
		EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
	}
	put_beancounter(sub);
	put_beancounter(top);
	EXPECT_EQ(printk_log(), "");
}

TEST_F(Bc, DcacheChargeIsAllOrNothingPerLevel)
{
	struct user_beancounter top, sub;
	make(&top, 1, NOLIMIT, NOLIMIT);
	make(&sub, 2, NOLIMIT, NOLIMIT, &top);
	top.parms[UB_DCACHESIZE].barrier = top.parms[UB_DCACHESIZE].limit = 500;

	ASSERT_EQ(charge_dcache(&sub, 400, UB_BARRIER), 0);
	EXPECT_EQ(charge_dcache(&sub, 200, UB_BARRIER), -ENOMEM);
	for (auto *ub : {&top, &sub}) {
		EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 400u);
		EXPECT_EQ(res(ub, UB_DCACHESIZE).held, 400u);
	}
	ASSERT_EQ(charge_dcache(&sub, 200, UB_FORCE), 0);
	uncharge_dcache(&sub, 600);
	for (auto *ub : {&top, &sub}) {
		EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
		EXPECT_EQ(res(ub, UB_DCACHESIZE).held, 0u);
	}
}

// A queued signal holds numsiginfo and its memory on every level or on none,
// and keeps the beancounter alive until it is freed.
TEST_F(Bc, SiginfoChargeIsAllOrNothingAndHoldsTheBeancounter)
{
	struct user_beancounter top, sub;
	make(&top, 1, NOLIMIT, NOLIMIT);
	make(&sub, 2, NOLIMIT, NOLIMIT, &top);
	top.parms[UB_NUMSIGINFO].barrier = top.parms[UB_NUMSIGINFO].limit = 1;

	struct sigqueue a, b;
	int refs = atomic_read(&sub.refcount);
	ASSERT_EQ(ub_siginfo_charge(&a, &sub), 0);
	EXPECT_EQ(a.sig_ub, &sub);
	EXPECT_EQ(atomic_read(&sub.refcount), refs + 1);
	EXPECT_EQ(ub_siginfo_charge(&b, &sub), -ENOMEM);
	EXPECT_EQ(b.sig_ub, nullptr);
	for (auto *ub : {&top, &sub}) {
		EXPECT_EQ(res(ub, UB_NUMSIGINFO).held, 1u);
		EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 160u);
	}
	EXPECT_EQ(res(&top, UB_NUMSIGINFO).failcnt, 1u);

	ub_siginfo_uncharge(&a);
	EXPECT_EQ(a.sig_ub, nullptr);
	EXPECT_EQ(atomic_read(&sub.refcount), refs);
	for (auto *ub : {&top, &sub}) {
		EXPECT_EQ(res(ub, UB_NUMSIGINFO).held, 0u);
		EXPECT_EQ(res(ub, UB_KMEMSIZE).held, 0u);
	}
	// Nothing is charged without a beancounter.
	ASSERT_EQ(ub_siginfo_charge(&a, nullptr), 0);
	EXPECT_EQ(a.sig_ub, nullptr);
	ub_siginfo_uncharge(&a);
}

TEST_F(Bc, DentryWatermarks)
{
	ub_dentry_set_limits(262144, 98304); // 1 GB of low memory
	EXPECT_EQ(checklowat, 0u);
	EXPECT_EQ(checkhiwat, 25600u);
	sysctl_ub_watermark[0] = 30;
	ub_dentry_set_limits(4u << 20, 98304); // capped
	EXPECT_EQ(checkhiwat, 98304u);
	EXPECT_EQ(checklowat, 983u * 30);
	sysctl_ub_watermark[0] = 0;
}

TEST_F(Bc, DentryAllocationBracketAndStartUpWatermarks)
{
	// The bracket marks the task and holds the read side; the end undoes both.
	__ub_dentry_alloc_start();
	EXPECT_EQ(current->task_bc.dentry_alloc, 1);
	EXPECT_EQ(semfake::readers, 1);
	__ub_dentry_alloc_end();
	EXPECT_EQ(current->task_bc.dentry_alloc, 0);
	EXPECT_EQ(semfake::readers, 0);

	// Start-up counts only low memory and caps at 0x18000.
	struct {
		unsigned long total, high, lo, hi;
	} cases[] = {
		{ 262144, 0, 0, 25600 },        // 1 GB, no high memory
		{ 786432, 524288, 0, 25600 },   // 3 GB of which 2 GB high
		{ 4u << 20, 0, 0, 98304 },      // 16 GB of low pages: capped
	};
	for (auto &c : cases) {
		totalram_pages = c.total;
		totalhigh_pages = c.high;
		EXPECT_EQ(ub_dentry_init(), 0);
		EXPECT_EQ(checklowat, c.lo) << c.total;
		EXPECT_EQ(checkhiwat, c.hi) << c.total;
		EXPECT_EQ(semfake::writers, 0);
	}
	totalram_pages = totalhigh_pages = 0;
}

// The start-up registers the "ubc" directory with both entries; a written
// pair of watermarks applies at once without the start-up cap, a read
// changes nothing, and a failed registration fails the start-up.
TEST_F(Bc, DentrySysctlDirectory)
{
	fakesysctl::registered.clear();
	totalram_pages = 4u << 20; // 16 GB of low pages
	ASSERT_EQ(ub_dentry_init(), 0);
	ASSERT_EQ(fakesysctl::registered.size(), 1u);
	struct ctl_table *dir = fakesysctl::registered[0];
	EXPECT_STREQ(dir[0].procname, "ubc");
	EXPECT_EQ(dir[0].mode, 0555);
	EXPECT_EQ(dir[1].procname, nullptr);
	struct ctl_table *entries = dir[0].child;
	ASSERT_NE(entries, nullptr);
	struct {
		const char *name;
		void *data;
		int maxlen;
	} want[] = {
		{"dentry_check", &sysctl_ub_dentry_chk, (int)sizeof(int)},
		{"dentry_watermark", sysctl_ub_watermark, (int)sizeof(sysctl_ub_watermark)},
	};
	for (unsigned k = 0; k < 2; k++) {
		EXPECT_STREQ(entries[k].procname, want[k].name);
		EXPECT_EQ(entries[k].data, want[k].data);
		EXPECT_EQ(entries[k].maxlen, want[k].maxlen);
		EXPECT_EQ(entries[k].mode, 0644);
		EXPECT_NE(entries[k].proc_handler, nullptr);
	}
	EXPECT_EQ(entries[2].procname, nullptr);
	EXPECT_EQ(sysctl_ub_dentry_chk, 10);
	EXPECT_EQ(checkhiwat, 98304u);

	struct ctl_table *marks = &entries[1];
	size_t len = 8;
	loff_t pos = 0;
	char text[8] = {};
	sysctl_ub_watermark[0] = 30; // as the integer handler stores a write
	EXPECT_EQ(marks->proc_handler(marks, 0, nullptr, text, &len, &pos), 0);
	EXPECT_EQ(checkhiwat, 98304u);
	EXPECT_EQ(marks->proc_handler(marks, 1, nullptr, text, &len, &pos), 0);
	EXPECT_EQ(checkhiwat, 100u * 4096);
	EXPECT_EQ(checklowat, 30u * 4096);
	EXPECT_EQ(semfake::writers, 0);
	sysctl_ub_watermark[0] = 0;

	fakesysctl::refuse = true;
	EXPECT_EQ(ub_dentry_init(), -ENOMEM);
	fakesysctl::refuse = false;
	totalram_pages = 0;
}

} // namespace
