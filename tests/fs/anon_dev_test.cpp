// Anonymous device numbers: every id of the allocator maps to a number and
// back, and a number whose major is none of the sixteen maps to no id at
// all (kill_anon_super then gives nothing back rather than a wrong id).
#include <gtest/gtest.h>
#include "hosted.h"
#include <kavix/anon_dev.h>

namespace {

TEST(AnonDev, IdsRoundTripAcrossAllSixteenMajors)
{
	for (int id = 0; id <= MAX_ANON_ID; id += 97) {
		dev_t dev = anon_id_to_dev(id);
		ASSERT_EQ(anon_dev_to_id(dev), id) << id;
		ASSERT_EQ(dev >> 20, unnamed_dev_majors[(id >> 8) & 15]) << id;
		ASSERT_EQ(dev & 0xf00, 0u) << "bits 8-11 of the minor stay clear: " << id;
	}
	// 65536 minors per major: the 65537th id takes the next major.
	EXPECT_EQ(anon_id_to_dev(0x100) >> 20, 144u);
	EXPECT_EQ(anon_id_to_dev(0xff) >> 20, 0u);
	EXPECT_EQ(anon_id_to_dev(0x10ff) >> 20, 0u);
}

TEST(AnonDev, ForeignMajorsHaveNoId)
{
	// Slot 16 does not exist: shifting it into the id would spill into the
	// minor's upper bits and name somebody else's id.
	for (unsigned major : {1u, 7u, 143u, 147u, 241u, 254u, 4095u})
		for (unsigned minor : {0u, 3u, 0xfffffu})
			EXPECT_EQ(anon_dev_to_id(major << 20 | minor), -1) << major << ":" << minor;
}

} // namespace
