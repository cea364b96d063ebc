// Transforms and environments. The configuration socket lives in the
// host's namespace only, so an environment's unit-6 requests find no
// receiver while the host's are answered; and there is one policy
// database, so a host policy stops an environment's traffic as well.
#include <kavix/selftest.h>
#include <kavix/netlink.h>
#include <kavix/netlink_abi.h>
#include <kavix/net.h>
#include <kavix/in.h>
#include <kavix/uio.h>
#include <kavix/errno.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/xfrm.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <asm/byteorder.h>
#include "net_env.h"
#include "xfrm_test.h"

namespace {

// A dump request for every SA to the kernel: the length sent, or the error.
long xfrm_dump_request(int *create_err)
{
	struct socket *sock;
	*create_err = sock_create(PF_NETLINK, SOCK_RAW, NETLINK_XFRM, &sock);
	if (*create_err)
		return *create_err;
	struct nlmsghdr nlh = {sizeof(nlh) + 1, XFRM_MSG_GETSA, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
	char buf[20] = {};
	memcpy(buf, &nlh, sizeof(nlh));
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_flags = MSG_DONTWAIT;
	struct kvec v = {buf, nlh.nlmsg_len};
	long r = kernel_sendmsg(sock, &msg, &v, 1, v.iov_len);
	sock_release(sock);
	return r;
}

// One datagram from an unbound socket to port on 127.0.0.1.
int udp_send_lo(u16 port)
{
	struct socket *sock;
	int err = sock_create(AF_INET, SOCK_DGRAM, 0, &sock);
	if (err)
		return err;
	int r = xfrm_test_send(sock, htonl(INADDR_LOOPBACK), port, 'e');
	sock_release(sock);
	return r;
}

constexpr u16 BLOCKED_PORT = 7411, OPEN_PORT = 7412;

} // namespace

KSELFTEST_THREADS(xfrm_env)
{
	static struct test_env e;
	KT_EXPECT(start_env(&e, 4804, "/xfrmenvproc"));
	if (!e.ns)
		return;
	int host_create = 1, env_create = 1;
	long host = xfrm_dump_request(&host_create);
	long env = 1;
	in_env(&e, [&] { env = xfrm_dump_request(&env_create); });
	KT_EXPECT_EQ(host_create, 0);
	KT_EXPECT_EQ(host, (long)sizeof(struct nlmsghdr) + 1);
	KT_EXPECT_EQ(env_create, 0);
	KT_EXPECT_EQ(env, (long)-ECONNREFUSED);

	xfrm_test_lo_on(&init_net);
	in_env(&e, [&] { xfrm_test_lo_on(e.ns->net_ns); });
	struct xfrm_policy *xp =
		xfrm_test_policy(XFRM_POLICY_OUT, XFRM_POLICY_BLOCK, {htonl(INADDR_LOOPBACK), 32, IPPROTO_UDP, BLOCKED_PORT});
	KT_EXPECT(xp);
	int results[2][2];
	for (int in_environment = 0; in_environment < 2; in_environment++) {
		auto sends = [&] {
			results[in_environment][0] = udp_send_lo(BLOCKED_PORT);
			results[in_environment][1] = udp_send_lo(OPEN_PORT);
		};
		if (in_environment)
			in_env(&e, sends);
		else
			sends();
	}
	for (auto &r : results) {
		KT_EXPECT_EQ(r[0], -EPERM);
		KT_EXPECT_EQ(r[1], 1);
	}
	if (xp) {
		(void)xfrm_policy_delete(xp, XFRM_POLICY_OUT);
		xfrm_pol_put(xp);
	}
	KT_EXPECT(stop_env(&e));
	finish_env(&e);
}
