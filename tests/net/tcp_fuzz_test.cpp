// Two engines exchanging data both ways over the fake link while forged
// segments, mutated from the ones each side could send, reach them from the
// wire. Whatever arrives, the scoreboard and queues stay consistent, the
// real traffic still arrives intact, and teardown gives back every buffer.
#include <gtest/gtest.h>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_slab.h"
#include "net_fakes.h"
#include "tcp_harness.h"
#include "tcp_fuzz.h"
#include <net/tcp_conn.h>
#include <kavix/string.h>

using namespace tcpharness;

namespace {

class TcpFuzz : public ::testing::TestWithParam<Seed> {};

TEST_P(TcpFuzz, ForgedSegmentsNeverBreakTheConnection)
{
	const Seed &s = GetParam();
	long slab_before = fakeslab::live();
	Options o = seed_options(s);
	constexpr unsigned kSegments = 3000;
	{
		Fuzzer fz(seed_value(s), o, s.loss_ppm);
		std::vector<Forged> held; // for duplicates and reordering
		while (fz.injected < kSegments && fz.failure.empty()) {
			fz.tick();
			if (!fz.check("real traffic"))
				break;
			for (unsigned k = fz.r.below(3); k && fz.failure.empty(); k--) {
				int to = (int)fz.r.below(2);
				fz.l->enter(to);
				fz.g = Rng(fz.r.next());
				Forged f = fz.r.pct(15) ? Forged{fz.valid(to), to} : fz.mutate(to);
				if (fz.r.pct(10))
					held.push_back(f);
				if (!held.empty() && fz.r.pct(8)) {
					fz.inject(held[fz.r.below((u32)held.size())]);
					if (held.size() > 16)
						held.erase(held.begin());
				}
				fz.inject(f);
				if (fz.r.pct(5))
					fz.inject(f);
				fz.check("forged segment");
			}
			if (fz.closed() || fz.done()) {
				fz.closes += fz.closed();
				fz.finish(fz.closed());
				held.clear();
				if (fz.failure.empty())
					fz.start();
			}
		}
		if (fz.l)
			fz.finish(fz.closed());
		EXPECT_EQ(fz.failure, "") << "seed " << s.seed;
		for (size_t c = 0; c < std::size(Fuzzer::kDrops); c++) {
			const Fuzzer::Drop &d = Fuzzer::kDrops[c];
			if ((!d.needs_ts || s.timestamps) && (!d.needs_sack || s.sack))
				EXPECT_GT(fz.drops[c], 0) << "drop " << c << " never reached";
		}
		printf("seed %u: %u segments, %u episodes, %u closed by a forged segment; drops", s.seed, fz.injected,
		       fz.episodes, fz.closes);
		for (int d : fz.drops)
			printf(" %d", d);
		printf("\n");
	}
	EXPECT_EQ(fakeslab::live(), slab_before) << "buffers leaked";
}

const Seed seeds[] = {
	{1, true, true, 0},
	{2, true, true, 20000},
	{3, true, false, 20000},
	{4, false, true, 20000},
	{5, true, true, 50000},
	{6, true, true, 20000, true},
};

INSTANTIATE_TEST_SUITE_P(Seeds, TcpFuzz, ::testing::ValuesIn(seeds), seed_name);

} // namespace
