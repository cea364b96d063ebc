// The profile's bucket arithmetic: the counter an address falls in, and the
// queue groups a hit tries, which must reach every group of the queue
// before coming back to the first (else a queue with room would overflow).
#include <gtest/gtest.h>
#include <set>
#include "hosted.h"
#include <kavix/profile.h>

namespace {

constexpr unsigned long TEXT = 0xc0400000UL;

TEST(ProfileBuckets, CounterOfAnAddress)
{
	struct {
		unsigned long addr;
		int shift;
		unsigned long len, index;
	} cases[] = {
		{TEXT + 10, 2, 100, 2},   // step 4: bytes 8-11
		{TEXT, 2, 100, 0},
		{TEXT + 399, 2, 100, 99}, // the last counter's last byte
		{TEXT + 400, 2, 100, 99}, // beyond the text: the last counter
		{TEXT - 4, 2, 100, 99},   // below it too
		{TEXT + 10, 0, 100, 10},
		{TEXT + 4096, 12, 2, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(profile_index(c.addr, TEXT, c.shift, c.len), c.index) << c.addr - TEXT;
}

TEST(ProfileBuckets, EveryGroupIsTried)
{
	ASSERT_EQ(NR_PROFILE_HIT, 512u);
	for (unsigned long index : {0UL, 1UL, 63UL, 64UL, 12345UL, 0xffffffUL}) {
		unsigned int primary = profile_group(index), step = profile_group_step(index);
		EXPECT_EQ(primary % PROFILE_GRPSZ, 0u);
		EXPECT_EQ(primary, (index % 64) * 8);
		std::set<unsigned int> seen;
		unsigned int i = primary;
		do {
			seen.insert(i);
			i = (i + step) & (NR_PROFILE_HIT - 1);
		} while (i != primary && seen.size() <= NR_PROFILE_GRP);
		EXPECT_EQ(seen.size(), NR_PROFILE_GRP) << index;
	}
}

} // namespace
