// Network namespaces of environments: two environments, each with a
// namespace of its own made as an environment's creation makes it, bind
// one abstract local name each without meeting, see only their own
// sockets in their /proc/net/unix, may not make families outside their
// set (even registered ones) while the host asks the module loader for a
// missing family, and when an environment stops its namespace's exits
// run and the namespace and its sockets are freed.
#include <kavix/selftest.h>
#include <kavix/net.h>
#include <kavix/un.h>
#include <kavix/nsproxy.h>
#include <kavix/pid_namespace.h>
#include <kavix/proc_fs.h>
#include <kavix/kmod.h>
#include <kavix/completion.h>
#include <kavix/jiffies.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/uaccess.h>
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include "kfile.h"

namespace {

struct test_env {
	struct ve_struct ve;
	struct proc_dir_entry root;
	struct nsproxy *ns;
	const char *mnt;
};

struct test_env env_a, env_b;

// An environment with its own /proc tree and network directories, and a
// task namespace set with a new network and pid namespace made in it.
bool start_env(struct test_env *e, envid_t id, const char *mnt)
{
	e->ve = ve0;
	e->ve.veid = id;
	atomic_set(&e->ve.counter, 1);
	e->root = ve0_proc_root;
	e->root.subdir = nullptr;
	e->root.parent = &e->root;
	e->root.nlink = 2;
	atomic_set(&e->root.count, 1);
	e->ve.proc_root = &e->root;
	e->mnt = mnt;
	struct ve_struct *host = get_exec_env();
	set_exec_env(&e->ve);
	e->ve._proc_net = proc_mkdir("net", nullptr);
	e->ve._proc_net_stat = e->ve._proc_net ? proc_mkdir("stat", e->ve._proc_net) : nullptr;
	e->ns = create_new_namespaces(CLONE_NEWNET | CLONE_NEWPID, current, current->fs);
	if (IS_ERR(e->ns)) {
		set_exec_env(host);
		e->ns = nullptr;
		return false;
	}
	int err = pid_ns_prepare_proc(e->ns->pid_ns);
	set_exec_env(host);
	if (err)
		return false;
	e->ve.ve_netns = e->ns->net_ns;
	return e->ve._proc_net_stat != nullptr;
}

// Runs fn as a task of the environment: its execution environment and
// its namespaces.
template <typename Fn> void in_env(struct test_env *e, Fn fn)
{
	struct ve_struct *host = get_exec_env();
	struct nsproxy *own = current->nsproxy;
	get_nsproxy(own);
	get_nsproxy(e->ns);
	switch_task_namespaces(current, e->ns);
	set_exec_env(&e->ve);
	fn();
	set_exec_env(host);
	switch_task_namespaces(current, own);
}

struct sockaddr_un shared_name(int *len)
{
	struct sockaddr_un a = {AF_UNIX, {}};
	memcpy(a.sun_path + 1, "netns-shared", 12);
	*len = 2 + 1 + 12;
	return a;
}

struct socket *bound_dgram(int *err)
{
	struct socket *sock;
	*err = sock_create(AF_UNIX, SOCK_DGRAM, 0, &sock);
	if (*err)
		return nullptr;
	int len;
	struct sockaddr_un a = shared_name(&len);
	*err = kernel_bind(sock, (struct sockaddr *)&a, len);
	if (*err) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

long send_to_shared(const char *text)
{
	struct socket *sock;
	if (sock_create(AF_UNIX, SOCK_DGRAM, 0, &sock))
		return -1;
	int len;
	struct sockaddr_un a = shared_name(&len);
	struct msghdr msg = {};
	msg.msg_name = &a;
	msg.msg_namelen = len;
	struct kvec v = {(void *)text, strlen(text)};
	long r = kernel_sendmsg(sock, &msg, &v, 1, v.iov_len);
	sock_release(sock);
	return r;
}

long recv_text(struct socket *sock, char *buf, size_t size)
{
	struct msghdr msg = {};
	struct kvec v = {buf, size - 1};
	long r = kernel_recvmsg(sock, &msg, &v, 1, v.iov_len, MSG_DONTWAIT);
	buf[r > 0 ? r : 0] = 0;
	return r;
}

// The environment's /proc: the super block its pid namespace got when the
// environment was made, mounted by the host (the environment sees no
// proc type of its own here), read by a task of the environment.
long read_env_unix(struct test_env *e, char *out, size_t size)
{
	long n = -1;
	(void)sys_mkdir(e->mnt, 0555);
	struct nsproxy *own = current->nsproxy;
	get_nsproxy(own);
	get_nsproxy(e->ns);
	switch_task_namespaces(current, e->ns);
	long m = sys_mount((char *)"proc", (char *)e->mnt, (char *)"proc", 0, nullptr);
	switch_task_namespaces(current, own);
	if (m)
		return m;
	char path[64];
	strcpy(path, e->mnt);
	strcat(path, "/net/unix");
	in_env(e, [&] { n = kt_read_file(path, out, size); });
	(void)sys_umount((char *)e->mnt, 0);
	return n;
}

int count_of(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = hay; (p = strstr(p, needle)); p++)
		n++;
	return n;
}

// A family that records its calls, to tell a refusal before the family
// table from one after it.
int fake_creates;
int fake_create(struct net *, struct socket *, int)
{
	fake_creates++;
	return -EPROTONOSUPPORT;
}
const struct net_proto_family fake_family = {15, fake_create, nullptr};

bool has_child(struct proc_dir_entry *dir, const char *name)
{
	for (struct proc_dir_entry *de = dir->subdir; de; de = de->next)
		if (!strcmp(de->name, name))
			return true;
	return false;
}

char listing[4096];

void test_environments(struct selftest_ctx *__kt)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	int socks_before = atomic_read(&unix_nr_socks);
	KT_EXPECT(start_env(&env_a, 201, "/netns-a"));
	KT_EXPECT(start_env(&env_b, 202, "/netns-b"));
	if (!env_a.ns || !env_b.ns) {
		set_fs(old_fs);
		return;
	}
	struct net *net_a = env_a.ns->net_ns, *net_b = env_b.ns->net_ns;
	KT_EXPECT(net_a != &init_net && net_b != &init_net && net_a != net_b);
	KT_EXPECT(net_a->owner_env == &env_a.ve && net_a->proc_net == env_a.ve._proc_net);
	// Each namespace's files went into its environment's directory.
	KT_EXPECT(has_child(env_a.ve._proc_net, "unix") && has_child(env_a.ve._proc_net, "protocols"));
	KT_EXPECT(has_child(env_b.ve._proc_net, "unix"));

	// One abstract name in each namespace; a second socket of the same
	// namespace cannot take it; a datagram to it stays in its namespace.
	struct socket *sa = nullptr, *sb = nullptr, *again = nullptr;
	int err = 0, err_again = 0;
	in_env(&env_a, [&] { sa = bound_dgram(&err); });
	KT_EXPECT_EQ(err, 0);
	in_env(&env_b, [&] { sb = bound_dgram(&err); });
	KT_EXPECT_EQ(err, 0);
	in_env(&env_a, [&] { again = bound_dgram(&err_again); });
	KT_EXPECT(!again && err_again == -EADDRINUSE);
	long sent = -1;
	in_env(&env_b, [&] { sent = send_to_shared("to b"); });
	KT_EXPECT_EQ(sent, 4);
	char buf[16];
	if (sa && sb) {
		KT_EXPECT_EQ(recv_text(sa, buf, sizeof(buf)), -EAGAIN);
		KT_EXPECT_EQ(recv_text(sb, buf, sizeof(buf)), 4);
		KT_EXPECT(!strcmp(buf, "to b"));
		// The host's namespace has no socket of that name.
		KT_EXPECT_EQ(send_to_shared("to host"), -ECONNREFUSED);
	}

	// Each /proc/net/unix lists its own socket only.
	KT_EXPECT(read_env_unix(&env_a, listing, sizeof(listing)) > 0);
	KT_EXPECT_EQ(count_of(listing, "@netns-shared"), 1);
	KT_EXPECT_EQ(count_of(listing, "\n"), 2);
	KT_EXPECT(read_env_unix(&env_b, listing, sizeof(listing)) > 0);
	KT_EXPECT_EQ(count_of(listing, "@netns-shared"), 1);
	KT_EXPECT_EQ(count_of(listing, "\n"), 2);
	// An environment reads no kernel addresses.
	const char *first = strchr(listing, '\n');
	KT_EXPECT(first && !strncmp(first + 1, "00000000: ", 10));

	// Families outside the environment's set are refused before the
	// family table, registered or not; the host asks for a missing one.
	KT_EXPECT_EQ(sock_register(&fake_family), 0);
	int r4 = 0, r15 = 0;
	struct socket *s;
	in_env(&env_a, [&] {
		r4 = sock_create(4, SOCK_DGRAM, 0, &s);
		r15 = sock_create(15, SOCK_RAW, 0, &s);
	});
	KT_EXPECT_EQ(r4, -EAFNOSUPPORT);
	KT_EXPECT_EQ(r15, -EAFNOSUPPORT);
	KT_EXPECT_EQ(fake_creates, 0);
	KT_EXPECT_EQ(sock_create(15, SOCK_RAW, 0, &s), -EPROTONOSUPPORT);
	KT_EXPECT_EQ(fake_creates, 1);
	sock_unregister(15);
	// With every module request taken, one more is turned away with a
	// report: the host's missing family 15 asks.
	int loop_msgs = kmod_loop_msg;
	kmod_loop_msg = 0;
	atomic_add(1000, &kmod_concurrent);
	KT_EXPECT_EQ(sock_create(15, SOCK_RAW, 0, &s), -EAFNOSUPPORT);
	atomic_sub(1000, &kmod_concurrent);
	KT_EXPECT_EQ(kmod_loop_msg, 1);
	kmod_loop_msg = loop_msgs;

	// Stopping an environment: its sockets go, then its namespaces with
	// the task set; the namespace's exits remove its files and the record
	// is freed.
	DECLARE_COMPLETION_ONSTACK(freed_a);
	net_a->free_completion = &freed_a;
	if (sa)
		sock_release(sa);
	pid_ns_release_proc(env_a.ns->pid_ns);
	put_nsproxy(env_a.ns);
	env_a.ns = nullptr;
	KT_EXPECT(wait_for_completion_timeout(&freed_a, 10 * HZ) != 0);
	KT_EXPECT(!has_child(env_a.ve._proc_net, "unix") && !has_child(env_a.ve._proc_net, "protocols"));
	// The other environment is untouched.
	KT_EXPECT(has_child(env_b.ve._proc_net, "unix"));
	KT_EXPECT(read_env_unix(&env_b, listing, sizeof(listing)) > 0);
	KT_EXPECT_EQ(count_of(listing, "@netns-shared"), 1);

	DECLARE_COMPLETION_ONSTACK(freed_b);
	net_b->free_completion = &freed_b;
	if (sb)
		sock_release(sb);
	pid_ns_release_proc(env_b.ns->pid_ns);
	put_nsproxy(env_b.ns);
	env_b.ns = nullptr;
	KT_EXPECT(wait_for_completion_timeout(&freed_b, 10 * HZ) != 0);
	KT_EXPECT_EQ(atomic_read(&unix_nr_socks), socks_before);

	struct test_env *envs[] = {&env_a, &env_b};
	for (struct test_env *e : envs) {
		struct ve_struct *host = get_exec_env();
		set_exec_env(&e->ve);
		remove_proc_entry("stat", e->ve._proc_net);
		remove_proc_entry("net", nullptr);
		set_exec_env(host);
		(void)sys_rmdir(e->mnt);
	}
	set_fs(old_fs);
}

} // namespace

KSELFTEST_THREADS(netns)
{
	test_environments(KT_CTX);
}
