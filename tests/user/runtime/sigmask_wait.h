// For the programs that test waits under a signal mask of their own
// (pselect6, ppoll, epoll_pwait): kept out of the shared runtime, so that
// the other programs (the benchmarks among them) do not carry it.
#pragma once

#include "ulib.h"

static volatile int alarms_caught;
static void count_alarm(int) { alarms_caught = alarms_caught + 1; }

static void alarm_in_ms(long ms)
{
	struct {
		long isec, iusec, sec, usec;
	} it = {0, 0, ms / 1000, (ms % 1000) * 1000};
	sc(__NR_setitimer, 0 /* ITIMER_REAL */, (long)&it, 0);
}

// Checks such a wait on descriptors that never become ready: wait(mask, ms)
// waits ms milliseconds, or without end for -1, under *mask. SIGALRM is
// blocked around it: a mask that lets it through must end an endless wait
// with -EINTR once its handler ran; a mask that blocks it must keep it
// pending until the wait times out; either way the old mask comes back.
static void check_wait_sigmask(long (*wait)(const u64 *mask, long ms))
{
	const int sigalrm = 14;
	const u64 alrm = 1ULL << (sigalrm - 1), none = 0;
	struct uaction counting = {(unsigned long)count_alarm, 0, 0, {0, 0}}, dfl = {0, 0, 0, {0, 0}};
	u64 old;
	sc(__NR_rt_sigaction, sigalrm, (long)&counting, 0, 8);
	sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&alrm, (long)&old, 8);
	alarms_caught = 0;

	alarm_in_ms(50);
	CHECK_EQ(wait(&none, -1), -EINTR);
	CHECK_EQ(alarms_caught, 1);
	u64 now = 0, pending = 0;
	sc(__NR_rt_sigprocmask, 0, 0, (long)&now, 8);
	CHECK(now == (old | alrm));

	alarm_in_ms(20);
	CHECK_EQ(wait(&alrm, 150), 0);
	CHECK_EQ(alarms_caught, 1);
	sc(__NR_rt_sigpending, (long)&pending, 8);
	CHECK(pending & alrm);
	sc(__NR_rt_sigprocmask, 0, 0, (long)&now, 8);
	CHECK(now == (old | alrm));

	sc(__NR_rt_sigprocmask, 2 /* SIG_SETMASK */, (long)&old, 0, 8);
	CHECK_EQ(alarms_caught, 2);
	sc(__NR_rt_sigaction, sigalrm, (long)&dfl, 0, 8);
}
