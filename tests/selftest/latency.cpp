// The latency registry after boot: the kernel's own two-tick entry, a
// running minimum that raising an entry never lifts, the chain told only
// by the calls that tell it, and removal of the entry that held the
// minimum recomputing it.
#include <kavix/selftest.h>
#include <kavix/latency.h>
#include <kavix/notifier.h>

namespace {

int told = -1, calls;

int heard(struct notifier_block *, unsigned long value, void *data)
{
	told = data ? -2 : (int)value;
	calls++;
	return NOTIFY_OK;
}

struct notifier_block listener = {heard, nullptr, 0};

} // namespace

KSELFTEST_THREADS(latency)
{
	KT_EXPECT_EQ(system_latency_constraint(), 2000);
	KT_EXPECT_EQ(register_latency_notifier(&listener), 0);

	struct step {
		enum { SET, MODIFY, REMOVE, SYNC } op;
		const char *id;
		int usecs;
		int constraint; // after the step
		int told;       // what the chain heard, -1 when it was not called
	} steps[] = {
		{step::SET, "st-a", 500, 500, 500},
		{step::SET, "st-a", 3000, 500, 500},   // raised: the minimum stays
		{step::MODIFY, "st-b", 10, 500, -1},   // unknown: nothing
		{step::MODIFY, "st-a", 100, 100, -1},  // lowers, without the chain
		{step::SET, "st-c", 700, 100, 100},
		{step::REMOVE, "st-none", 0, 100, -1}, // unknown: nothing
		{step::REMOVE, "st-a", 0, 700, -1},    // it held the minimum: the rest give it
		{step::SYNC, nullptr, 0, 700, 700},
		{step::REMOVE, "st-c", 0, 2000, -1},
	};
	for (const auto &s : steps) {
		told = -1;
		int before = calls;
		switch (s.op) {
		case step::SET: set_acceptable_latency(s.id, s.usecs); break;
		case step::MODIFY: modify_acceptable_latency(s.id, s.usecs); break;
		case step::REMOVE: remove_acceptable_latency(s.id); break;
		case step::SYNC: synchronize_acceptable_latency(); break;
		}
		KT_EXPECT_EQ(system_latency_constraint(), s.constraint);
		KT_EXPECT_EQ(told, s.told);
		KT_EXPECT_EQ(calls - before, s.told == -1 ? 0 : 1);
	}
	KT_EXPECT_EQ(unregister_latency_notifier(&listener), 0);
	set_acceptable_latency("st-d", 50);
	KT_EXPECT_EQ(told, -1);
	remove_acceptable_latency("st-d");
	KT_EXPECT_EQ(system_latency_constraint(), 2000);
}
