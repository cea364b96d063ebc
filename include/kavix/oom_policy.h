// The decisions of the out-of-memory killer, free of kernel state so that
// they read in one place and are checked on the host: a task's badness
// score, the choice of a victim among the tasks a search walks, and the
// choice of the beancounter most over its guarantee.
#pragma once

#include <kavix/types.h>
#include <kavix/int_sqrt.h>

namespace oom_policy {

// An oom_adj of this value exempts a task from the killer.
inline constexpr int adjust_disable = -17;
inline constexpr int adjust_min = -16;
inline constexpr int adjust_max = 15;
inline constexpr unsigned long max_points = ~0UL;

// What the score of one task depends on.
struct task_facts {
	bool has_mm;
	bool swapoff;                  // running swapoff: its pages come back as it runs
	unsigned long total_vm;        // pages its address space maps
	unsigned long children;        // child_share of each child with an address space of its own
	unsigned long cpu_ticks;     // user + system time, 1000 per second
	unsigned long start_seconds; // monotonic seconds at its start
	int nice;
	bool privileged; // system administration, or root by user or effective user
	bool raw_io;
	bool cpuset_disjoint; // its memory nodes and the allocating task's do not meet
	int oomkilladj;
};

// Children forked off count for half their size: killing the parent (or
// one of them) gets that memory back.
constexpr unsigned long child_share(unsigned long child_total_vm) { return child_total_vm / 2 + 1; }

// Big, young, short-running, niced processes score high; long-running,
// privileged ones and those whose memory is elsewhere score low.
inline unsigned long badness(const task_facts &t, unsigned long uptime)
{
	if (!t.has_mm)
		return 0;
	if (t.swapoff)
		return max_points;
	unsigned long points = t.total_vm + t.children;

	unsigned long cpu = t.cpu_ticks >> 13;
	unsigned long run = uptime >= t.start_seconds ? (uptime - t.start_seconds) >> 10 : 0;
	unsigned long s = int_sqrt(cpu);
	if (s)
		points /= s;
	s = int_sqrt(int_sqrt(run));
	if (s)
		points /= s;

	if (t.nice > 0)
		points *= 2;
	if (t.privileged)
		points /= 4;
	if (t.raw_io)
		points /= 4;
	if (t.cpuset_disjoint)
		points /= 8;

	if (t.oomkilladj > 0) {
		if (!points)
			points = 1;
		// Saturate: a wrapped shift would make the task the killer
		// most wants look like the one it least wants.
		int a = t.oomkilladj;
		points = points > (max_points >> a) ? max_points : points << a;
	} else if (t.oomkilladj < 0) {
		points >>= -t.oomkilladj;
	}
	return points;
}

// How the search treats one thread before its score is known.
enum class verdict {
	skip,     // exempt
	score,    // a candidate: compare its score
	take_now, // the caller itself on its way out: it frees memory soonest
	stop,     // a victim is already dying: wait for it instead of killing more
};

// overdue: the victim's kill is older than the killer's wait for it. A
// victim can be kept from exiting by a lock that a task waiting for memory
// holds (a directory's, taken to look a name up), and while it lives no
// further kill would come: past the wait it no longer stops the search,
// and is never chosen again.
constexpr verdict classify(bool oom_victim, bool overdue, bool exiting, bool is_current, int oomkilladj)
{
	if (oom_victim)
		return overdue ? verdict::skip : verdict::stop;
	if (exiting)
		return is_current ? verdict::take_now : verdict::stop;
	if (oomkilladj == adjust_disable)
		return verdict::skip;
	return verdict::score;
}

// The walk over the candidates: offer each in turn; the highest score wins,
// ties keep the earlier one.
template <class T> struct victim_search {
	T *chosen = nullptr;
	unsigned long points = 0;
	bool stopped = false;
	// A victim the kill refused, and its score then: the walk takes only
	// candidates ranked below it (a lower score, or an equal one later in
	// the walk), so each search moves on instead of choosing it again.
	const T *below = nullptr;
	unsigned long below_points = 0;
	bool past_below = false;

	// False when the walk must end; score() is called only for a
	// candidate that is scored.
	template <class ScoreFn> bool offer(T *who, verdict v, ScoreFn score)
	{
		switch (v) {
		case verdict::stop:
			stopped = true;
			chosen = nullptr;
			return false;
		case verdict::take_now:
			chosen = who;
			points = max_points;
			break;
		case verdict::skip:
			break;
		case verdict::score: {
			if (below && who == below) {
				past_below = true;
				break;
			}
			unsigned long p = score();
			if (below && (p > below_points || (p == below_points && !past_below)))
				break;
			if (!chosen || p > points) {
				chosen = who;
				points = p;
			}
			break;
		}
		}
		return true;
	}
};

// How far a beancounter is over its OOM guarantee, in pages: its socket
// buffers and kernel memory (bytes) plus its pages in memory and swap, less
// the guarantee.
inline long overuse(const unsigned long bytes[5], unsigned long oomguar_held, unsigned long oomguar_barrier)
{
	unsigned long sum = 0;
	for (int i = 0; i < 5; i++)
		sum += bytes[i];
	return (long)(sum >> 12) + (long)oomguar_held - (long)oomguar_barrier;
}

// The beancounter to search first: the top-level one most over its
// guarantee and not yet tried; among equals the first offered.
template <class T> struct worst_search {
	T *chosen = nullptr;
	long over = 0;

	// True when who becomes the choice; the caller then pins it (and drops
	// its pin on the one it replaces).
	bool better(bool top_level, bool tried, long value) const
	{
		return top_level && !tried && value > 0 && (!chosen || value > over);
	}
	void take(T *who, long value)
	{
		chosen = who;
		over = value;
	}
};

} // namespace oom_policy
