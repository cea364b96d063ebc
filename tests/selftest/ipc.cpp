// IPC across namespaces and environments: a namespace made with
// CLONE_NEWIPC starts with the default limits, its sysctls change only its
// own limits, its objects are invisible from the host and go with it, and a
// /proc/sysvipc listing keeps showing its opener's namespace; the
// checkpoint hooks restore objects at exact identifiers and walk them; an
// undo entry is applied to its own namespace's set only;
// locked segments are charged to the beancounter once; and every
// environment has POSIX queue names and a queue count of its own, in a
// root that is root's whoever used it first. A second
// suite runs the IPC stressors of Debian's stress-ng from the initramfs and
// finds every object gone and every count back afterwards.
#include "user_loader.h"
#include "kfile.h"
#include <kavix/ipc_namespace.h>
#include <kavix/msg.h>
#include <kavix/sem.h>
#include <kavix/shm.h>
#include <kavix/mqueue.h>
#include <kavix/nsproxy.h>
#include <kavix/sysctl.h>
#include <kavix/syscalls.h>
#include <kavix/capability.h>
#include <kavix/beancounter.h>
#include <kavix/ve.h>
#include <kavix/fs.h>
#include <kavix/slab.h>
#include <kavix/selftest.h>
#include <kavix/binfmts.h>
#include <kavix/start_kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/user_namespace.h>
#include <asm/uaccess.h>

#define PROC "/ipcst"

namespace {

// The calling thread in a namespace of its own until leave_ns.
struct ns_visit {
	struct nsproxy *saved;
};

bool enter_new_ns(struct ns_visit *v)
{
	v->saved = current->nsproxy;
	get_nsproxy(v->saved);
	struct nsproxy *n = create_new_namespaces(CLONE_NEWIPC, current, current->fs);
	if (IS_ERR(n)) {
		put_nsproxy(v->saved);
		return false;
	}
	switch_task_namespaces(current, n);
	return true;
}

// The visited namespace goes with its proxy.
void leave_ns(struct ns_visit *v) { switch_task_namespaces(current, v->saved); }

// A container stand-in: the host's record with its own id and sysctl list.
void fake_env(struct ve_struct *ve, envid_t id)
{
	*ve = ve0;
	ve->veid = id;
	INIT_LIST_HEAD(&ve->sysctl_lh);
}

long msgget(key_t key, int flg) { return sys_msgget(key, flg); }

bool listing_has_key(long fd, key_t key)
{
	static char buf[2048];
	char want[16];
	snprintf(want, sizeof(want), "%10d ", key);
	sys_lseek((unsigned)fd, 0, 0);
	long n = sys_read((unsigned)fd, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	return strstr(buf, want) != nullptr;
}

void test_namespaces(struct selftest_ctx *__kt)
{
	char buf[64];
	// The host's limit changes; a new namespace starts from the default.
	KT_EXPECT_EQ(kt_write_file(PROC "/sys/kernel/msgmni", "20"), 2);
	KT_EXPECT_EQ(init_ipc_ns.msgmni, 20);
	const key_t host_key = 0x1bc001, ns_key = 0x1bc002;
	long host_q = msgget(host_key, IPC_CREAT | 0600);
	KT_EXPECT(host_q >= 0);
	long host_listing = sys_open(PROC "/sysvipc/msg", O_RDONLY, 0);
	KT_EXPECT(host_listing >= 0);

	struct ns_visit v;
	KT_EXPECT(enter_new_ns(&v));
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	KT_EXPECT(ns != &init_ipc_ns);
	KT_EXPECT_EQ(ns->msgmni, MSGMNI);
	KT_EXPECT_EQ(ns->shmmax, SHMMAX);
	KT_EXPECT_EQ(ns->sc_semmsl, SEMMSL);
	// A container's root writes its own namespace's limits only.
	static struct ve_struct fake_ve;
	fake_env(&fake_ve, 2101);
	struct ve_struct *saved_env = get_exec_env();
	set_exec_env(&fake_ve);
	KT_EXPECT_EQ(kt_write_file(PROC "/sys/kernel/msgmni", "32"), 2);
	KT_EXPECT_EQ(kt_read_file(PROC "/sys/kernel/msgmni", buf, sizeof(buf)), 3);
	KT_EXPECT(!strcmp(buf, "32\n"));
	set_exec_env(saved_env);
	KT_EXPECT_EQ(ns->msgmni, 32);
	KT_EXPECT_EQ(init_ipc_ns.msgmni, 20);
	int name[2] = {CTL_KERN, 42};
	int val = 0;
	size_t len = sizeof(val);
	KT_EXPECT_EQ(do_sysctl(name, 2, &val, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(val, 32);
	// The host's objects are not here, and this namespace's are not there.
	KT_EXPECT_EQ(msgget(host_key, 0), -ENOENT);
	long ns_q = msgget(ns_key, IPC_CREAT | 0600);
	KT_EXPECT(ns_q >= 0);
	long ns_listing = sys_open(PROC "/sysvipc/msg", O_RDONLY, 0);
	KT_EXPECT(listing_has_key(ns_listing, ns_key) && !listing_has_key(ns_listing, host_key));
	// A listing opened in the host keeps showing the host.
	KT_EXPECT(listing_has_key(host_listing, host_key) && !listing_has_key(host_listing, ns_key));
	sys_close((unsigned)ns_listing);
	// Objects left in the namespace go with it: a segment's backing file
	// is let go, a queue's messages freed.
	struct file *backing = sysvipc_setup_shm(IPC_PRIVATE, 3, 2 * PAGE_SIZE, 0600);
	KT_EXPECT(!IS_ERR(backing));
	KT_EXPECT(sys_semget(IPC_PRIVATE, 4, 0600) >= 0);
	KT_EXPECT_EQ(do_msgsnd((int)ns_q, 1, "text", 4, IPC_NOWAIT), 0);
	KT_EXPECT_EQ(atomic_read(&ns->msg_count), 1);
	leave_ns(&v);
	if (!IS_ERR(backing)) {
		KT_EXPECT_EQ(atomic_read(&backing->f_count), 1); // only this reference is left
		fput(backing);
	}
	KT_EXPECT_EQ(msgget(host_key, 0), host_q);
	KT_EXPECT_EQ(msgget(ns_key, 0), -ENOENT);
	sys_close((unsigned)host_listing);
	sys_msgctl((int)host_q, IPC_RMID, nullptr);
	KT_EXPECT_EQ(kt_write_file(PROC "/sys/kernel/msgmni", "16"), 2);
}

int collect_ids(int id, struct msg_queue *, void *arg)
{
	int *ids = (int *)arg;
	ids[ids[0] + 1] = id;
	return ++ids[0] == 2 ? 77 : 0;
}

int count_segments(struct shmid_kernel *, void *arg)
{
	(*(int *)arg)++;
	return 0;
}

void test_restore_hooks(struct selftest_ctx *__kt)
{
	struct ns_visit v;
	KT_EXPECT(enter_new_ns(&v));
	const int want = 5 + IPCMNI * 9;
	KT_EXPECT_EQ(sysvipc_setup_msg(IPC_PRIVATE, want, 0600), want);
	KT_EXPECT_EQ(sysvipc_setup_msg(IPC_PRIVATE, want + IPCMNI, 0600), -EEXIST); // slot 5 taken
	KT_EXPECT_EQ(sysvipc_setup_msg(0x1bc010, 2, 0600), 2);
	KT_EXPECT_EQ(sysvipc_setup_msg(0x1bc010, 9, 0600), 2); // an existing key is found, not made
	KT_EXPECT_EQ(sysvipc_setup_sem(IPC_PRIVATE, 4 + IPCMNI, 300, 0600), 4 + IPCMNI); // no semmsl test
	struct file *f = sysvipc_setup_shm(IPC_PRIVATE, 6, PAGE_SIZE, 0600);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	int ids[4] = {0};
	KT_EXPECT_EQ(sysvipc_walk_msg(collect_ids, ids), 77); // stops at the first non-zero
	KT_EXPECT_EQ(ids[1], 2);
	KT_EXPECT_EQ(ids[2], want);
	int segments = 0;
	KT_EXPECT_EQ(sysvipc_walk_shm(count_segments, &segments), 0);
	KT_EXPECT_EQ(segments, 1);
	leave_ns(&v);
}

// A task with an undo entry for a host set moves into a namespace of its
// own, where a set has the same identifier, and exits there: the entry is
// the host set's, and the other set keeps its value.
struct undo_mover {
	int id;
	long semop_result, setup_result;
	struct nsproxy *moved_to; // held for the test after the task is gone
};

int undo_then_move(void *arg)
{
	auto *m = (struct undo_mover *)arg;
	set_fs(KERNEL_DS);
	struct sembuf up = {0, 3, SEM_UNDO};
	m->semop_result = sys_semop(m->id, &up, 1);
	struct ns_visit v;
	if (!enter_new_ns(&v))
		return 1;
	put_nsproxy(v.saved);
	m->moved_to = current->nsproxy;
	get_nsproxy(m->moved_to);
	m->setup_result = sysvipc_setup_sem(IPC_PRIVATE, m->id, 1, 0600);
	union semun seven;
	seven.val = 7;
	(void)sys_semctl(m->id, 0, SETVAL, seven);
	return 0;
}

void test_undo_stays_in_namespace(struct selftest_ctx *__kt)
{
	struct undo_mover m = {};
	m.id = (int)sys_semget(IPC_PRIVATE, 1, 0600);
	KT_EXPECT(m.id >= 0);
	long pid = kernel_thread(undo_then_move, &m, SIGCHLD);
	KT_EXPECT(pid > 0);
	if (m.id < 0 || pid <= 0)
		return;
	KT_EXPECT_EQ(sys_wait4((pid_t)pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(m.semop_result, 0);
	KT_EXPECT_EQ(m.setup_result, m.id);
	union semun none = {};
	KT_EXPECT_EQ(sys_semctl(m.id, 0, GETVAL, none), 0);
	KT_EXPECT_EQ(sys_semctl(m.id, 0, IPC_RMID, none), 0);
	if (!m.moved_to)
		return;
	struct nsproxy *host = current->nsproxy;
	get_nsproxy(host);
	switch_task_namespaces(current, m.moved_to);
	KT_EXPECT_EQ(sys_semctl(m.id, 0, GETVAL, none), 7);
	switch_task_namespaces(current, host);
}

void test_locked_charge(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = top_beancounter(get_exec_ub());
	unsigned long before = ub->parms[UB_LOCKEDPAGES].held, user_before = current->user->locked_shm;
	long h = sys_shmget(IPC_PRIVATE, 3 * PAGE_SIZE - 100, 0600);
	KT_EXPECT(h >= 0);
	KT_EXPECT_EQ(sys_shmctl((int)h, SHM_LOCK, nullptr), 0);
	KT_EXPECT_EQ(ub->parms[UB_LOCKEDPAGES].held, before + 3);
	KT_EXPECT_EQ(sys_shmctl((int)h, SHM_LOCK, nullptr), 0);
	KT_EXPECT_EQ(ub->parms[UB_LOCKEDPAGES].held, before + 3);
	KT_EXPECT_EQ(current->user->locked_shm, user_before + 3);
	KT_EXPECT_EQ(sys_shmctl((int)h, SHM_UNLOCK, nullptr), 0);
	KT_EXPECT_EQ(ub->parms[UB_LOCKEDPAGES].held, before);
	KT_EXPECT_EQ(current->user->locked_shm, user_before);
	// A locked segment gives the charge back when it is destroyed.
	KT_EXPECT_EQ(sys_shmctl((int)h, SHM_LOCK, nullptr), 0);
	KT_EXPECT_EQ(sys_shmctl((int)h, IPC_RMID, nullptr), 0);
	KT_EXPECT_EQ(ub->parms[UB_LOCKEDPAGES].held, before);
	KT_EXPECT_EQ(current->user->locked_shm, user_before);
}

long mq_create(const char *name)
{
	struct mq_attr attr = {0, 2, 16, 0, {}};
	return sys_mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
}

// The caller as user 1000 without CAP_FOWNER, or back as it was.
struct as_user {
	uid_t fsuid, euid;
	kernel_cap_t caps;
};

void become_user(struct as_user *saved)
{
	*saved = {current->fsuid, current->euid, current->cap_effective};
	current->fsuid = current->euid = 1000;
	cap_lower(current->cap_effective, CAP_FOWNER);
}

void become_again(const struct as_user *saved)
{
	current->fsuid = saved->fsuid;
	current->euid = saved->euid;
	current->cap_effective = saved->caps;
}

// An environment's names are first used by an ordinary user: the sticky
// root is still root's, so that user unlinks its own queue only.
void test_mqueue_env_root_owner(struct selftest_ctx *__kt)
{
	static struct ve_struct env_c;
	fake_env(&env_c, 2203);
	struct ve_struct *host = get_exec_env();
	set_exec_env(&env_c);
	struct as_user saved;
	become_user(&saved);
	long mine = mq_create("mine");
	KT_EXPECT(mine >= 0);
	become_again(&saved);
	long theirs = mq_create("theirs");
	KT_EXPECT(theirs >= 0);
	become_user(&saved);
	KT_EXPECT_EQ(sys_mq_unlink("theirs"), -EPERM);
	KT_EXPECT_EQ(sys_mq_unlink("mine"), 0);
	become_again(&saved);
	KT_EXPECT_EQ(sys_mq_unlink("theirs"), 0);
	sys_close((unsigned)mine);
	sys_close((unsigned)theirs);
	mq_fini_ve(&env_c);
	set_exec_env(host);
}

// Three environments (the host and two containers) each make "q" and see
// only their own; one unlinks its "q" alone; the queue limit counts per
// environment; a mount shows the environment's own names.
void test_mqueue_environments(struct selftest_ctx *__kt)
{
	static struct ve_struct env_a, env_b;
	fake_env(&env_a, 2201);
	fake_env(&env_b, 2202);
	struct ve_struct *host = get_exec_env();
	struct ve_struct *envs[] = {host, &env_a, &env_b};
	long fds[3];
	for (int i = 0; i < 3; i++) {
		set_exec_env(envs[i]);
		fds[i] = mq_create("q");
		KT_EXPECT(fds[i] >= 0);
	}
	set_exec_env(&env_a);
	KT_EXPECT_EQ(sys_mq_unlink("q"), 0);
	KT_EXPECT_EQ(sys_mq_unlink("q"), -ENOENT);
	KT_EXPECT_EQ(sys_mq_open("q", O_RDWR, 0, nullptr), -ENOENT);
	for (int i = 0; i < 3; i += 2) {
		set_exec_env(envs[i]);
		long fd = sys_mq_open("q", O_RDWR, 0, nullptr);
		KT_EXPECT(fd >= 0);
		sys_close((unsigned)fd);
	}
	for (long fd : fds)
		sys_close((unsigned)fd);

	// One queue per environment: B (holding "q") is full, A (holding none)
	// is not, whatever the others hold.
	set_exec_env(host);
	KT_EXPECT_EQ(kt_write_file(PROC "/sys/fs/mqueue/queues_max", "1"), 1);
	kernel_cap_t caps = current->cap_effective;
	cap_lower(current->cap_effective, CAP_SYS_RESOURCE);
	set_exec_env(&env_b);
	KT_EXPECT_EQ(mq_create("r"), -ENOSPC);
	set_exec_env(&env_a);
	long r = mq_create("r");
	KT_EXPECT(r >= 0);
	KT_EXPECT_EQ(mq_create("s"), -ENOSPC);
	sys_close((unsigned)r);
	current->cap_effective = caps;
	set_exec_env(host);
	KT_EXPECT_EQ(kt_write_file(PROC "/sys/fs/mqueue/queues_max", "256"), 3);

	// Mounts: each shows its environment's root, the environment's copy of
	// the type as well as the host's.
	KT_EXPECT_EQ(sys_mkdir("/mqa", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/mqh", 0755), 0);
	struct file_system_type *mqueue = get_fs_type("mqueue"), *copy = nullptr;
	KT_EXPECT(mqueue != nullptr);
	atomic_set(&env_a.counter, 1);
	KT_EXPECT_EQ(register_ve_fs_type(&env_a, mqueue, &copy, nullptr), 0);
	set_exec_env(&env_a);
	KT_EXPECT_EQ(sys_mount((char *)"mqueue", (char *)"/mqa", (char *)"mqueue", 0, nullptr), 0);
	set_exec_env(host);
	KT_EXPECT_EQ(sys_mount((char *)"mqueue", (char *)"/mqh", (char *)"mqueue", 0, nullptr), 0);
	KT_EXPECT(kt_exists("/mqa/r") && !kt_exists("/mqa/q"));
	KT_EXPECT(kt_exists("/mqh/q") && !kt_exists("/mqh/r"));
	KT_EXPECT_EQ(sys_umount((char *)"/mqa", 0), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/mqh", 0), 0);
	if (copy) {
		unregister_ve_fs_type(copy, nullptr);
		kfree(copy);
	}
	if (mqueue)
		put_filesystem(mqueue);
	sys_rmdir("/mqa");
	sys_rmdir("/mqh");

	// An environment's end takes its names; the host keeps its own.
	mq_fini_ve(&env_a);
	mq_fini_ve(&env_b);
	set_exec_env(&env_a);
	KT_EXPECT_EQ(sys_mq_open("r", O_RDWR, 0, nullptr), -ENOENT);
	mq_fini_ve(&env_a);
	set_exec_env(&env_b);
	KT_EXPECT_EQ(sys_mq_open("q", O_RDWR, 0, nullptr), -ENOENT);
	mq_fini_ve(&env_b);
	set_exec_env(host);
	KT_EXPECT_EQ(sys_mq_unlink("q"), 0);
	test_mqueue_env_root_owner(__kt);
}

void run_all(struct selftest_ctx *__kt)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir(PROC, 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)PROC, (char *)"proc", 0, nullptr), 0);
	test_namespaces(__kt);
	test_restore_hooks(__kt);
	test_undo_stays_in_namespace(__kt);
	test_locked_charge(__kt);
	test_mqueue_environments(__kt);
	KT_EXPECT_EQ(sys_umount((char *)PROC, 0), 0);
	sys_rmdir(PROC);
	set_fs(old_fs);
}

} // namespace

KSELFTEST_THREADS(ipc)
{
	ut_run_in_thread(KT_CTX, run_all);
}

namespace {

// Objects in use of a slab cache, from /proc/slabinfo.
long slab_in_use(const char *cache)
{
	static char buf[16384];
	if (kt_read_file(PROC "/slabinfo", buf, sizeof(buf)) <= 0)
		return -1;
	size_t len = strlen(cache);
	for (char *p = buf; (p = strstr(p, cache)); p++)
		if ((p == buf || p[-1] == '\n') && p[len] == ' ') {
			p += len;
			while (*p == ' ')
				p++;
			return simple_strtol(p, nullptr, 10);
		}
	return -1;
}

struct ipc_counts {
	long mq_inodes, shm_inodes;
	unsigned long locked_pages, locked_shm;
	int objects, msg_count, msg_bytes, sems, shm_pages;
};

struct ipc_counts take_counts(void)
{
	struct ipc_namespace *ns = &init_ipc_ns;
	struct ipc_counts c;
	c.mq_inodes = slab_in_use("mqueue_inode_cache");
	c.shm_inodes = slab_in_use("shmem_inode_cache");
	c.locked_pages = top_beancounter(get_exec_ub())->parms[UB_LOCKEDPAGES].held;
	c.locked_shm = current->user->locked_shm;
	c.objects = ns->msg_ids->in_use + ns->sem_ids->in_use + ns->shm_ids->in_use;
	c.msg_count = atomic_read(&ns->msg_count);
	c.msg_bytes = atomic_read(&ns->msg_bytes);
	c.sems = ns->sems_in_use;
	c.shm_pages = ns->shm_pages;
	return c;
}

int run_stress_script(void *arg)
{
	if (!ul_console_fds())
		return 1;
	const char *argv[] = {"sh", "/ipc_stress.sh", (const char *)arg, nullptr};
	const char *envp[] = {"HOME=/", "PATH=/bin:/usr/bin", nullptr};
	return kernel_execve("/bin/sh", argv, envp);
}

int stress_script(const char *arg)
{
	long pid = ut_spawn(run_stress_script, (void *)arg, SIGCHLD);
	int status = -1;
	if (pid < 0 || sys_wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	ut_wait_threads_settle();
	return status;
}

// stress-ng's shm-sysv child can be stopped at the end of its run between
// making a segment and handing its identifier to the parent, which then
// cannot remove it, and System V keeps such a segment by design. Those are
// removed here: never attached, not removed, their maker gone (the script
// waited for every stress-ng process). A segment that was ever attached
// stays and fails the counts.
int remove_unclaimed_segments(void)
{
	struct shm_info info;
	long top = sys_shmctl(0, SHM_INFO, (struct shmid_ds *)&info);
	int removed = 0;
	for (long idx = 0; idx <= top; idx++) {
		struct shmid64_ds ds;
		long id = sys_shmctl((int)idx, SHM_STAT | IPC_64, (struct shmid_ds *)&ds);
		if (id < 0 || ds.shm_nattch || ds.shm_lpid || ds.shm_atime || (ds.shm_perm.mode & SHM_DEST))
			continue;
		if (sys_shmctl((int)id, IPC_RMID, nullptr) == 0)
			removed++;
	}
	return removed;
}

void run_stress(struct selftest_ctx *__kt)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	sys_mkdir(PROC, 0755);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)PROC, (char *)"proc", 0, nullptr), 0);
	// stress-ng's first run keeps a tmpfs inode (its shared memory's,
	// whatever the stressor): counted from after one.
	KT_EXPECT_EQ(stress_script("warm"), 0);
	struct ipc_counts before = take_counts();
	KT_EXPECT(before.mq_inodes >= 0 && before.shm_inodes >= 0);
	KT_EXPECT_EQ(stress_script(nullptr), 0);
	int unclaimed = remove_unclaimed_segments();
	if (unclaimed)
		printk("ipc_stress: %d never attached segments of stopped stressors removed\n", unclaimed);
	struct ipc_counts after = take_counts();
	printk("ipc_stress: mqueue inodes %ld -> %ld, tmpfs inodes %ld -> %ld, locked pages %lu -> %lu\n",
	       before.mq_inodes, after.mq_inodes, before.shm_inodes, after.shm_inodes, before.locked_pages,
	       after.locked_pages);
	KT_EXPECT_EQ(after.mq_inodes, before.mq_inodes);
	KT_EXPECT_EQ(after.shm_inodes, before.shm_inodes);
	KT_EXPECT_EQ(after.locked_pages, before.locked_pages);
	KT_EXPECT_EQ(after.locked_shm, before.locked_shm);
	KT_EXPECT_EQ(after.objects, 0);
	KT_EXPECT_EQ(after.msg_count, 0);
	KT_EXPECT_EQ(after.msg_bytes, 0);
	KT_EXPECT_EQ(after.sems, 0);
	KT_EXPECT_EQ(after.shm_pages, 0);
	KT_EXPECT_EQ(sys_umount((char *)PROC, 0), 0);
	set_fs(old_fs);
}

} // namespace

// Needs stress-ng and a shell in the initramfs (tests/boot/ipc.cmake).
KSELFTEST_THREADS(ipc_stress)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	bool found = kt_exists("/usr/bin/stress-ng") && kt_exists("/ipc_stress.sh");
	set_fs(old_fs);
	if (!found) {
		KT_SKIP("no stress-ng in the initramfs");
		return;
	}
	ut_run_in_thread(KT_CTX, run_stress);
}
