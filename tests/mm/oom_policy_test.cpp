// The out-of-memory killer's choices: the badness score of a task, the
// victim a search settles on, and the beancounter searched first.
#include <gtest/gtest.h>
#include <vector>

#include "hosted.h"
#include <kavix/oom_policy.h>

using namespace oom_policy;

namespace {

// Baseline for the score rows: the start time of 100 equals the uptime most rows pass, so run time
// is zero, and with no CPU time or adjustments the score is just `total_vm`. Changing either
// number shifts nearly every expected value.
task_facts plain(unsigned long vm)
{
	task_facts t{};
	t.has_mm = true;
	t.total_vm = vm;
	t.start_seconds = 100;
	return t;
}

} // namespace

TEST(Badness, ScoresFollowSizeAgeAndRights)
{
	struct row {
		const char *what;
		task_facts t;
		unsigned long uptime;
		unsigned long want;
	};
	std::vector<row> rows;
	// `change` edits a fresh baseline task for each row, so rows can't affect one another.
	auto add = [&](const char *what, unsigned long uptime, unsigned long want, auto change) {
		task_facts t = plain(1000);
		change(t);
		rows.push_back({what, t, uptime, want});
	};
	add("size alone", 100, 1000, [](task_facts &) {});
	// `swapoff` is set as well to pin the precedence: a task without an address space scores 0
	// even where the flag would otherwise give `max_points`.
	add("no address space", 100, 0, [](task_facts &t) {
		t.has_mm = false;
		t.swapoff = true;
	});
	add("swapoff", 100, max_points, [](task_facts &t) { t.swapoff = true; });
	// Integer halving makes 400 and 401 both give 201, and a child of size 0 still adds 1, so the
	// total is 1403.
	add("children add half their size plus one", 100, 1000 + 201 + 201 + 1, [](task_facts &t) {
		t.children = child_share(400) + child_share(401) + child_share(0);
	});
	// One tick short of a full 1 << 13 unit rounds down to zero units, which must leave the score
	// alone rather than divide by zero.
	add("cpu time below 8 s does not count", 100, 1000, [](task_facts &t) { t.cpu_ticks = (1 << 13) - 1; });
	// Four units have root 2, so 1000 / 2 = 500.
	add("cpu time divides by its root", 100, 500, [](task_facts &t) { t.cpu_ticks = 4 << 13; });
	// Run time is uptime minus the start time: 16 << 10 seconds is 16 units, whose fourth root is
	// 2. With 15 units, in the next row, the integer root is still 1.
	add("run time divides by its fourth root", 100 + (16 << 10), 500, [](task_facts &) {});
	add("short run time: fourth root 1", 100 + (15 << 10), 1000, [](task_facts &) {});
	// Uptime 50 is less than start 100; a plain unsigned subtraction would wrap to a huge run time
	// and shrink the score.
	add("clock before the start: no run time", 50, 1000, [](task_facts &) {});
	add("niced doubles", 100, 2000, [](task_facts &t) { t.nice = 5; });
	add("favoured nice keeps", 100, 1000, [](task_facts &t) { t.nice = -5; });
	add("privileged quarters", 100, 250, [](task_facts &t) { t.privileged = true; });
	// The two quarterings stack: 1000 / 4 = 250, then 250 / 4 = 62 with the fraction dropped.
	add("privileged and raw I/O", 100, 62, [](task_facts &t) {
		t.privileged = true;
		t.raw_io = true;
	});
	add("other cpuset eighths", 100, 125, [](task_facts &t) { t.cpuset_disjoint = true; });
	add("oom_adj 3 multiplies by 8", 100, 8000, [](task_facts &t) { t.oomkilladj = 3; });
	add("oom_adj -3 divides by 8", 100, 125, [](task_facts &t) { t.oomkilladj = -3; });
	// Shifting 0 would leave 0, so the score is raised to 1 first and 1 << 2 gives 4.
	add("oom_adj on an empty score starts from 1", 100, 4, [](task_facts &t) {
		t.total_vm = 0;
		t.oomkilladj = 2;
	});
	// 2^20 shifted by 15 is 2^35, which a 32-bit unsigned long can't hold; wrapping would turn the
	// largest score into 0.
	add("oom_adj 15 saturates instead of wrapping", 100, max_points, [](task_facts &t) {
		t.total_vm = 1UL << 20;
		t.oomkilladj = 15;
	});
	add("steps in order", 100, 500, [](task_facts &t) {
		t.cpu_ticks = 4 << 13; // 500
		t.nice = 1;            // 1000
		t.privileged = true;   // 250
		t.oomkilladj = 1;      // 500
	});
	for (const row &r : rows)
		EXPECT_EQ(badness(r.t, r.uptime), r.want) << r.what;
}

TEST(VictimSearch, ClassifiesThreads)
{
	EXPECT_EQ(classify(true, false, false, false, 0), verdict::stop);
	// The first flag outranks the exiting caller and a disabled adjustment; only the second flag,
	// in the next two checks, turns stop into skip.
	EXPECT_EQ(classify(true, false, true, true, adjust_disable), verdict::stop);
	EXPECT_EQ(classify(true, true, false, false, 0), verdict::skip); // overdue: passed over
	EXPECT_EQ(classify(true, true, true, false, 0), verdict::skip);
	EXPECT_EQ(classify(false, false, true, false, 0), verdict::stop);
	// Differs from the check above in the fourth flag, which turns stop into take_now, and
	// `adjust_disable` doesn't prevent that.
	EXPECT_EQ(classify(false, false, true, true, adjust_disable), verdict::take_now);
	EXPECT_EQ(classify(false, false, false, false, adjust_disable), verdict::skip);
	// `adjust_min` is still eligible; only `adjust_disable` exempts a thread.
	EXPECT_EQ(classify(false, false, false, false, adjust_min), verdict::score);
}

TEST(VictimSearch, PicksHighestScoreKeepingTheFirstOfEquals)
{
	struct cand {
		verdict v;
		unsigned long points;
	};
	struct row {
		const char *what;
		std::vector<cand> cands;
		int want; // index, -1 none
		bool stopped;
		int scored; // how many scores were computed
	};
	const row rows[] = {
		{"highest wins, ties keep the first", {{verdict::score, 10}, {verdict::score, 30}, {verdict::score, 30}, {verdict::score, 5}}, 1, false, 4},
		{"a zero score is still a victim", {{verdict::score, 0}}, 0, false, 1},
		{"exempt threads are never scored", {{verdict::skip, 99}, {verdict::score, 1}, {verdict::skip, 99}}, 1, false, 1},
		{"only exempt threads: no victim", {{verdict::skip, 0}}, -1, false, 0},
		{"a dying victim stops the search", {{verdict::score, 50}, {verdict::stop, 0}, {verdict::score, 60}}, -1, true, 1},
		{"the exiting caller beats any score", {{verdict::score, 50}, {verdict::take_now, 0}, {verdict::score, 60}}, 1, false, 2},
		{"but another victim dying still stops", {{verdict::take_now, 0}, {verdict::stop, 0}}, -1, true, 0},
	};
	for (const row &r : rows) {
		// Sized up front because the search keeps pointers into this vector; growing it during the
		// walk could leave `chosen` dangling.
		std::vector<int> ids(r.cands.size());
		victim_search<int> s;
		int scored = 0;
		for (size_t i = 0; i < r.cands.size(); i++) {
			ids[i] = (int)i;
			// The score is passed as a callable so that it is computed only for a score verdict. A
			// false return ends the walk; take_now doesn't end it, since a later stop must still
			// cancel the choice.
			if (!s.offer(&ids[i], r.cands[i].v, [&] {
				    scored++;
				    return r.cands[i].points;
			    }))
				break;
		}
		// A stop also discards the best candidate so far: after 50 and then stop, `chosen` is null
		// and maps to -1.
		EXPECT_EQ(s.chosen ? *s.chosen : -1, r.want) << r.what;
		EXPECT_EQ(s.stopped, r.stopped) << r.what;
		EXPECT_EQ(scored, r.scored) << r.what;
		// The row's own points are 0 here, so `max_points` must come from the search itself; that
		// is what keeps the later 60 from replacing the caller.
		if (r.want >= 0 && r.cands[(size_t)r.want].v == verdict::take_now)
			EXPECT_EQ(s.points, max_points) << r.what;
	}
}

// Candidates rank by score, then by walk order with the earlier one higher, and the search may
// only pick from below the refused one. For {50, 50, 40} with index 1 refused, index 0 ranks above
// it, so the 40 is chosen.
TEST(VictimSearch, MovesOnBelowARefusedVictim)
{
	struct row {
		const char *what;
		std::vector<unsigned long> points;
		int refused; // index of the victim the kill refused, at its score
		int want;
	};
	const row rows[] = {
		{"an equal score later in the walk is next", {30, 50, 50, 40}, 1, 2},
		{"an equal score earlier ranked above it", {50, 50, 40}, 1, 2},
		{"a higher score is passed over", {60, 50, 10}, 1, 2},
		{"nothing ranked below: no victim", {50, 70}, 0, -1},
	};
	for (const row &r : rows) {
		std::vector<int> ids(r.points.size());
		victim_search<int> s;
		// `below` and `below_points` are set before the first offer, as they decide which
		// candidates count. The address is already valid because the vector has its full size.
		s.below = &ids[(size_t)r.refused];
		s.below_points = r.points[(size_t)r.refused];
		int scored = 0;
		for (size_t i = 0; i < r.points.size(); i++) {
			ids[i] = (int)i;
			EXPECT_TRUE(s.offer(&ids[i], verdict::score, [&] {
				scored++;
				return r.points[i];
			}));
		}
		EXPECT_EQ(s.chosen ? *s.chosen : -1, r.want) << r.what;
		EXPECT_EQ(scored, (int)r.points.size() - 1) << r.what; // never the refused one
	}
}

TEST(WorstBeancounter, OveruseCountsBytesAsPages)
{
	const unsigned long none[5] = {};
	// The entries total 16384 bytes. Dividing each one separately would give 1 + 2 + 0 + 0 + 0 = 3
	// pages, so the expected 4 shows that they are summed first.
	const unsigned long bytes[5] = {4096, 8192, 4095, 0, 1};
	EXPECT_EQ(overuse(none, 100, 60), 40);
	// The result is signed: staying under the guarantee must come out negative, not as a wrapped
	// large number.
	EXPECT_EQ(overuse(none, 60, 100), -40);
	// 16384 bytes are 4 pages; the remainder below a page is dropped.
	EXPECT_EQ(overuse(bytes, 10, 10), 4);
	// An unlimited guarantee is never exceeded.
	EXPECT_LT(overuse(bytes, 1UL << 20, 0x7fffffffUL), 0);
}

TEST(WorstBeancounter, PicksTheTopLevelOneMostOver)
{
	struct bc {
		bool top, tried;
		long over;
	};
	struct row {
		const char *what;
		std::vector<bc> bcs;
		int want;
	};
	// A candidate must be strictly above zero and strictly above the best so far, which rules out
	// an overuse of exactly 0 and keeps the first of two equals.
	const row rows[] = {
		{"most over wins", {{true, false, 10}, {true, false, 30}, {true, false, 20}}, 1},
		{"equal: the first in list order", {{true, false, 30}, {true, false, 30}}, 0},
		{"none over: none", {{true, false, 0}, {true, false, -5}}, -1},
		{"already tried ones are passed over", {{true, true, 90}, {true, false, 10}}, 1},
		{"sub-beancounters are not candidates", {{false, false, 90}, {true, false, 10}}, 1},
	};
	for (const row &r : rows) {
		std::vector<int> ids(r.bcs.size());
		worst_search<int> s;
		for (size_t i = 0; i < r.bcs.size(); i++) {
			ids[i] = (int)i;
			// `better` only answers whether this one would win; `take` records it along with its
			// overuse, which later candidates are compared against.
			if (s.better(r.bcs[i].top, r.bcs[i].tried, r.bcs[i].over))
				s.take(&ids[i], r.bcs[i].over);
		}
		EXPECT_EQ(s.chosen ? *s.chosen : -1, r.want) << r.what;
	}
}
