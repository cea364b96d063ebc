// Network namespaces of environments: two environments, each with a
// namespace of its own made as an environment's creation makes it, bind
// one abstract local name each without meeting, see only their own
// sockets in their /proc/net/unix, have their own lo, routing socket and
// netlink pids, may not make families outside their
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
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <kavix/netlink.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/if.h>
#include <kavix/sockios.h>
#include <kavix/capability.h>
#include "kfile.h"
#include "net_env.h"

namespace {

struct test_env env_a, env_b;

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

long read_env_unix(struct test_env *e, char *out, size_t size) { return read_env_net(e, "unix", out, size); }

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

// A netlink socket of the routing unit bound to pid in the caller's
// namespace.
struct socket *netlink_bound(u32 pid, int *err)
{
	struct socket *sock;
	*err = sock_create(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock);
	if (*err)
		return nullptr;
	struct sockaddr_nl a = {AF_NETLINK, 0, pid, 0};
	*err = kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
	if (*err) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

// One byte from sock to the socket of pid in its namespace.
long netlink_send(struct socket *sock, u32 pid, const char *text)
{
	struct sockaddr_nl a = {AF_NETLINK, 0, pid, 0};
	struct msghdr msg = {};
	msg.msg_name = &a;
	msg.msg_namelen = sizeof(a);
	msg.msg_flags = MSG_DONTWAIT;
	struct kvec v = {(void *)text, strlen(text)};
	return kernel_sendmsg(sock, &msg, &v, 1, v.iov_len);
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

	// Each namespace has its own lo and routing socket, and a netlink
	// pid of its own: the same pid binds in both and in the host, and a
	// message to it stays in the sender's namespace.
	KT_EXPECT(net_a->loopback_dev && net_b->loopback_dev && net_a->loopback_dev != init_net.loopback_dev);
	KT_EXPECT(net_a->loopback_dev && !strcmp(net_a->loopback_dev->name, "lo"));
	KT_EXPECT(net_a->rtnl && net_b->rtnl && net_a->rtnl != init_net.rtnl);

	// An environment registers only virtual devices, into its own
	// namespace; its /proc/net/dev lists its own devices only.
	struct net_device *plain = alloc_netdev(0, "nst%d", ether_setup), *virt = alloc_netdev(0, "nst%d", ether_setup);
	KT_EXPECT(plain && virt);
	if (plain && virt) {
		virt->features |= NETIF_F_VIRTUAL;
		plain->destructor = virt->destructor = free_netdev;
		plain->nd_net = virt->nd_net = net_a;
		int plain_err = 0, virt_err = 0;
		in_env(&env_a, [&] {
			plain_err = register_netdev(plain);
			virt_err = register_netdev(virt);
		});
		KT_EXPECT_EQ(plain_err, -EPERM);
		KT_EXPECT_EQ(virt_err, 0);
		if (!virt_err) {
			KT_EXPECT(__dev_get_by_name(net_a, virt->name) == virt);
			KT_EXPECT(__dev_get_by_name(&init_net, virt->name) == nullptr);
			char devs[1024];
			KT_EXPECT(read_env_net(&env_a, "dev", devs, sizeof(devs)) > 0);
			KT_EXPECT_EQ(count_of(devs, "\n"), 4); // two header lines, lo and nst0
			KT_EXPECT_EQ(count_of(devs, "    lo:"), 1);
			KT_EXPECT_EQ(count_of(devs, "  nst0:"), 1);
			// Its sysfs object is of the environment's class, whose
			// attributes are read-only, the writable three included.
			KT_EXPECT(virt->dev.cls == env_a.ve.net_class);
			int writable = 0, named = 0;
			for (struct device_attribute *a = virt->dev.cls ? virt->dev.cls->dev_attrs : nullptr;
			     a && a->attr.name; a++) {
				named += !strcmp(a->attr.name, "mtu") || !strcmp(a->attr.name, "flags") ||
					 !strcmp(a->attr.name, "tx_queue_len");
				writable += (a->attr.mode & 0222) || a->store;
			}
			KT_EXPECT_EQ(named, 3);
			KT_EXPECT_EQ(writable, 0);
		}
		struct {
			struct net_device *dev;
			int err;
		} made[] = {{plain, plain_err}, {virt, virt_err}};
		for (auto &m : made) {
			if (m.err)
				free_netdev(m.dev);
			else
				in_env(&env_a, [&] { unregister_netdev(m.dev); });
		}
	} else if (plain || virt) {
		free_netdev(plain ? plain : virt);
	}
	// With the environment-administrator capability alone a task of the
	// environment sets its lo's flags and MTU, not its queue length.
	{
		kernel_cap_t saved = current->cap_effective;
		cap_lower(current->cap_effective, CAP_NET_ADMIN);
		struct {
			unsigned cmd;
			int value;
			int err;
		} settings[] = {
			{SIOCSIFMTU, 1500, 0},
			{SIOCSIFFLAGS, IFF_UP | IFF_LOOPBACK, 0},
			{SIOCSIFTXQLEN, 7, -EPERM},
		};
		for (auto &set : settings) {
			struct ifreq ifr = {};
			strcpy(ifr.ifr_name, "lo");
			ifr.ifr_ifru.ifru_ivalue = set.value;
			if (set.cmd == SIOCSIFFLAGS)
				ifr.ifr_ifru.ifru_flags = (short)set.value;
			int got = 1;
			in_env(&env_a, [&] { got = dev_ioctl(net_a, set.cmd, &ifr); });
			KT_EXPECT_EQ(got, set.err);
		}
		current->cap_effective = saved;
		KT_EXPECT(net_a->loopback_dev && net_a->loopback_dev->mtu == 1500 &&
			  net_a->loopback_dev->tx_queue_len != 7);
	}
	struct socket *na = nullptr, *nb = nullptr, *nh = nullptr;
	int ea = 0, eb = 0, eh = 0;
	in_env(&env_a, [&] { na = netlink_bound(555, &ea); });
	in_env(&env_b, [&] { nb = netlink_bound(555, &eb); });
	nh = netlink_bound(555, &eh);
	KT_EXPECT(ea == 0 && eb == 0 && eh == 0);
	int again_nl = 0;
	in_env(&env_a, [&] {
		struct socket *dup = netlink_bound(555, &again_nl);
		if (dup)
			sock_release(dup);
	});
	KT_EXPECT_EQ(again_nl, -EADDRINUSE);
	// Its /proc/net/netlink lists its own sockets (the routing socket and
	// its 555), without kernel addresses.
	KT_EXPECT(read_env_net(&env_a, "netlink", listing, sizeof(listing)) > 0);
	KT_EXPECT_EQ(count_of(listing, "\n"), 3);
	KT_EXPECT_EQ(count_of(listing, "\n00000000 0   555    "), 1);
	KT_EXPECT_EQ(count_of(listing, "\n00000000 0   0      "), 1);
	if (na && nb && nh) {
		long to_b = -1;
		in_env(&env_b, [&] { to_b = netlink_send(nb, 555, "b"); });
		KT_EXPECT_EQ(to_b, 1);
		KT_EXPECT_EQ(recv_text(nb, buf, sizeof(buf)), 1);
		KT_EXPECT_EQ(recv_text(na, buf, sizeof(buf)), -EAGAIN);
		KT_EXPECT_EQ(recv_text(nh, buf, sizeof(buf)), -EAGAIN);
	}
	struct socket *nl_socks[] = {na, nb, nh};
	for (struct socket *n : nl_socks)
		if (n)
			sock_release(n);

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
	for (struct test_env *e : envs)
		finish_env(e);
	set_fs(old_fs);
}

// What the maker of an environment gives it for routing, asked from the
// host: three rules of its own (local first, then main and default), the
// host's lists untouched; at teardown every one is unlinked and its
// reference dropped, and a second teardown finds nothing.
void test_env_routes(struct selftest_ctx *__kt)
{
	static struct ve_struct ve;
	ve.veid = 203;
	KT_EXPECT_EQ(init_ve_route(&ve), 0);
	KT_EXPECT(get_exec_env() == get_ve0());
	KT_EXPECT(!ve0._fib_rules.next && !ve0._local_rule);
	static const struct {
		u32 pref, table;
	} want[] = {{0, RT_TABLE_LOCAL}, {32766, RT_TABLE_MAIN}, {32767, RT_TABLE_DEFAULT}};
	struct fib_rule *held[3] = {};
	int n = 0;
	if (ve._fib_rules.next) {
		struct fib_rule *r;
		list_for_each_entry(r, &ve._fib_rules, list) {
			if (n < 3) {
				KT_EXPECT(r->pref == want[n].pref && r->table == want[n].table);
				KT_EXPECT(r->action == FR_ACT_TO_TBL && !r->flags);
				KT_EXPECT_EQ(atomic_read(&r->refcnt), 1);
				fib_rule_get(r);
				held[n] = r;
			}
			n++;
		}
	}
	KT_EXPECT_EQ(n, 3);
	KT_EXPECT(ve._local_rule && ve._local_rule == held[0]);
	fini_ve_route(&ve);
	KT_EXPECT(list_empty(&ve._fib_rules) && !ve._local_rule);
	for (struct fib_rule *r : held) {
		if (!r)
			continue;
		KT_EXPECT_EQ(atomic_read(&r->refcnt), 1); // only the test's own
		fib_rule_put(r);
	}
	fini_ve_route(&ve);
	KT_EXPECT(list_empty(&ve._fib_rules));
}

} // namespace

KSELFTEST_THREADS(netns)
{
	test_environments(KT_CTX);
	test_env_routes(KT_CTX);
}
