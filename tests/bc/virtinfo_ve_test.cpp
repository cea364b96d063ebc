// Virtinfo chains (order, results, the wait for calls in flight) and the
// host environment's start-up, task membership and clean-up queue.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "bc_fakes.h"
#include <kavix/virtinfo.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/cpumask.h>
#include <kavix/module.h>
#include <kavix/errno.h>
#include <kavix/rwsem.h>

namespace {
// Counts the fake sleeps. The sleeping thread and the thread inside a block run side by side, so
// this and the flag below are atomic.
std::atomic<int> sleeps;
std::atomic<bool> release_call;
// Grows for the whole run and is never cleared; CleanupQueueAndRelease expects just its own two
// wakes in it.
std::vector<struct task_struct *> woken;
} // namespace

// Module references and the hook semaphore, counted.
namespace modref {
int gets, puts;
// Locks held now, not calls made: down adds one and up takes it off, so both read 0 between calls.
int readers, writers;
} // namespace modref

extern "C" {
cpumask_t cpu_possible_map = {{0x3}}; // two CPUs
cpumask_t cpu_online_map = {{0x3}};
// Going to sleep is itself what lets the blocked call in UnregisterWaitsForTheCallInFlight go on:
// that call spins until release_call is set, and it is set nowhere else.
long schedule_timeout_uninterruptible(long timeout)
{
	sleeps++;
	release_call = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return 0;
}
int cond_resched(void) { return 0; }
void __udelay(unsigned long) {}
int wake_up_process(struct task_struct *t)
{
	woken.push_back(t);
	return 1;
}
// Succeeds whatever the module's state, so a caller has to rule out a going module before it asks;
// the expectation catches one that does not.
bool try_module_get(struct module *mod)
{
	EXPECT_NE(mod->state, MODULE_STATE_GOING);
	modref::gets++;
	return true;
}
void module_put(struct module *) { modref::puts++; }
void down_read(struct rw_semaphore *) { modref::readers++; }
void up_read(struct rw_semaphore *) { modref::readers--; }
void down_write(struct rw_semaphore *) { modref::writers++; }
void up_write(struct rw_semaphore *) { modref::writers--; }
// The semaphore is never contended here.
void __down(struct semaphore *) { std::abort(); }
int __down_interruptible(struct semaphore *) { std::abort(); }
int __down_trylock(struct semaphore *) { std::abort(); }
void __up(struct semaphore *) { std::abort(); }
}

namespace {

// One entry for each block called: its name, then the result it was handed. "b0c1" means b was
// asked first with 0 and c next with 1.
std::string trail;

// A chain block with its test data behind it. The virtinfo_block has to stay the first member,
// because record() casts the pointer it is given straight back to the Block.
struct Block {
	struct virtinfo_block vb;
	char name;
	int answer;
};

// ORs the block's answer into the result so far, so the final value shows every block that took
// part: answers 1 and 2 give 3.
int record(struct virtinfo_block *self, unsigned long event, void *data, int old)
{
	auto *b = reinterpret_cast<Block *>(self);
	trail += b->name;
	trail += std::to_string(old);
	return old | b->answer;
}

class Virtinfo : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The chains are globals while the blocks live on the tests' stacks, and some tests end
		// with blocks still registered. Without this the next walk would follow pointers into a
		// dead frame.
		for (auto &c : virtinfo_chain)
			c = nullptr;
		// The event words and the table of sole blocks describe what is on the chains, so they are
		// emptied along with them.
		for (auto &e : virtinfo_events)
			e = 0;
		for (auto &c : virtinfo_sole)
			for (auto &n : c)
				n = nullptr;
		trail.clear();
		bcfake::reset_task();
	}
	// Leaves events at zero, so a block made here is asked about every event until a test sets a
	// mask.
	static Block make(char name, int prio, int answer) { return Block{{record, nullptr, prio}, name, answer}; }
};

TEST_F(Virtinfo, EmptyChainAnswersZero)
{
	for (int type = 0; type < VI_CHAIN_MAX; type++)
		EXPECT_EQ(virtinfo_notifier_call(type, VI_EV_OOM, nullptr), 0);
}

TEST_F(Virtinfo, PriorityOrderNewestFirstAmongEqualsAndCombinedResult)
{
	// Highest priority goes first: b (10), then c before a, both at 0 but c registered later, then
	// d (-5).
	Block a = make('a', 0, 0), b = make('b', 10, 1), c = make('c', 0, 2), d = make('d', -5, 0);
	for (Block *x : {&a, &b, &c, &d})
		virtinfo_notifier_register(VI_CHAIN_CORE, &x->vb);
	// The result grows along the walk: b makes 0 into 1, c makes 1 into 3, a and d add nothing.
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_START, nullptr), 3);
	EXPECT_EQ(trail, "b0c1a3d3"); // each block sees the result so far
	trail.clear();
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_FSAUDIT, VI_EV_GETATTR, nullptr), 0);
	EXPECT_EQ(trail, "");

	virtinfo_notifier_unregister(VI_CHAIN_CORE, &c.vb);
	// With c gone its bit 2 is missing too, so d is now handed 1 where it was handed 3.
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_START, nullptr), 1);
	EXPECT_EQ(trail, "b0a1d1");
}

TEST_F(Virtinfo, StopBitEndsTheWalkAndIsRemoved)
{
	// 0x8001 is the stop bit 0x8000 over an answer of 1. The caller gets 1, and b, behind a in
	// priority, is not asked.
	Block a = make('a', 5, 0x8001), b = make('b', 0, 2);
	virtinfo_notifier_register(VI_CHAIN_CORE, &b.vb);
	virtinfo_notifier_register(VI_CHAIN_CORE, &a.vb);
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_PAGE_FAULT, (void *)1), 1);
	EXPECT_EQ(trail, "a0");
}

// A block that names its events is asked about those alone; one that names
// none about every event. Its leaving takes its events from the chain.
TEST_F(Virtinfo, BlocksNamingTheirEventsAreAskedAboutThoseAlone)
{
	Block any = make('a', 0, 0), mem = make('m', 5, 1), exits = make('x', 3, 2);
	// The mask has one bit for each event number; a mask of zero stands for every event.
	mem.vb.events = 1UL << VI_EV_ENOUGH_MEMORY;
	exits.vb.events = 1UL << VI_EV_EXIT | 1UL << VI_EV_FORK_DONE;
	virtinfo_notifier_register(VI_CHAIN_CORE, &mem.vb);
	virtinfo_notifier_register(VI_CHAIN_CORE, &exits.vb);
	// The last two events are named by neither block, so nobody is called and the result stays 0.
	static const struct {
		unsigned long event;
		const char *trail;
		int result;
	} alone[] = { { VI_EV_ENOUGH_MEMORY, "m0", 1 }, { VI_EV_EXIT, "x0", 2 }, { VI_EV_FORK_DONE, "x0", 2 },
		      { VI_EV_FORK_START, "", 0 }, { VI_EV_PAGE_FAULT, "", 0 } };
	for (auto &c : alone) {
		trail.clear();
		EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, c.event, nullptr), c.result) << c.event;
		EXPECT_EQ(trail, c.trail) << c.event;
	}

	virtinfo_notifier_register(VI_CHAIN_CORE, &any.vb);
	trail.clear();
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_START, nullptr), 0);
	EXPECT_EQ(trail, "a0");
	trail.clear();
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_ENOUGH_MEMORY, nullptr), 1);
	// Both are asked, m first by its priority of 5, so a already sees m's answer of 1.
	EXPECT_EQ(trail, "m0a1");

	// The block without a mask leaves first: FORK_START must then fall silent again, while
	// ENOUGH_MEMORY still reaches m.
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &any.vb);
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &exits.vb);
	trail.clear();
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_EXIT, nullptr), 0);
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_START, nullptr), 0);
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_ENOUGH_MEMORY, nullptr), 1);
	EXPECT_EQ(trail, "m0");
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &mem.vb);
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_ENOUGH_MEMORY, nullptr), 0);
}

// No expected trail holds a K: even within a walk the caller's inline answer takes this function's
// place.
int known_call(struct virtinfo_block *, unsigned long, void *, int old)
{
	trail += "K";
	return old;
}

// Adds up the entry counts over the whole of virtcnt, so it does not matter which element a walk
// was counted in. The difference across a call is the number of walks it made.
unsigned long calls_entered()
{
	unsigned long sum = 0;
	for (auto &c : virtcnt)
		sum += c.entered;
	return sum;
}

// A caller that knows the call of an event's only block answers in place,
// without the walk; with another block on the event it walks, answering the
// known one in place in its turn.
TEST_F(Virtinfo, KnownSoleBlockIsAnsweredWithoutTheWalk)
{
	// The known block outranks the other one on its event (5 over 0), so in a walk it is answered
	// first. The block at 9 would come before both, but it names another event.
	Block known = make('k', 5, 0), same = make('s', 0, 2), elsewhere = make('e', 9, 0);
	known.vb.notifier_call = known_call;
	known.vb.events = 1UL << VI_EV_ENOUGH_MEMORY;
	same.vb.events = 1UL << VI_EV_ENOUGH_MEMORY | 1UL << VI_EV_EXIT;
	elsewhere.vb.events = 1UL << VI_EV_EXIT;
	// The inline answer marks itself with "i" and the result it was handed, then adds bit 1.
	auto call = [] {
		return virtinfo_notifier_call_inline(VI_CHAIN_CORE, VI_EV_ENOUGH_MEMORY, nullptr, known_call, [](int old) {
			trail += "i" + std::to_string(old);
			return old | 1;
		});
	};
	struct Step {
		struct virtinfo_block *join, *leave;
		const char *trail;
		int result;
		bool walked;
	};
	// The steps build on each other: each changes the chain the one before left, so their order
	// matters. In the third, the inline answer turns 0 into 1 and s turns that into 1 | 2 = 3.
	const Step steps[] = {
		{&known.vb, nullptr, "i0", 1, false},	   // alone
		{&elsewhere.vb, nullptr, "i0", 1, false},  // another event's block
		{&same.vb, nullptr, "i0s1", 3, true},	   // two on the event
		{nullptr, &same.vb, "i0", 1, false},	   // alone again
		{nullptr, &known.vb, "", 0, false},	   // nobody on the event
		{&same.vb, nullptr, "s0", 2, true},	   // another block alone
	};
	for (const Step &st : steps) {
		if (st.join)
			virtinfo_notifier_register(VI_CHAIN_CORE, st.join);
		if (st.leave)
			virtinfo_notifier_unregister(VI_CHAIN_CORE, st.leave);
		trail.clear();
		// Read after the chain has been changed, so that the difference covers this one call.
		unsigned long entered = calls_entered();
		EXPECT_EQ(call(), st.result) << st.trail;
		EXPECT_EQ(trail, st.trail);
		EXPECT_EQ(calls_entered() - entered, st.walked ? 1UL : 0UL) << st.trail;
	}
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &same.vb);
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &elsewhere.vb);
}

// Unregistration returns only after a call that may still see the block
// has left it.
TEST_F(Virtinfo, UnregisterWaitsForTheCallInFlight)
{
	// Static because the block's call is a plain function pointer: its lambda can capture nothing.
	static std::atomic<bool> inside, returned;
	inside = returned = false;
	release_call = false;
	sleeps = 0;
	struct virtinfo_block slow = {
		[](struct virtinfo_block *, unsigned long, void *, int old) {
			inside = true;
			while (!release_call)
				std::this_thread::yield();
			// Keeps the call inside well past the 1 ms of a fake sleep. An unregistration that
			// slept once and did not look again would come back with returned still false.
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			returned = true;
			return old;
		},
		nullptr, 0};
	virtinfo_notifier_register(VI_CHAIN_CORE, &slow);
	std::thread caller([] { virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_EXIT, nullptr); });
	// The call has to be inside the block before unregistration starts; otherwise the block could
	// be gone before the walk reached it, with nothing to wait for.
	while (!inside)
		std::this_thread::yield();
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &slow);
	EXPECT_TRUE(returned);
	EXPECT_GE(sleeps, 1);
	caller.join();
	EXPECT_EQ(virtinfo_chain[VI_CHAIN_CORE], nullptr);
}

// ---- the host environment ----------------------------------------------------

TEST(Ve, StartUpOfTheHostEnvironment)
{
	struct task_struct idle{}, init{};
	// A leftover value, to show that preparing the task clears the words.
	idle.ve_task_info.env_words[3] = 5;
	// The pid tells the two tasks apart: idle keeps 0 and stays off the list, while this one is
	// listed and takes pcounter from 1 to 2.
	init.pid = 1;

	prepare_ve0_process(&idle);
	init_ve0();
	EXPECT_EQ(idle.ve_task_info.owner_env, &ve0);
	EXPECT_EQ(idle.ve_task_info.exec_env, &ve0);
	EXPECT_EQ(idle.ve_task_info.env_words[3], 0u);
	EXPECT_TRUE(list_empty(&ve0.vetask_lh)); // the idle task is not listed
	EXPECT_EQ(atomic_read(&ve0.pcounter), 1);
	EXPECT_EQ(atomic_read(&ve0.counter), 1);
	EXPECT_EQ(ve_list_head.next, &ve0.ve_list);
	EXPECT_NE(ve0.cpu_stats, nullptr);

	prepare_ve0_process(&init);
	EXPECT_EQ(ve0.vetask_lh.next, &init.ve_task_info.vetask_list);
	EXPECT_EQ(atomic_read(&ve0.pcounter), 2);

	prepare_ve0_sysctl();
	EXPECT_TRUE(list_empty(&ve0.sysctl_lh));
	EXPECT_EQ(ve0.veid, 0u);
	EXPECT_EQ(ve0.features, 0u);
}

TEST(Ve, CleanupQueueAndRelease)
{
	// Static, because both stay linked on the global clean-up list after the test returns.
	static struct ve_struct dying, second;
	static struct ve_struct *freed;
	struct task_struct thread{};
	ve_cleanup_thread = &thread;
	ve_cleanup_schedule(&dying);
	ve_cleanup_schedule(&second);
	EXPECT_EQ(ve_cleanup_list.next, &dying.cleanup_list);
	EXPECT_EQ(ve_cleanup_list.prev, &second.cleanup_list);
	EXPECT_EQ(woken.size(), 2u);
	EXPECT_EQ(woken[0], &thread);

	// Without the control module the last reference frees nothing; with it
	// its destructor gets the environment, under a reference on the module.
	EXPECT_EQ(qz_mod_qzmon, &no_module);
	atomic_set(&dying.counter, 1);
	put_ve(&dying);
	qz_real_do_env_free = [](struct ve_struct *ve) { freed = ve; };
	atomic_set(&dying.counter, 1);
	put_ve(&dying); // the module is still absent: its pointer names no_module
	EXPECT_EQ(freed, nullptr);
	static struct module qzmon;
	qz_mod_qzmon = &qzmon;
	// Two references: the first put only drops to 1, and the second reaches 0 and calls the
	// destructor.
	atomic_set(&dying.counter, 2);
	put_ve(&dying);
	EXPECT_EQ(freed, nullptr);
	put_ve(&dying);
	EXPECT_EQ(freed, &dying);
	EXPECT_EQ(modref::gets, 1);
	EXPECT_EQ(modref::puts, 1);
	// While the module unloads the record stays.
	freed = nullptr;
	qzmon.state = MODULE_STATE_GOING;
	atomic_set(&dying.counter, 1);
	put_ve(&dying);
	EXPECT_EQ(freed, nullptr);
	EXPECT_EQ(modref::gets, 1);
	// These globals outlive the test, and ModulePointersStartAtTheGoingPlaceholder expects to find
	// the placeholder here.
	qz_mod_qzmon = &no_module;
	qz_real_do_env_free = nullptr;
	ve_cleanup_thread = nullptr;
}

// ---- Start/stop hooks ----

// Hook records with their own init and fini per slot, so the trail shows
// which hook ran: "+a" an init, "-a" a fini.
struct Hook {
	struct ve_hook vh;
	char name;
	int init_result;
};
std::string hooks_trail;
// Finds the record for a hook function by its slot number. A hook is handed only the caller's
// data, not its own record.
Hook *slots[8];
void *seen_data;

void hook_ran(int slot, void *data, char sign)
{
	EXPECT_EQ(modref::readers, 1) << "hooks run under the read lock";
	EXPECT_EQ(data, seen_data);
	hooks_trail += sign;
	hooks_trail += slots[slot]->name;
}
// One function for each slot, since the number compiled into it is all that tells a hook which
// record it belongs to.
template <int I> int init_n(void *data)
{
	hook_ran(I, data, '+');
	return slots[I]->init_result;
}
template <int I> void fini_n(void *data) { hook_ran(I, data, '-'); }
// Eight functions and eight slots: a test can add at most eight hooks.
constexpr int (*inits[])(void *) = { init_n<0>, init_n<1>, init_n<2>, init_n<3>, init_n<4>, init_n<5>, init_n<6>, init_n<7> };
constexpr void (*finis[])(void *) = { fini_n<0>, fini_n<1>, fini_n<2>, fini_n<3>, fini_n<4>, fini_n<5>, fini_n<6>, fini_n<7> };

class VeHooks : public ::testing::Test {
protected:
	// Both the number of hooks added and the next free slot.
	int used = 0;
	struct module live{}, going{};
	int data_word = 0;
	void SetUp() override
	{
		hooks_trail.clear();
		modref::gets = modref::puts = 0;
		going.state = MODULE_STATE_GOING;
		seen_data = &data_word;
	}
	void TearDown() override
	{
		// Each hook is taken off the chain before its memory goes, so every slot in use must still
		// be registered when a test ends.
		for (int i = 0; i < used; i++) {
			ve_hook_unregister(&slots[i]->vh);
			delete slots[i];
		}
		EXPECT_EQ(modref::gets, modref::puts);
		EXPECT_EQ(modref::readers, 0);
		EXPECT_EQ(modref::writers, 0);
	}
	void add(char name, int prio, int init_result = 0, struct module *owner = nullptr, bool with_fini = true)
	{
		Hook *h = new Hook{};
		h->name = name;
		h->init_result = init_result;
		h->vh.priority = prio;
		h->vh.owner = owner;
		h->vh.init = inits[used];
		h->vh.fini = with_fini ? finis[used] : nullptr;
		slots[used++] = h;
		ve_hook_register(VE_SS_CHAIN, &h->vh);
		EXPECT_EQ(modref::writers, 0);
	}
};

TEST_F(VeHooks, AscendingPriorityEqualsInRegistrationOrderFiniReversed)
{
	// The opposite of the virtinfo chains: low priorities run first, and of the equals at 5 the
	// earlier registered c comes before d.
	add('c', 5);
	add('a', -1);
	add('d', 5);
	add('b', 0);
	add('e', HOOK_PRIO_AFTERALL);
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), 0);
	EXPECT_EQ(hooks_trail, "+a+b+c+d+e");
	hooks_trail.clear();
	ve_hook_iterate_fini(VE_SS_CHAIN, &data_word);
	EXPECT_EQ(hooks_trail, "-e-d-c-b-a");
}

TEST_F(VeHooks, FailureUnwindsEarlierHooksLatestFirst)
{
	// The third init fails: the second and the first are undone, in that
	// order; the failed one and those after it are not touched. A hook
	// without fini is simply passed over on the way back.
	add('a', 1);
	add('b', 2);
	add('n', 3, 0, nullptr, false);
	add('x', 4, -ENOMEM);
	add('z', 5);
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), -ENOMEM);
	EXPECT_EQ(hooks_trail, "+a+b+n+x-b-a");
}

TEST_F(VeHooks, PositiveResultsAreSuccessAndTheFirstHookMayFail)
{
	// The 7 is not passed on: any result that is not negative counts as success, and the iteration
	// returns 0.
	add('a', 1, 7);
	add('b', 2);
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), 0);
	EXPECT_EQ(hooks_trail, "+a+b");
	hooks_trail.clear();
	// With the first hook failing there is nothing to undo, so no fini runs and b is not reached.
	slots[0]->init_result = -EINVAL;
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), -EINVAL);
	EXPECT_EQ(hooks_trail, "+a");
}

TEST_F(VeHooks, GoingModulesAreSkippedAndLiveOnesReferenced)
{
	// Only a needs a module reference. Both g and h are skipped because their owners are going,
	// no_module included, and b has no owner and runs without one.
	add('a', 1, 0, &live);
	add('g', 2, 0, &going);
	add('h', 3, 0, &no_module);
	add('b', 4);
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), 0);
	EXPECT_EQ(hooks_trail, "+a+b");
	EXPECT_EQ(modref::gets, 1);
	hooks_trail.clear();
	ve_hook_iterate_fini(VE_SS_CHAIN, &data_word);
	EXPECT_EQ(hooks_trail, "-b-a");
	// The fini pass takes a reference of its own on the live module; none is kept from init to
	// fini.
	EXPECT_EQ(modref::gets, 2);

	// Unwinding passes over a going module too.
	add('x', 9, -EPERM);
	hooks_trail.clear();
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), -EPERM);
	EXPECT_EQ(hooks_trail, "+a+b+x-b-a");
}

TEST_F(VeHooks, UnregisteredHooksNoLongerRun)
{
	add('a', 1);
	add('b', 2);
	ve_hook_unregister(&slots[0]->vh);
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), 0);
	EXPECT_EQ(hooks_trail, "+b");
	ve_hook_register(VE_SS_CHAIN, &slots[0]->vh); // TearDown unregisters it again
	EXPECT_EQ(ve_hooks_init(), 0);                // start-up keeps what is registered
	hooks_trail.clear();
	EXPECT_EQ(ve_hook_iterate_init(VE_SS_CHAIN, &data_word), 0);
	EXPECT_EQ(hooks_trail, "+a+b");
}

TEST(Ve, ModulePointersStartAtTheGoingPlaceholder)
{
	// Being in the going state makes an absent module look like one on its way out, so the same
	// state test that skips the one skips the other.
	EXPECT_EQ(no_module.state, MODULE_STATE_GOING);
	struct module *all[] = { qz_mod_ip_tables, qz_mod_ip6_tables, qz_mod_iptable_filter, qz_mod_ip6table_filter,
				 qz_mod_iptable_mangle, qz_mod_ip6table_mangle, qz_mod_ip_conntrack, qz_mod_nf_conntrack,
				 qz_mod_nf_conntrack_ipv4, qz_mod_nf_conntrack_ipv6, qz_mod_ip_nat, qz_mod_nf_nat,
				 qz_mod_iptable_nat, qz_mod_qzmon, qz_mod_qzethdev };
	for (struct module *m : all)
		EXPECT_EQ(m, &no_module);
	EXPECT_EQ(qz_init_netfilter, nullptr);
	EXPECT_EQ(qz_fini_netfilter, nullptr);
	EXPECT_EQ(qz_veth_open, nullptr);
}

} // namespace
