// A test over socket buffers that must give back every object and page it
// took, and leave bottom halves as it found them.
#pragma once

#include <gtest/gtest.h>
#include "fake_slab.h"
#include "net_fakes.h"

struct SkbLeakTest : ::testing::Test {
	long slab_before = 0, pages_before = 0;
	void SetUp() override
	{
		netfake::skb_caches();
		slab_before = fakeslab::live();
		pages_before = netfake::live_pages();
	}
	void TearDown() override
	{
		EXPECT_EQ(fakeslab::live(), slab_before) << "objects leaked";
		EXPECT_EQ(netfake::live_pages(), pages_before) << "pages leaked";
		EXPECT_EQ(netfake::bh_depth, 0);
	}
};
