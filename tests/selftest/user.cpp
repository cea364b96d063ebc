// The user-mode test programs (tests/user): each is written to /bin in
// rootfs while it runs and started by exec from a kernel thread, as the
// first program is; each prints its checks on the console and exits 0 when
// all of them passed.
#include "user_loader.h"
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/beancounter.h>
#include <kavix/pid.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/binfmts.h>
#include <kavix/resource.h>
#include <kavix/signal.h>
#include <kavix/jiffies.h>
#include <kavix/start_kernel.h>
#include <kavix/sprintf.h>
#include <kavix/quicklist.h>
#include <kavix/fdtable.h>
#include <kavix/kthread.h>
#include <kavix/slab.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include "vmstat_fold.h"

// Which programs run: "user_programs=a,b" (all by default). A list too
// long to keep fails the run rather than dropping the names past the cut.
static char user_programs[512] = "all";
static bool user_programs_cut;

static int __init user_programs_setup(char *s)
{
	user_programs_cut = strlcpy(user_programs, s, sizeof(user_programs)) >= sizeof(user_programs);
	return 1;
}
__setup("user_programs=", user_programs_setup);

namespace {

int run_program(void *arg)
{
	const struct user_image *img = (const struct user_image *)arg;
	if (!ul_console_fds())
		printk(KERN_ERR "user: %s: no console descriptors\n", img->name);
	// The core-dump test needs a core size limit.
	if (!strcmp(img->name, "core"))
		current->signal->rlim[RLIMIT_CORE].rlim_cur = RLIM_INFINITY;
	char path[64];
	snprintf(path, sizeof(path), "/bin/%s", img->name);
	const char *argv[] = {img->name, nullptr};
	const char *envp[] = {"HOME=/", "AT_VSYSCALL=1", nullptr};
	int err = kernel_execve(path, argv, envp);
	printk(KERN_ERR "user: %s could not start: %d\n", img->name, err);
	return 1;
}

int run_one(struct selftest_ctx *__kt, const struct user_image *img)
{
	long pid = ut_spawn(run_program, (void *)img, SIGCHLD);
	KT_EXPECT(pid > 0);
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	if (status != 0)
		printk("user: %s ended with status %x\n", img->name, status);
	else
		printk("user: %s exited 0\n", img->name);
	return status;
}

// The neighbour cache keeps an entry nothing holds until its collector,
// on a timer of its own, finds it stale: the loopback's, left by the last
// suite that used the loopback, can go in the middle of a measured run
// (one entry less in kmemsize). The counts drop those entries first, as
// the collector would; entries routes or sockets hold stay.
void drop_unheld_neighbours(void)
{
	struct neigh_table *tbl = init_net.ipv4 ? init_net.ipv4->arp : nullptr;
	if (!tbl)
		return;
	WriteBhGuard guard(&tbl->lock);
	__neigh_for_each_release(tbl, [](struct neighbour *n) {
		return (int)(atomic_read(&n->refcnt) == 1 && !(n->state & NUD_PERMANENT));
	});
}

long free_pages_now(void)
{
	drop_unheld_neighbours();
	ut_wait_threads_settle();
	drain_local_pages();
	kt_fold_vm_stats();
	// Pages the object caches and the page directories' quick lists keep
	// for reuse are not lost.
	return global_page_state(NR_FREE_PAGES) + global_page_state(NR_SLAB_RECLAIMABLE) +
	       global_page_state(NR_SLAB_UNRECLAIMABLE) + (long)quicklist_total_size();
}

// What a task keeps charged ahead of kmemsize: its reserve and the memory
// of the files of its batch, charged before they are opened.
unsigned long kmem_ahead(const struct task_struct *p)
{
	return p->task_bc.kmem_precharged + (unsigned long)p->task_bc.file_precharged * kmem_cache_objuse(filp_cachep);
}

// kmemsize less what tasks keep charged ahead: what objects really hold.
// The idle tasks (not on the task list) keep reserves too, from what is
// freed while they run.
unsigned long kmem_in_use(struct user_beancounter *ub)
{
	unsigned long held = ub->parms[UB_KMEMSIZE].held;
	read_lock(&tasklist_lock);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct task_struct *idle = idle_task(cpu);
		if (idle && idle->task_bc.own_bc == ub)
			held -= kmem_ahead(idle);
	}
	struct task_struct *p;
	list_for_each_entry(p, &init_task.tasks, tasks)
		if (p->task_bc.own_bc == ub)
			held -= kmem_ahead(p);
	read_unlock(&tasklist_lock);
	return held;
}

// Once told to, opens more files than a fresh batch holds, so that the
// batch is refilled, and closes them; then waits to be stopped.
int open_many_when_told(void *arg)
{
	auto *go = (atomic_t *)arg;
	while (!atomic_read(go) && !kthread_should_stop())
		schedule_timeout_interruptible(1);
	int err = 0;
	if (atomic_read(go)) {
		static struct file *files[64];
		int n = 0;
		for (; n < 64 && !err; n++) {
			files[n] = filp_open("/", O_RDONLY, 0);
			err = IS_ERR(files[n]) ? (int)PTR_ERR(files[n]) : 0;
		}
		while (n--)
			if (!IS_ERR(files[n]))
				err = filp_close(files[n], nullptr) ?: err;
		atomic_set(go, 2);
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return err;
}

// A thread's opens charge files a batch at a time, and its closes keep
// them charged for the next opens: that is no object held, and a leak
// check whose count spans another thread's refill must not see it as one.
void check_batch_not_in_use(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = top_beancounter(current->task_bc.exec_bc);
	atomic_t go = ATOMIC_INIT(0);
	struct task_struct *t = kthread_run(open_many_when_told, &go, "kt-batch");
	KT_EXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	KT_EXPECT(t->task_bc.own_bc == ub);
	ut_wait_threads_settle();
	unsigned long before = kmem_in_use(ub);
	atomic_set(&go, 1);
	for (unsigned long deadline = jiffies + 30 * HZ; atomic_read(&go) != 2 && time_before(jiffies, deadline);)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT(atomic_read(&go) == 2 && t->task_bc.file_precharged >= 64);
	ut_wait_threads_settle();
	unsigned long after = kmem_in_use(ub);
	if (after != before)
		printk("user: batch: kmemsize %lu then %lu\n", before, after);
	KT_EXPECT_EQ(after, before);
	KT_EXPECT_EQ(kthread_stop(t), 0);
}

// A module request returns once modprobe is reaped, while the kernel
// thread that waited for it is still on its way out (its record, its
// stack page and its process count). Nothing bounds the guest time that
// exit takes (under load it has taken more than two seconds), so the
// count waits for the exit itself: until there are no more threads than
// before the program ran. A thread that never goes keeps the count up
// past the bound, which is a hang guard only, and fails the check.
bool threads_back_to(int threads)
{
	for (unsigned long deadline = jiffies + 60 * HZ; nr_threads > threads;) {
		if (time_after(jiffies, deadline)) {
			printk("user: %d threads, %d before the run\n", nr_threads, threads);
			return false;
		}
		schedule_timeout_uninterruptible(2);
	}
	return true;
}

// Programs that must leave nothing behind (churn's thousands of processes,
// the nonlinear mappings, the local and netlink sockets): once two runs
// have warmed the caches (and let go of what they free late), another one
// ends with the same free pages and charges. Each count is taken once the
// run's threads have all gone.
void check_no_leak(struct selftest_ctx *__kt, const struct user_image *img)
{
	const int threads = nr_threads;
	KT_EXPECT_EQ(run_one(__kt, img), 0);
	KT_EXPECT_EQ(run_one(__kt, img), 0);
	KT_EXPECT(threads_back_to(threads));
	struct user_beancounter *ub = top_beancounter(current->task_bc.exec_bc);
	long free_before = free_pages_now();
	unsigned long privvm = ub->parms[UB_PRIVVMPAGES].held, locked = ub->parms[UB_LOCKEDPAGES].held;
	unsigned long kmem = kmem_in_use(ub), numproc = ub->parms[UB_NUMPROC].held;
	u64 held = ub->held_pages;
	KT_EXPECT_EQ(run_one(__kt, img), 0);
	KT_EXPECT(threads_back_to(threads));
	long free_after = free_pages_now();
	unsigned long kmem_after = kmem_in_use(ub);
	if (free_after != free_before || kmem_after != kmem)
		printk("user: %s: free pages %ld then %ld, kmemsize %lu then %lu\n", img->name, free_before, free_after,
		       kmem, kmem_after);
	KT_EXPECT_EQ(free_after, free_before);
	KT_EXPECT_EQ(ub->parms[UB_PRIVVMPAGES].held, privvm);
	KT_EXPECT_EQ(ub->parms[UB_LOCKEDPAGES].held, locked);
	KT_EXPECT_EQ(kmem_after, kmem);
	KT_EXPECT_EQ(ub->parms[UB_NUMPROC].held, numproc);
	KT_EXPECT(ub->held_pages == held);
}

// The out-of-memory run gives back everything its victim held: once a
// first run has warmed the caches, the free pages after another are those
// before it.
void check_oom(struct selftest_ctx *__kt, const struct user_image *img)
{
	KT_EXPECT_EQ(run_one(__kt, img), 0);
	long free_before = free_pages_now();
	KT_EXPECT_EQ(run_one(__kt, img), 0);
	long free_after = free_pages_now();
	if (free_after != free_before)
		printk("user: oom: free pages %ld then %ld\n", free_before, free_after);
	KT_EXPECT_EQ(free_after, free_before);
}

// Benchmarks, the out-of-memory run that needs a small machine of its own,
// the helpers other self-tests and boot tests execute (the crash-dump
// header tool, the accounting test's threads) and the test environments'
// tools (which are no tests), run only when named.
bool named_only(const char *name)
{
	return !strncmp(name, "bench_", 6) || !strncmp(name, "helper_", 7) || !strcmp(name, "oom") ||
	       !strncmp(name, "env", 3) || !strcmp(name, "mkelfcore") || !strcmp(name, "mthreads");
}

// Calls fn(word, length) for each comma-separated word of the list.
template <typename Fn> void for_each_word(const char *list, Fn fn)
{
	for (const char *p = list; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		fn(p, n);
		if (!end)
			break;
		p = end + 1;
	}
}

bool word_is(const char *word, size_t n, const char *name) { return n == strlen(name) && !strncmp(word, name, n); }

// A program named only by its exact word, or one the usual list holds.
bool chosen(const char *name)
{
	if (!named_only(name))
		return selftest_list_has(user_programs, name);
	bool named = false;
	for_each_word(user_programs, [&](const char *word, size_t n) { named |= word_is(word, n, name); });
	return named;
}

// Writes the image of a program to /bin/NAME, executable, for its run: the
// programs run only when named (benchmarks, helpers other self-tests
// execute) stay for the whole suite, every other one is in /bin only while
// it runs, so that a small machine does not carry the others' pages.
bool install_programs(void)
{
	for (const struct user_image *img = user_images; img->name; img++)
		if (named_only(img->name) && chosen(img->name) && !ul_install(img))
			return false;
	return true;
}

void remove_program(const struct user_image *img)
{
	char path[64];
	snprintf(path, sizeof(path), "/bin/%s", img->name);
	(void)sys_unlink(path);
}

// Every word of the list names a program (or is "all"): a mistyped name
// would otherwise run nothing and pass.
bool list_names_programs(void)
{
	bool ok = true;
	for_each_word(user_programs, [&](const char *word, size_t n) {
		if (word_is(word, n, "all"))
			return;
		for (const struct user_image *img = user_images; img->name; img++)
			if (word_is(word, n, img->name))
				return;
		printk(KERN_ERR "user: no program named %.*s\n", (int)n, word);
		ok = false;
	});
	return ok;
}


void run_all(struct selftest_ctx *__kt)
{
	if (user_programs_cut)
		printk(KERN_ERR "user: user_programs= is longer than %zu characters\n", sizeof(user_programs) - 1);
	KT_EXPECT(!user_programs_cut);
	KT_EXPECT(list_names_programs());
	KT_EXPECT(install_programs());
	check_batch_not_in_use(__kt);
	// The programs find the vDSO's entry in their auxiliary vector.
	int at_vsyscall = sysctl_at_vsyscall;
	sysctl_at_vsyscall = 1;
	for (const struct user_image *img = user_images; img->name; img++) {
		if (!chosen(img->name))
			continue;
		bool own_run = !named_only(img->name);
		if (own_run)
			KT_EXPECT(ul_install(img));
		if (!strcmp(img->name, "churn") || !strcmp(img->name, "nonlinear") || !strcmp(img->name, "sockets") ||
		    !strcmp(img->name, "netlink"))
			check_no_leak(__kt, img);
		else if (!strcmp(img->name, "oom"))
			check_oom(__kt, img);
		else
			KT_EXPECT_EQ(run_one(__kt, img), 0);
		if (own_run)
			remove_program(img);
	}
	sysctl_at_vsyscall = at_vsyscall;
}

} // namespace

KSELFTEST_THREADS(user)
{
	ut_run_in_thread(KT_CTX, run_all);
}
