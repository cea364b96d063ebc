// The "TASKSTATS" generic netlink family from a user process: the family
// found through nlctrl; the records of a pid and of a thread group with
// their numbers, the group's keeping an exited thread's delays; requests that name nothing, or no one, or too long or a
// malformed CPU list; listening for exits on a CPU (a single-threaded
// child's record, then a threaded child whose last exit also carries its
// group's totals, then a port registered twice hearing each exit twice);
// listening refused without the administrator's capability, and a
// registration not passed on to the next socket of its port; and the
// tasks of a control group by state.
#include "runtime/genl.h"
#include <kavix/taskstats.h>

namespace {

constexpr int CAP_SYS_ADMIN_ = 21;
unsigned char buf[8192];
u16 family_id;

long ask(long fd, const struct genl_req *r) { return genl_ask(fd, r, buf, sizeof(buf)); }
long error_of(long n) { return genl_error(buf, n); }

// The record of the aggregate of that kind (AGGR_PID or AGGR_TGID) in a
// task-new message, and the id it names; null when it has none.
const struct taskstats *aggregate(const struct nlmsghdr *nlh, u16 aggr, u32 *id)
{
	if (nlh->nlmsg_type != family_id)
		return nullptr;
	const u8 *body = (const u8 *)nlh + NLMSG_HDRLEN + GENL_HDRLEN;
	int alen = 0, ilen = 0, slen = 0;
	const u8 *nest = genl_find_attr(body, (long)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, aggr, &alen);
	if (!nest)
		return nullptr;
	u16 idtype = aggr == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID;
	const u8 *idp = genl_find_attr(nest, alen, idtype, &ilen);
	const u8 *st = genl_find_attr(nest, alen, TASKSTATS_TYPE_STATS, &slen);
	if (!idp || ilen != 4 || !st || slen != (int)sizeof(struct taskstats))
		return nullptr;
	*id = *(const u32 *)idp;
	return (const struct taskstats *)st;
}

void find_family(long fd)
{
	group("family");
	struct genl_req r = genl_request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, 1);
	genl_add_attr(&r, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME, sizeof(TASKSTATS_GENL_NAME));
	long n = ask(fd, &r);
	auto *nlh = (struct nlmsghdr *)buf;
	int alen;
	const u8 *body = (const u8 *)nlh + NLMSG_HDRLEN + GENL_HDRLEN;
	const u8 *id = n > 0 ? genl_find_attr(body, n - NLMSG_HDRLEN - GENL_HDRLEN, CTRL_ATTR_FAMILY_ID, &alen) : nullptr;
	CHECK(id != nullptr);
	family_id = id ? *(const u16 *)id : 0;
	CHECK(family_id > GENL_ID_CTRL);
	const u8 *maxattr = genl_find_attr(body, n - NLMSG_HDRLEN - GENL_HDRLEN, CTRL_ATTR_MAXATTR, &alen);
	CHECK(maxattr && *(const u32 *)maxattr == TASKSTATS_CMD_ATTR_MAX);
}

struct uthread helper;
volatile u32 helper_go;

int helper_thread(void *)
{
	// Some switches of its own, then wait to be let go.
	for (int i = 0; i < 5; i++)
		sc(__NR_sched_yield);
	while (!helper_go)
		usleep_ms(1);
	return 0;
}

void test_queries(long fd)
{
	group("queries");
	u32 me = (u32)sc(__NR_getpid), parent = (u32)sc(__NR_getppid);
	CHECK_EQ(uthread_start(&helper, helper_thread, nullptr), 0);
	u32 tid = helper.tid;
	usleep_ms(20);
	u32 id = 0;
	// A pid: the record of that one task.
	struct genl_req r = genl_request(family_id, TASKSTATS_CMD_GET, 0, 10);
	genl_add_attr(&r, TASKSTATS_CMD_ATTR_PID, &tid, 4);
	long n = ask(fd, &r);
	auto *nlh = (struct nlmsghdr *)buf;
	const struct taskstats *st = n > 0 ? aggregate(nlh, TASKSTATS_TYPE_AGGR_PID, &id) : nullptr;
	CHECK(st != nullptr);
	u64 thread_switches = 0, thread_run = 0, thread_count = 0;
	if (st) {
		CHECK_EQ(nlh->nlmsg_seq, 10u);
		CHECK_EQ(id, tid);
		CHECK_EQ(st->version, TASKSTATS_VERSION);
		CHECK_EQ(st->ac_pid, tid);
		CHECK_EQ(st->ac_ppid, parent);
		CHECK(!umemcmp(st->ac_comm, "taskstats", 10));
		thread_switches = st->nvcsw + st->nivcsw;
		CHECK(thread_switches >= 5);
		thread_run = st->cpu_run_virtual_total;
		thread_count = st->cpu_count;
	}
	// A thread group: both threads' switches, only the group's fields.
	r = genl_request(family_id, TASKSTATS_CMD_GET, 0, 11);
	genl_add_attr(&r, TASKSTATS_CMD_ATTR_TGID, &me, 4);
	n = ask(fd, &r);
	st = n > 0 ? aggregate(nlh, TASKSTATS_TYPE_AGGR_TGID, &id) : nullptr;
	CHECK(st != nullptr);
	if (st) {
		CHECK_EQ(id, me);
		CHECK_EQ(st->version, TASKSTATS_VERSION);
		CHECK(st->nvcsw + st->nivcsw > thread_switches);
		CHECK_EQ(st->ac_pid, 0u);
		CHECK(!aggregate(nlh, TASKSTATS_TYPE_AGGR_PID, &id));
	}
	// Both: the pid's answer only.
	r = genl_request(family_id, TASKSTATS_CMD_GET, 0, 12);
	genl_add_attr(&r, TASKSTATS_CMD_ATTR_PID, &me, 4);
	genl_add_attr(&r, TASKSTATS_CMD_ATTR_TGID, &me, 4);
	n = ask(fd, &r);
	CHECK(n > 0 && aggregate(nlh, TASKSTATS_TYPE_AGGR_PID, &id) && id == me);
	CHECK(!aggregate(nlh, TASKSTATS_TYPE_AGGR_TGID, &id));
	helper_go = 1;
	uthread_join(&helper);

	// The thread has gone: its run time stays in the group's record, on
	// top of what the leader has run since.
	r = genl_request(family_id, TASKSTATS_CMD_GET, 0, 13);
	genl_add_attr(&r, TASKSTATS_CMD_ATTR_PID, &me, 4);
	n = ask(fd, &r);
	st = n > 0 ? aggregate(nlh, TASKSTATS_TYPE_AGGR_PID, &id) : nullptr;
	u64 leader_run = st ? st->cpu_run_virtual_total : 0;
	r = genl_request(family_id, TASKSTATS_CMD_GET, 0, 14);
	genl_add_attr(&r, TASKSTATS_CMD_ATTR_TGID, &me, 4);
	n = ask(fd, &r);
	st = n > 0 ? aggregate(nlh, TASKSTATS_TYPE_AGGR_TGID, &id) : nullptr;
	CHECK(st != nullptr);
	if (st && leader_run) {
		CHECK(thread_run > 0 && st->cpu_run_virtual_total >= leader_run + thread_run);
		CHECK(st->cpu_count >= thread_count + 1);
	}

	// Requests that name nothing, or no one, or too much.
	u32 nobody = 0x3ffffff;
	u16 short_pid = 1;
	char too_long[TASKSTATS_CPUMASK_MAXLEN + 1];
	umemset(too_long, '0', sizeof(too_long));
	struct {
		u16 attr;
		const void *data;
		u16 len;
		long expect;
	} bad[] = {
		{0, nullptr, 0, -EINVAL},
		{TASKSTATS_CMD_ATTR_PID, &nobody, 4, -ESRCH},
		{TASKSTATS_CMD_ATTR_TGID, &nobody, 4, -ESRCH},
		{TASKSTATS_CMD_ATTR_PID, &short_pid, 2, -ERANGE},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, too_long, sizeof(too_long), -E2BIG},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "x", 2, -EINVAL},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "", 1, -EINVAL},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "1-0", 4, -EINVAL},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0-", 3, -EINVAL},
		{TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "40", 3, -ERANGE},
		{TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "40", 3, -ERANGE},
	};
	u32 seq = 20;
	for (auto &b : bad) {
		r = genl_request(family_id, TASKSTATS_CMD_GET, 0, ++seq);
		r.nlh.nlmsg_flags |= NLM_F_ACK;
		if (b.attr)
			genl_add_attr(&r, b.attr, b.data, b.len);
		CHECK_EQ(error_of(ask(fd, &r)), b.expect);
	}
	// Attribute types the command does not know, up to the family's
	// largest, pass unchecked: another command's policy does not apply.
	r = genl_request(family_id, CGROUPSTATS_CMD_GET, NLM_F_ACK, 62);
	u32 closed = 999;
	u16 half = 0;
	genl_add_attr(&r, CGROUPSTATS_CMD_ATTR_FD, &closed, 4);
	for (u16 type = CGROUPSTATS_CMD_ATTR_FD + 1; type <= TASKSTATS_CMD_ATTR_MAX; type++)
		genl_add_attr(&r, type, &half, 2);
	CHECK_EQ(error_of(ask(fd, &r)), 0);
}

long listen(long fd, u16 attr, const char *cpus)
{
	struct genl_req r = genl_request(family_id, TASKSTATS_CMD_GET, 0, 50);
	r.nlh.nlmsg_flags |= NLM_F_ACK;
	genl_add_attr(&r, attr, cpus, (u16)(ustrlen(cpus) + 1));
	return error_of(ask(fd, &r));
}

int exit_quietly(void *) { return 3; }

struct uthread child_thread;
int short_thread(void *) { return 0; }
int threaded_child(void *)
{
	if (uthread_start(&child_thread, short_thread, nullptr))
		return 1;
	uthread_join(&child_thread);
	return 4;
}

// The next exit message on fd: the pid aggregate's id and record, and
// whether a group aggregate for tgid came with it.
const struct taskstats *next_exit(long fd, u32 *pid, bool *with_group, u32 tgid)
{
	long n = usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
	auto *nlh = (struct nlmsghdr *)buf;
	if (n <= 0 || nlh->nlmsg_pid != 0)
		return nullptr;
	auto *genl = (struct genlmsghdr *)NLMSG_DATA(nlh);
	if (genl->cmd != TASKSTATS_CMD_NEW)
		return nullptr;
	u32 id = 0;
	*with_group = aggregate(nlh, TASKSTATS_TYPE_AGGR_TGID, &id) && id == tgid;
	return aggregate(nlh, TASKSTATS_TYPE_AGGR_PID, pid);
}

void test_exit_listener(void)
{
	group("exit listener");
	// On CPU 0 only, so that the children's exits come to the listener.
	unsigned long cpu0 = 1;
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, sizeof(cpu0), (long)&cpu0), 0);
	long fd = genl_socket();
	CHECK_EQ(listen(fd, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0"), 0);
	u32 me = (u32)sc(__NR_getpid);
	long child = spawn_child(exit_quietly, nullptr);
	CHECK_EQ(child_exit_code(child), 3);
	u32 pid = 0;
	bool with_group = true;
	const struct taskstats *st = next_exit(fd, &pid, &with_group, (u32)child);
	CHECK(st != nullptr);
	if (st) {
		CHECK_EQ(pid, (u32)child);
		CHECK_EQ(st->ac_pid, (u32)child);
		CHECK_EQ(st->ac_ppid, me);
		CHECK_EQ(st->ac_exitcode, 3u << 8);
		CHECK(!with_group); // one thread: no group totals
	}
	// A threaded child: its thread's exit, then the leader's with the
	// group's totals.
	child = spawn_child(threaded_child, nullptr);
	CHECK_EQ(child_exit_code(child), 4);
	st = next_exit(fd, &pid, &with_group, (u32)child);
	CHECK(st && pid != (u32)child && !with_group);
	st = next_exit(fd, &pid, &with_group, (u32)child);
	CHECK(st && pid == (u32)child && with_group);
	// Registered twice: each exit twice; one deregistration takes one.
	CHECK_EQ(listen(fd, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0"), 0);
	child = spawn_child(exit_quietly, nullptr);
	CHECK_EQ(child_exit_code(child), 3);
	for (int copy = 0; copy < 2; copy++) {
		st = next_exit(fd, &pid, &with_group, (u32)child);
		CHECK(st && pid == (u32)child);
	}
	CHECK_EQ(listen(fd, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0"), 0);
	child = spawn_child(exit_quietly, nullptr);
	CHECK_EQ(child_exit_code(child), 3);
	st = next_exit(fd, &pid, &with_group, (u32)child);
	CHECK(st && pid == (u32)child);
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);
	// Deregistered: no more messages.
	CHECK_EQ(listen(fd, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0"), 0);
	child = spawn_child(exit_quietly, nullptr);
	CHECK_EQ(child_exit_code(child), 3);
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);
	sc(__NR_close, fd);
}

long socket_on_port(u32 port)
{
	long fd = usock(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	struct sockaddr_nl a = {AF_NETLINK, 0, port, 0};
	if (fd >= 0 && usock(SYS_BIND, fd, (long)&a, sizeof(a)) != 0) {
		sc(__NR_close, fd);
		return -1;
	}
	return fd;
}

// An unprivileged process that binds the port an administrator's
// listener had before it closed gets none of the exit records: the
// registration was that socket's, not the port's.
int takes_over_port(void *arg)
{
	drop_capability(CAP_SYS_ADMIN_);
	long fd = socket_on_port((u32)(unsigned long)arg);
	if (fd < 0)
		return 2;
	long child = spawn_child(exit_quietly, nullptr);
	if (child_exit_code(child) != 3)
		return 3;
	return usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) == -EAGAIN ? 0 : 1;
}

void test_port_taken_over(void)
{
	group("port taken over");
	const u32 port = 0x7a5c0000u + (u32)sc(__NR_getpid);
	long fd = socket_on_port(port);
	CHECK(fd >= 0);
	CHECK_EQ(listen(fd, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0"), 0);
	sc(__NR_close, fd);
	int st = run_child(takes_over_port, (void *)(unsigned long)port);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	// The stale entry is gone after that exit: a new administrator's
	// registration on the port is its own and hears the next one.
	fd = socket_on_port(port);
	CHECK_EQ(listen(fd, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0"), 0);
	long child = spawn_child(exit_quietly, nullptr);
	CHECK_EQ(child_exit_code(child), 3);
	u32 pid = 0;
	bool with_group = false;
	CHECK(next_exit(fd, &pid, &with_group, (u32)child) != nullptr && pid == (u32)child);
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);
	CHECK_EQ(listen(fd, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0"), 0);
	sc(__NR_close, fd);
}

int sleeps(void *)
{
	sc(__NR_pause);
	return 0;
}
int spins(void *)
{
	for (;;)
		uspin(100000);
	return 0;
}

// A control group holding a running, a sleeping and a stopped process,
// counted through a descriptor of its directory; descriptors of anything
// else are refused, and one that is not open gets no answer.
void test_cgroup_stats(long fd)
{
	group("control group");
	constexpr long O_RDONLY = 0, WUNTRACED = 2, SIGKILL_ = 9, SIGSTOP_ = 19;
	sc(__NR_mkdir, (long)"/tscg", 0755);
	sc(__NR_mkdir, (long)"/tsproc", 0755);
	CHECK_EQ(sc(__NR_mount, (long)"cgroup", (long)"/tscg", (long)"cgroup", 0, (long)"cpuacct"), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/tsproc", (long)"proc", 0, 0), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/tscg/g", 0755), 0);
	long kids[3] = {spawn_child(spins, nullptr), spawn_child(sleeps, nullptr), spawn_child(sleeps, nullptr)};
	long tasks = sc(__NR_open, (long)"/tscg/g/tasks", 1);
	for (long k : kids) {
		char num[16];
		long n = 0;
		for (long v = k; v; v /= 10)
			n++;
		num[n] = 0;
		for (long v = k, i = n - 1; v; v /= 10, i--)
			num[i] = (char)('0' + v % 10);
		CHECK_EQ(sc(__NR_write, tasks, (long)num, n), n);
	}
	sc(__NR_close, tasks);
	CHECK(wait_sleeping("/tsproc", kids[1]) && wait_sleeping("/tsproc", kids[2]));
	sc(__NR_kill, kids[2], SIGSTOP_);
	int status = 0;
	CHECK_EQ(sc(__NR_wait4, kids[2], (long)&status, WUNTRACED, 0), kids[2]);

	long dir = sc(__NR_open, (long)"/tscg/g", O_RDONLY);
	long file = sc(__NR_open, (long)"/tscg/g/tasks", O_RDONLY);
	long other_dir = sc(__NR_open, (long)"/", O_RDONLY);
	CHECK(dir >= 0 && file >= 0 && other_dir >= 0);
	struct genl_req r = genl_request(family_id, CGROUPSTATS_CMD_GET, 0, 60);
	u32 dirfd = (u32)dir;
	genl_add_attr(&r, CGROUPSTATS_CMD_ATTR_FD, &dirfd, 4);
	long n = ask(fd, &r);
	auto *nlh = (struct nlmsghdr *)buf;
	int alen = 0;
	const u8 *a = n > 0 && nlh->nlmsg_type == family_id ? genl_msg_attr(nlh, CGROUPSTATS_TYPE_CGROUP_STATS, &alen) : nullptr;
	CHECK(a && alen == (int)sizeof(struct cgroupstats));
	if (a) {
		CHECK_EQ(((struct genlmsghdr *)NLMSG_DATA(nlh))->cmd, CGROUPSTATS_CMD_NEW);
		CHECK_EQ(nlh->nlmsg_seq, 60u);
		auto *cs = (const struct cgroupstats *)a;
		CHECK_EQ(cs->nr_running, 1ULL);
		CHECK_EQ(cs->nr_sleeping, 1ULL);
		CHECK_EQ(cs->nr_stopped, 1ULL);
		CHECK_EQ(cs->nr_uninterruptible + cs->nr_io_wait, 0ULL);
	}
	struct {
		long fd;
		long expect;
	} bad[] = {{-1, -EINVAL}, {file, -EINVAL}, {other_dir, -EINVAL}, {999, 0}};
	for (auto &b : bad) {
		r = genl_request(family_id, CGROUPSTATS_CMD_GET, NLM_F_ACK, 61);
		u32 v = (u32)b.fd;
		if (b.fd >= 0)
			genl_add_attr(&r, CGROUPSTATS_CMD_ATTR_FD, &v, 4);
		CHECK_EQ(error_of(ask(fd, &r)), b.expect);
	}
	for (long k : kids) {
		sc(__NR_kill, k, SIGKILL_);
		sc(__NR_wait4, k, (long)&status, 0, 0);
	}
	sc(__NR_close, dir);
	sc(__NR_close, file);
	sc(__NR_close, other_dir);
	CHECK_EQ(sc(__NR_rmdir, (long)"/tscg/g"), 0);
	sc(__NR_umount2, (long)"/tscg", 0);
	sc(__NR_umount2, (long)"/tsproc", 0);
}

int unprivileged_listener(void *)
{
	drop_capability(CAP_SYS_ADMIN_);
	long fd = genl_socket();
	return listen(fd, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0") == -EPERM ? 0 : 1;
}

} // namespace

int test_main(int, char **)
{
	long fd = genl_socket();
	CHECK(fd >= 0);
	find_family(fd);
	test_queries(fd);
	test_exit_listener();
	test_port_taken_over();
	test_cgroup_stats(fd);
	group("rights");
	int st = run_child(unprivileged_listener, nullptr);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	sc(__NR_close, fd);
	return 0;
}
