// The forwarding table's rules: which vifs a threshold list makes outputs,
// which of them a packet's TTL reaches and in what order, how far the top
// of the vif table falls on a deletion, and which hash line a pair takes.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include <kavix/string.h>
#include <kavix/mroute.h>

namespace {

struct OutputsCase {
	const char *name;
	std::vector<std::pair<int, int>> wanted; // vif, threshold
	int nvifs;
	unsigned missing; // bit v: vif v has no device
	int minvif, maxvif;
	std::vector<std::pair<int, int>> kept;
};

TEST(Mroute, ThresholdsMakeOutputs)
{
	const OutputsCase cases[] = {
		{"0 and 255 are no outputs", {{0, 0}, {1, 1}, {2, 254}, {3, 255}}, 4, 0, 1, 3, {{1, 1}, {2, 254}}},
		{"above the table's top", {{1, 3}, {5, 3}}, 4, 0, 1, 2, {{1, 3}}},
		{"a free slot", {{0, 2}, {2, 2}, {3, 2}}, 4, 1u << 2, 0, 4, {{0, 2}, {3, 2}}},
		{"none", {{0, 0}}, 4, 0, MAXVIFS, 0, {}},
		{"the last slot", {{31, 7}}, MAXVIFS, 0, 31, 32, {{31, 7}}},
	};
	for (const auto &c : cases) {
		u8 wanted[MAXVIFS] = {};
		for (auto [v, t] : c.wanted)
			wanted[v] = (u8)t;
		struct mfc_outputs o;
		memset(&o, 0x5a, sizeof(o));
		mfc_set_outputs(&o, wanted, c.nvifs, [&](int v) { return !(c.missing & (1u << v)); });
		EXPECT_EQ(o.minvif, c.minvif) << c.name;
		EXPECT_EQ(o.maxvif, c.maxvif) << c.name;
		u8 want[MAXVIFS];
		memset(want, 255, sizeof(want));
		for (auto [v, t] : c.kept)
			want[v] = (u8)t;
		for (int v = 0; v < MAXVIFS; v++)
			EXPECT_EQ(o.ttls[v], want[v]) << c.name << " vif " << v;
	}
}

TEST(Mroute, TtlMustBeatThreshold)
{
	u8 wanted[MAXVIFS] = {};
	wanted[0] = 1;
	wanted[2] = 3;
	wanted[5] = 1;
	struct mfc_outputs o;
	mfc_set_outputs(&o, wanted, 8, [](int) { return true; });
	const struct {
		int ttl;
		std::vector<int> vifs;
	} rows[] = {
		{0, {}}, {1, {}}, {2, {5, 0}}, {3, {5, 0}}, {4, {5, 2, 0}}, {255, {5, 2, 0}},
	};
	for (const auto &r : rows) {
		std::vector<int> got;
		int n = mfc_for_each_output(&o, r.ttl, [&](int v) { got.push_back(v); });
		EXPECT_EQ(got, r.vifs) << "ttl " << r.ttl;
		EXPECT_EQ(n, (int)r.vifs.size());
	}
}

TEST(Mroute, TopFallsPastFreeSlots)
{
	unsigned used = (1u << 0) | (1u << 1) | (1u << 2);
	auto in_use = [&](int v) { return (used >> v) & 1; };
	// Vif 6 just went: 3-5 are free too.
	EXPECT_EQ(vif_top(6, in_use), 3);
	EXPECT_EQ(vif_top(2, in_use), 2);
	used = 0;
	EXPECT_EQ(vif_top(MAXVIFS - 1, in_use), 0);
}

TEST(Mroute, HashTakesTheFirstOctets)
{
	const __be32 group = htonl(0xEF010101), origin = htonl(0x0A000201);
	// (239 ^ (10 >> 2)) & 63
	EXPECT_EQ(mfc_hash(group, origin), 45u);
	EXPECT_EQ(mfc_hash(htonl(0xEFFFFFFF), htonl(0x0AFFFFFF)), 45u);
	EXPECT_NE(mfc_hash(htonl(0xE0010101), origin), 45u);
}

} // namespace
