// See keys_fakes.h.
#include <gtest/gtest.h>
#include "fake_slab.h"
#include "keys_fakes.h"
#include <cstdarg>

#include "hosted.h"
#include "fake_cpu.h"
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/ve.h>
#include <kavix/cred.h>
#include <kavix/kmod.h>
#include <kavix/key.h>
#include <kavix/workqueue.h>
#include <kavix/user_namespace.h>
#include <kavix/time.h>
#include <kavix/mutex.h>
#include <kavix/rwsem.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

namespace kf {

// Holds one fake task and the records it points to in a single allocation. The task_struct must
// stay the first member: current_task() casts the running task_struct pointer straight back to a
// Task. Signal, handler and group records are members, so they end with the task.
struct Task {
	task_struct t;
	signal_struct sig;
	sighand_struct sighand;
	group_info groups;
};

ve_struct env_a, env_b;
std::vector<unsigned> random_script;
long now_seconds = 1000000;
unsigned caps;
char *bad_user;
std::vector<Helper> helpers;
std::function<int(const Helper &)> helper_program;

namespace {
std::vector<Task *> &all()
{
	// A function-local static is built on the first call, so no other file's static initializers
	// can reach the list too early.
	static std::vector<Task *> v;
	return v;
}
std::vector<work_struct *> &works()
{
	static std::vector<work_struct *> v;
	return v;
}
unsigned counter = 100;
} // namespace

Task *make_task(ve_struct *env, unsigned uid, unsigned gid, int pid)
{
	// The empty braces zero the whole record, so the keyring pointers and the request authority
	// start out null.
	auto *k = new Task{};
	task_struct &t = k->t;
	t.uid = t.euid = t.suid = t.fsuid = uid;
	t.gid = t.egid = t.sgid = t.fsgid = gid;
	t.pid = t.tgid = pid;
	t.signal = &k->sig;
	t.sighand = &k->sighand;
	t.sighand->siglock = __SPIN_LOCK_UNLOCKED(k->sighand.siglock);
	t.alloc_lock = __SPIN_LOCK_UNLOCKED(k->t.alloc_lock);
	k->groups.ngroups = 0;
	t.group_info = &k->groups;
	t.ve_task_info.owner_env = t.ve_task_info.exec_env = env;
	atomic_set(&t.usage, 1);
	// All tasks share one thread record; run_as() only changes which task it points to. A new task
	// is therefore not current until the test says so.
	t.stack = &fakecpu::thread;
	all().push_back(k);
	return k;
}

task_struct *ts(Task *t) { return &t->t; }
void run_as(Task *t) { fakecpu::thread.task = &t->t; }
Task *current_task() { return reinterpret_cast<Task *>(fakecpu::thread.task); }

void destroy_all_tasks()
{
	for (Task *k : all()) {
		// Keys go before the memory: both calls drop references through pointers kept inside the
		// Task. The drain at the end then runs the collection these last puts queued.
		exit_keys(&k->t);
		exit_thread_group_keys(&k->sig);
		delete k;
	}
	all().clear();
	drain();
}

void drain()
{
	for (;;) {
		int ran = fakeslab::run_rcu();
		std::vector<work_struct *> w;
		// Swapping empties the queue before anything runs, so a work function may queue itself or
		// others again without changing the vector being walked.
		w.swap(works());
		for (work_struct *x : w)
			x->func(x);
		// One idle pass is required, since work may queue RCU callbacks and callbacks may queue
		// work. Work that ran in this pass forces another round, which picks up the callbacks it
		// left.
		if (!ran && w.empty())
			return;
	}
}

} // namespace kf

using namespace kf;

extern "C" {
struct ve_struct ve0;
void do_env_free(struct ve_struct *) {}

void get_random_bytes(void *buf, int n)
{
	unsigned v;
	if (!random_script.empty()) {
		v = random_script.front();
		random_script.erase(random_script.begin());
	} else {
		// The shift leaves room for a reader that drops the low bit: the first draw is (100 +
		// 65537) << 1 = 131274, which halves to 65637. The wide step keeps unscripted serials
		// apart.
		v = (counter += 0x10001) << 1;
	}
	memcpy(buf, &v, n < 4 ? n : 4);
}

struct timespec current_kernel_time(void) { return {now_seconds, 0}; }

// Returns 0 for an item still queued, so it runs once per drain pass however often it is
// scheduled.
int schedule_work(struct work_struct *work)
{
	for (work_struct *w : works())
		if (w == work)
			return 0;
	works().push_back(work);
	return 1;
}

void synchronize_rcu(void) {}

int capable(int cap) { return (caps >> cap) & 1; }
int in_group_p(gid_t grp) { return current->fsgid == grp || groups_search(current->group_info, grp); }
int groups_search(struct group_info *gi, gid_t grp)
{
	for (int i = 0; i < gi->ngroups; i++)
		if (gi->small_block[i] == grp)
			return 1;
	return 0;
}

// Locks: one processor, nothing contends.
void _spin_lock(spinlock_t *l) { l->slock = 0; }
void _spin_unlock(spinlock_t *l) { l->slock = 1; }
unsigned long _spin_lock_irqsave(spinlock_t *l)
{
	l->slock = 0;
	return 0;
}
void _spin_unlock_irqrestore(spinlock_t *l, unsigned long) { l->slock = 1; }
void _spin_lock_irq(spinlock_t *l) { l->slock = 0; }
void _spin_unlock_irq(spinlock_t *l) { l->slock = 1; }
void _read_lock(rwlock_t *) {}
void _read_unlock(rwlock_t *) {}
void _write_lock(rwlock_t *) {}
void _write_unlock(rwlock_t *) {}
// The lock is taken only when the count reaches zero, and a result of 1 means the caller now holds
// it and must release it.
int _atomic_dec_and_lock(atomic_t *a, spinlock_t *l)
{
	if (atomic_dec_and_test(a)) {
		_spin_lock(l);
		return 1;
	}
	return 0;
}
void __mutex_init(struct mutex *lock, const char *) { atomic_set(&lock->count, 1); }
void mutex_lock(struct mutex *lock)
{
	EXPECT_EQ(atomic_read(&lock->count), 1) << "mutex taken twice: a deadlock in the kernel";
	atomic_set(&lock->count, 0);
}
void mutex_unlock(struct mutex *lock) { atomic_set(&lock->count, 1); }
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem)
{
	ADD_FAILURE() << "key semaphore contended: a deadlock in the kernel";
	return sem;
}
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem)
{
	ADD_FAILURE() << "key semaphore contended: a deadlock in the kernel";
	return sem;
}
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem) { return sem; }
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem) { return sem; }
void __init_rwsem(struct rw_semaphore *sem, const char *)
{
	atomic_set(&sem->count, 0);
	spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

void schedule(void) {}
int cond_resched(void) { return 0; }
void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
// Nothing is freed here: tasks belong to the list of make_task() and end in destroy_all_tasks().
void __put_task_struct(struct task_struct *) {}

// A construction never sleeps here: it is over when the launcher returns.
int out_of_line_wait_on_bit(void *word, int bit, int (*)(void *), unsigned)
{
	EXPECT_FALSE(test_bit(bit, (unsigned long *)word)) << "would sleep on a construction forever";
	return 0;
}
void wake_up_bit(void *, int) {}

struct user_struct *find_user(uid_t) { return nullptr; }
void free_uid(struct user_struct *) {}

// ---- user memory ----
static bool bad(const void *p, unsigned long n)
{
	auto *a = static_cast<const char *>(p);
	// Tests for overlap, not just the start: four bytes beginning two below bad_user end two past
	// it and fault. With bad_user null no range faults.
	return bad_user && a < bad_user + 4096 && a + n > bad_user;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (bad(from, n))
		return n;
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (bad(to, n))
		return n;
	memcpy(to, from, n);
	return 0;
}
long strncpy_from_user(char *dst, const char *src, long count)
{
	if (bad(src, 1))
		return -EFAULT;
	long i = 0;
	for (; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return i;
}
char *strndup_user(const char *s, long n)
{
	if (bad(s, 1))
		return (char *)ERR_PTR(-EFAULT);
	// The limit n includes the terminating zero. With n = 4096, 4095 characters give len 4096 and
	// fit; 4096 characters give 4097 and are refused.
	long len = strnlen(s, n + 1) + 1;
	if (len > n)
		return (char *)ERR_PTR(-EINVAL);
	char *p = (char *)kmalloc(len, 0);
	memcpy(p, s, len);
	return p;
}

// ---- the user-mode launcher ----
struct subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp)
{
	auto *info = (struct subprocess_info *)kzalloc(sizeof(struct subprocess_info), 0);
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	return info;
}
void call_usermodehelper_setkeys(struct subprocess_info *info, struct key *ring) { info->ring = ring; }
int call_usermodehelper_exec(struct subprocess_info *info, int)
{
	Helper h;
	for (char **a = info->argv; *a; a++)
		h.argv.push_back(*a);
	for (char **e = info->envp; *e; e++)
		h.envp.push_back(*e);
	// Recorded before the program runs, so a program sees itself counted and the first helper gets
	// pid 9001. The program is passed the local copy, which stays valid if a nested launch makes
	// the vector grow.
	helpers.push_back(h);
	int status = 0;
	if (helper_program) {
		// The program is a host process of root with the "_req" keyring
		// as its session keyring.
		Task *caller = current_task();
		Task *helper = make_task(&ve0, 0, 0, 9000 + (int)helpers.size());
		run_as(helper);
		EXPECT_EQ(install_session_keyring(ts(helper), info->ring), 0);
		status = helper_program(h);
		run_as(caller);
	}
	kfree(info);
	return status;
}
}
