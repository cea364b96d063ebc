// The bystander of the fork bomb boot (tests/boot/forkbomb.sh): a service
// exempt from the out-of-memory killer that must keep running while a root
// fork bomb takes all memory. It starts the bomb in a session of its own,
// prints "bystander N" once a second, and after line 30 kills the bomb's
// group until no member lives and notes the uptime in /over.
//
// While the bomb runs a task waiting for a free page has no precedence over
// the bomb's members, which take each page a kill frees, so a line must
// need no memory at all: everything is locked in before the bomb starts
// (reclaim may not unmap our code, whose pages live in the initramfs and
// come back only through an allocation), and a line is one write and one
// sleep. Only the end reads /proc, when the bomb is dead and memory free.
#include "runtime/ulib.h"
#include <kavix/mman.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000, O_CLOEXEC = 02000000;
constexpr int SIGKILL_ = 9, WNOHANG_ = 1;
constexpr int CLOCK_MONOTONIC_ = 1, TIMER_ABSTIME_ = 1;
constexpr long LINES = 30;

struct timespec_ {
	long sec, nsec;
};

// The bomb exactly as an administrator's shell would start it: setsid keeps
// our child's pid (the child leads no group), so that pid names the bomb's
// session and group. It drops the exemption it inherits before it forks.
const char BOMB[] = "echo 0 > /proc/self/oom_adj; bomb() { bomb & bomb; }; bomb";
const char *const BOMB_ARGV[] = {"setsid", "sh", "-c", BOMB, nullptr};

// Grows the stack to what the rest of the program uses, so that locking
// the memory makes it present: a deeper call later would want a page.
__attribute__((noinline)) void reach_stack(void)
{
	volatile char deep[24 * 1024];
	for (unsigned long i = 0; i < sizeof(deep); i += 4096)
		deep[i] = 0;
}

// Whether a process of group pgrp lives. Killed members linger as zombies
// until init reaps them, and a kill of the group still reaches those.
bool group_alive(long pgrp)
{
	long dir = sc(__NR_open, (long)"/proc", O_RDONLY | O_CLOEXEC, 0);
	if (dir < 0)
		return true;
	static char ents[4096];
	bool alive = false;
	long n;
	while (!alive && (n = sc(__NR_getdents64, dir, (long)ents, sizeof(ents))) > 0) {
		for (long at = 0; at < n && !alive; at += ((udirent64 *)(ents + at))->reclen) {
			const char *name = ((udirent64 *)(ents + at))->name;
			if (*name < '1' || *name > '9')
				continue;
			char path[32] = "/proc/", stat[512];
			unsigned long len = ustrlen(path);
			for (const char *p = name; *p && len < sizeof(path) - 6; p++)
				path[len++] = *p;
			umemcpy(path + len, "/stat", 6);
			if (uslurp(path, stat, sizeof(stat)) <= 0)
				continue;
			// The name in parentheses may hold anything: the fields
			// (state, parent, group) follow its last ')'.
			const char *p = nullptr;
			for (const char *q = stat; *q; q++)
				if (*q == ')')
					p = q;
			if (!p || p[1] != ' ' || p[2] == 'Z')
				continue;
			p += 3;
			for (int field = 0; field < 2 && *p; p++)
				if (*p == ' ')
					field++;
			long g = 0;
			while (*p >= '0' && *p <= '9')
				g = g * 10 + (*p++ - '0');
			alive = g == pgrp;
		}
	}
	sc(__NR_close, dir);
	return alive;
}

} // namespace

int test_main(int, char **)
{
	long r = uwrite_file("/proc/self/oom_adj", "-17", 3, O_WRONLY);
	if (r != 3) {
		uprintf("bystander: oom_adj %ld\n", r);
		uexit(1);
	}
	reach_stack();
	r = sc(__NR_mlockall, MCL_CURRENT | MCL_FUTURE);
	if (r) {
		uprintf("bystander: mlockall %ld\n", r);
		uexit(1);
	}
	long null = sc(__NR_open, (long)"/dev/null", O_WRONLY | O_CLOEXEC, 0);
	// The bystander is there, exempt and locked in before the bomb's first
	// fork: on a slow processor the bomb can take all memory before we get
	// to run again. vfork leaves no page of ours copied on write.
	long bomb = uvfork();
	if (bomb == 0) {
		if (null >= 0)
			sc(__NR_dup2, null, 2);
		sc(__NR_execve, (long)"/bin/setsid", (long)BOMB_ARGV, (long)uenviron);
		sc(__NR_exit, 127);
	}
	if (bomb < 0) {
		uprintf("bystander: vfork %ld\n", bomb);
		uexit(1);
	}
	uprintf("forkbomb: started %ld\n", bomb);

	// Each line falls due a second after the one before it, so a late
	// wake-up does not push the later ones back.
	timespec_ due;
	sc(__NR_clock_gettime, CLOCK_MONOTONIC_, (long)&due);
	for (long n = 1; n <= LINES; n++) {
		uprintf("bystander %ld\n", n);
		if (n == LINES)
			break;
		due.sec++;
		while (sc(__NR_clock_nanosleep, CLOCK_MONOTONIC_, TIMER_ABSTIME_, (long)&due, 0) == -EINTR) {
		}
	}

	while (sc(__NR_kill, -bomb, SIGKILL_) == 0 && group_alive(bomb)) {
	}
	int status;
	sc(__NR_wait4, bomb, (long)&status, WNOHANG_, 0);
	char up[64];
	long len = uslurp("/proc/uptime", up, sizeof(up));
	long i = 0;
	while (i < len && up[i] >= '0' && up[i] <= '9')
		i++;
	up[i++] = '\n';
	r = uwrite_file("/over", up, i, O_WRONLY | O_CREAT | O_TRUNC);
	if (r != i) {
		uprintf("bystander: /over %ld\n", r);
		uexit(1);
	}
	uprintf("forkbomb: over\n");
	uexit(0);
}
