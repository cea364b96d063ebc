// A container's init and its pid namespace, run as init of its own initrd
// with the qzdev and envctl modules loaded from /lib: inside, the init is
// pid 1 and its children count on from 2; orphans come to it and it reaps
// them; its own processes' default-action and kill signals to it are
// dropped while a handled one arrives, and the host may kill it; its exit
// kills every other process of the container, its parent on the host sees
// that exit, and the environment stops with its pids, namespace and
// processes counted back. A task in the environment but outside the
// namespace outlives the namespace's end and is reported lost.
#include "runtime/ulib.h"
#include "../modules/envctl.h"

namespace {

constexpr int SIGKILL_ = 9, SIGUSR1_ = 10, SIGTERM_ = 15;
constexpr int WNOHANG_ = 1;

// What the processes of a container and the host tell each other.
struct board {
	volatile long init_pid, init_ppid, child_pid, orphan_pid, orphan_ppid, reaped_pid, reaped_status;
	volatile long kill_term, kill_kill, kill_usr1, usr1_caught;
	volatile long ready, go, outsider_in;
	volatile long workers;
};
board *b;

long qz_ioctl(unsigned long cmd, long arg)
{
	long fd = sc(__NR_open, (long)"/dev/qzctl", 2);
	if (fd < 0)
		return fd;
	long r = sc(__NR_ioctl, fd, (long)cmd, arg);
	sc(__NR_close, fd);
	return r;
}

char module_image[262144];

bool load(const char *path)
{
	long n = uslurp(path, module_image, sizeof(module_image));
	if (n <= 0 || n == (long)sizeof(module_image))
		return false;
	return sc(__NR_init_module, (long)module_image, n, (long)"") == 0;
}

char text[65536];

// Objects in use of the named cache in /proc/slabinfo (a slab being
// allocated from counts as full), -1 when not listed.
long slab_objects(const char *cache)
{
	static char slabinfo[262144];
	long fd = sc(__NR_open, (long)"/proc/slabinfo", 0);
	if (fd < 0)
		return -1;
	long len = 0, n;
	// A read gives one buffer of the file's lines at a time.
	while ((n = sc(__NR_read, fd, (long)slabinfo + len, (long)sizeof(slabinfo) - 1 - len)) > 0)
		len += n;
	sc(__NR_close, fd);
	if (n < 0 || len == (long)sizeof(slabinfo) - 1)
		return -1;
	slabinfo[len] = 0;
	unsigned long k = ustrlen(cache);
	for (char *line = slabinfo; *line;) {
		if (!umemcmp(line, cache, k) && line[k] == ' ')
			return unumber_after(line, cache);
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return -1;
}

// The held column of numproc in beancounter id's resources; 0 when the
// beancounter is gone.
long numproc_held(long id)
{
	char path[64] = "/proc/bc/";
	int k = 9;
	char digits[12];
	int d = 0;
	do
		digits[d++] = (char)('0' + id % 10);
	while (id /= 10);
	while (d)
		path[k++] = digits[--d];
	umemcpy(path + k, "/resources", 11);
	if (uslurp(path, text, sizeof(text)) <= 0)
		return 0;
	return unumber_after(text, "numproc");
}

// Occurrences of needle in the kernel log since the last clear.
int log_count(const char *needle)
{
	long n = sc(__NR_syslog, 3 /* read all */, (long)text, sizeof(text) - 1);
	if (n < 0)
		return -1;
	text[n] = 0;
	int count = 0;
	unsigned long len = ustrlen(needle);
	for (char *p = text; *p; p++)
		count += !umemcmp(p, needle, len);
	return count;
}

// Whether environment veid is gone: entering it finds none. A stop runs in
// the clean-up thread after the last task, so give it a moment.
bool env_gone(u32 veid)
{
	for (int k = 0; k < 200; k++) {
		long pid = ufork();
		if (pid == 0)
			uexit(qz_ioctl(ENVCTL_ENTER, veid) == -ESRCH ? 0 : 1);
		int status = 0;
		uwait(pid, &status);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			return true;
		usleep_ms(10);
	}
	return false;
}

void wait_for(volatile long *word, long value)
{
	for (int k = 0; k < 1000 && *word != value; k++)
		usleep_ms(5);
}

// In a forked child of the host: makes environment veid with a pid
// namespace of its own, whose init it becomes, and runs body there.
[[noreturn]] void become_init(u32 veid, int (*body)())
{
	if (sc(__NR_setluid, veid))
		uexit(101);
	struct envctl_create req = {veid, 0, 0, ENVCTL_NEWPID, 0};
	if (qz_ioctl(ENVCTL_CREATE, (long)&req))
		uexit(102);
	uexit(body());
}

long start_init(u32 veid, int (*body)())
{
	long pid = ufork();
	if (pid == 0)
		become_init(veid, body);
	return pid;
}

[[noreturn]] void sleep_forever()
{
	for (;;)
		sc(__NR_pause);
}

// ---- numbers and orphans ----

int numbers_and_orphans()
{
	b->init_pid = sc(__NR_getpid);
	b->init_ppid = sc(__NR_getppid);
	long child = ufork();
	if (child == 0) {
		b->child_pid = sc(__NR_getpid);
		if (ufork() == 0) {
			// Orphaned once its parent has gone and been reaped.
			b->orphan_pid = sc(__NR_getpid);
			wait_for(&b->reaped_pid, b->child_pid);
			for (int k = 0; k < 200 && sc(__NR_getppid) != 1; k++)
				usleep_ms(5);
			b->orphan_ppid = sc(__NR_getppid);
			uexit(7);
		}
		uexit(0);
	}
	int status = 0;
	b->reaped_pid = uwait(child, &status);
	// Anyone's child will do: the orphan is ours now.
	b->reaped_status = -1;
	long got = uwait(-1, &status);
	if (got == b->orphan_pid)
		b->reaped_status = status;
	return sc(__NR_wait4, -1, 0, WNOHANG_, 0) == -ECHILD ? 0 : 1;
}

void test_numbers_and_orphans()
{
	group("numbers inside a pid namespace; orphans go to its init");
	long init = start_init(700, numbers_and_orphans);
	int status = 0;
	CHECK_EQ(uwait(init, &status), init);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(b->init_pid, 1);
	CHECK_EQ(b->init_ppid, 0); // its parent is outside
	CHECK_EQ(b->child_pid, 2);
	CHECK_EQ(b->orphan_pid, 3);
	CHECK_EQ(b->reaped_pid, 2);
	CHECK_EQ(b->orphan_ppid, 1);
	CHECK(WIFEXITED(b->reaped_status) && WEXITSTATUS(b->reaped_status) == 7);
	CHECK_EQ(sc(__NR_wait4, -1, 0, WNOHANG_, 0), -ECHILD); // nothing came out to the host
	CHECK(env_gone(700));
	CHECK_EQ(numproc_held(700), 0);
}

// ---- signals to the init ----

void count_usr1(int) { b->usr1_caught = b->usr1_caught + 1; }

int signalled_init()
{
	struct uaction counting = {(unsigned long)count_usr1, 0, 0, {0, 0}};
	sc(__NR_rt_sigaction, SIGUSR1_, (long)&counting, 0, 8);
	long child = ufork();
	if (child == 0) {
		b->kill_term = sc(__NR_kill, 1, SIGTERM_);
		b->kill_kill = sc(__NR_kill, 1, SIGKILL_);
		b->kill_usr1 = sc(__NR_kill, 1, SIGUSR1_);
		uexit(0);
	}
	int status = 0;
	while (uwait(child, &status) != child)
		;
	for (int k = 0; k < 200 && !b->usr1_caught; k++)
		usleep_ms(5);
	b->ready = 1;
	sleep_forever();
}

void test_signals()
{
	group("its own processes cannot kill the init, the host can");
	long init = start_init(701, signalled_init);
	wait_for(&b->ready, 1);
	CHECK_EQ(b->ready, 1);
	CHECK_EQ(b->kill_term, 0);
	CHECK_EQ(b->kill_kill, 0);
	CHECK_EQ(b->kill_usr1, 0);
	CHECK_EQ(b->usr1_caught, 1);
	CHECK_EQ(sc(__NR_wait4, init, 0, WNOHANG_, 0), 0); // it lives
	CHECK_EQ(sc(__NR_kill, init, SIGTERM_), 0);
	int status = 0;
	CHECK_EQ(uwait(init, &status), init);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM_);
	CHECK(env_gone(701));
}

// ---- the init's exit ----

int worker(void *)
{
	__atomic_add_fetch(&b->workers, 1, __ATOMIC_SEQ_CST);
	sleep_forever();
}

int exiting_init()
{
	// Sleepers, one that ignores and blocks what it can, one with a
	// child of its own, one with a second thread.
	for (int k = 0; k < 2; k++)
		spawn_child(worker, nullptr);
	if (ufork() == 0) {
		struct uaction ign = {1 /* SIG_IGN */, 0, 0, {0, 0}};
		sc(__NR_rt_sigaction, SIGTERM_, (long)&ign, 0, 8);
		u64 all = ~0ULL;
		sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&all, 0, 8);
		worker(nullptr);
	}
	if (ufork() == 0) {
		spawn_child(worker, nullptr);
		worker(nullptr);
	}
	if (ufork() == 0) {
		static uthread t;
		uthread_start(&t, worker, nullptr);
		worker(nullptr);
	}
	wait_for(&b->workers, 7);
	b->ready = 1;
	wait_for(&b->go, 1);
	return 5;
}

void test_init_exit()
{
	group("the init's exit ends its container");
	long procs = numproc_held(0);
	sc(__NR_syslog, 5 /* clear */, 0, 0);
	long init = start_init(702, exiting_init);
	wait_for(&b->ready, 1);
	CHECK_EQ(b->workers, 7);
	CHECK(numproc_held(702) >= 7); // the init and six processes
	b->go = 1;
	int status = 0;
	CHECK_EQ(uwait(init, &status), init);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 5);
	CHECK(env_gone(702));
	CHECK_EQ(numproc_held(702), 0);
	CHECK_EQ(numproc_held(0), procs);
	CHECK_EQ(log_count("Lost task"), 0); // every one went with the namespace
	CHECK_EQ(log_count("CT: 702: stopped"), 1);
}

// ---- a task outside the namespace ----

int init_with_outsider()
{
	b->ready = 1;
	wait_for(&b->go, 1);
	return 0;
}

int outsider(void *)
{
	static const char name[16] = "outsider";
	sc(__NR_prctl, 15 /* PR_SET_NAME */, (long)name);
	if (qz_ioctl(ENVCTL_ENTER, 703))
		return 1;
	b->outsider_in = 1;
	sleep_forever();
}

void test_outsider()
{
	group("a task outside the namespace is lost with the init");
	sc(__NR_syslog, 5 /* clear */, 0, 0);
	long init = start_init(703, init_with_outsider);
	wait_for(&b->ready, 1);
	long out = spawn_child(outsider, nullptr);
	wait_for(&b->outsider_in, 1);
	CHECK_EQ(b->outsider_in, 1);
	b->go = 1;
	int status = 0;
	CHECK_EQ(uwait(out, &status), out);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL_);
	CHECK_EQ(uwait(init, &status), init);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(env_gone(703));
	char line[64] = "Lost task: ";
	long n = out, k = 11;
	char digits[12];
	int d = 0;
	do
		digits[d++] = (char)('0' + n % 10);
	while (n /= 10);
	while (d)
		line[k++] = digits[--d];
	umemcpy(line + k, "/outsider/", 11);
	CHECK(log_count(line) >= 1);
	CHECK_EQ(log_count("Lost task"), log_count(line));
	CHECK(log_count("Signals:Threads:\t1\n") >= 1);
}

// ---- what containers leave behind ----

int short_lived_init()
{
	long child = ufork();
	if (child == 0)
		uexit(3);
	int status = 0;
	return uwait(child, &status) == child && WEXITSTATUS(status) == 3 && sc(__NR_getpid) == 1 ? 0 : 1;
}

// A slab being allocated from counts as full in slabinfo: a namespace or
// pid left behind by each container shows once more are left than one
// slab holds, 64 of either.
void test_nothing_left()
{
	group("containers leave no namespace, pid or process behind");
	constexpr int rounds = 80;
	long pns = 0, pids = 0, procs = numproc_held(0);
	int bad = 0;
	for (int k = 0; k < rounds; k++) {
		long init = start_init(704, short_lived_init);
		int status = 0;
		bad += uwait(init, &status) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
		if (k == 0) {
			CHECK(env_gone(704));
			pns = slab_objects("pid_namespace");
			pids = slab_objects("pid_2");
			CHECK(pns > 0);
			CHECK(pids > 0);
		}
	}
	CHECK_EQ(bad, 0);
	CHECK(env_gone(704));
	CHECK_EQ(slab_objects("pid_namespace"), pns);
	CHECK_EQ(slab_objects("pid_2"), pids);
	CHECK_EQ(numproc_held(704), 0);
	CHECK_EQ(numproc_held(0), procs);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	CHECK(load("/lib/qzdev.ko"));
	CHECK(load("/lib/envctl.ko"));
	// On more than one processor a load runs a stop-machine thread whose
	// end comes to init, which this is: reaped before any check of who
	// comes out to the host.
	for (int k = 0; k < 10; k++) {
		while (sc(__NR_wait4, -1, 0, WNOHANG_, 0) > 0)
			;
		usleep_ms(10);
	}
	b = (board *)sc6(__NR_mmap2, 0, 4096, 3, 0x21 /* MAP_SHARED|MAP_ANONYMOUS */, -1, 0);
	CHECK(is_addr((long)b));

	test_numbers_and_orphans();
	umemset((void *)b, 0, sizeof(*b));
	test_signals();
	umemset((void *)b, 0, sizeof(*b));
	test_init_exit();
	umemset((void *)b, 0, sizeof(*b));
	test_outsider();
	test_nothing_left();
	return 0;
}
