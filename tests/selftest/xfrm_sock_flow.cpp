// The policy a socket keeps for its last flow of each direction: a policy
// inserted or deleted afterwards decides the very next datagram of that
// flow, both ways, and the socket's end gives the kept policy back.
#include <kavix/selftest.h>
#include <kavix/net.h>
#include <kavix/in.h>
#include <kavix/uio.h>
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <asm/byteorder.h>
#include "xfrm_test.h"

namespace {

constexpr u16 FROM = 7311, TO = 7312;

bool received(struct socket *sock)
{
	char byte;
	struct msghdr msg = {};
	struct kvec v = {&byte, 1};
	return kernel_recvmsg(sock, &msg, &v, 1, 1, MSG_DONTWAIT) == 1;
}

} // namespace

KSELFTEST_THREADS(xfrm_sock_flow)
{
	xfrm_test_lo_on(&init_net);
	struct socket *a = xfrm_test_udp(htonl(INADDR_LOOPBACK), FROM), *b = xfrm_test_udp(htonl(INADDR_LOOPBACK), TO);
	KT_EXPECT(a && b);
	// A policy elsewhere, so that lookups run at all.
	struct xfrm_policy *other = xfrm_test_policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {htonl(0x0a090000), 16});
	struct xfrm_policy *lo_in = xfrm_test_policy(XFRM_POLICY_IN, XFRM_POLICY_ALLOW, {htonl(INADDR_LOOPBACK), 32});
	KT_EXPECT(other && lo_in);
	if (!a || !b || !other || !lo_in)
		goto out;
	{
		const __be32 lo = htonl(INADDR_LOOPBACK);
		KT_EXPECT_EQ(xfrm_test_send(a, lo, TO, '1'), 1);
		KT_EXPECT(received(b));

		// Outbound: blocked from the next datagram on, open again after.
		struct xfrm_policy *block = xfrm_test_policy(XFRM_POLICY_OUT, XFRM_POLICY_BLOCK, {lo, 32});
		KT_EXPECT(block);
		KT_EXPECT_EQ(xfrm_test_send(a, lo, TO, '2'), -EPERM);
		if (block) {
			(void)xfrm_policy_delete(block, XFRM_POLICY_OUT);
			xfrm_pol_put(block);
		}
		KT_EXPECT_EQ(xfrm_test_send(a, lo, TO, '3'), 1);
		KT_EXPECT(received(b));

		// Inbound: the receiver's kept answer gives way to a block in
		// its place, and to no policy at all after that.
		(void)xfrm_policy_delete(lo_in, XFRM_POLICY_IN);
		struct xfrm_policy *in_block = xfrm_test_policy(XFRM_POLICY_IN, XFRM_POLICY_BLOCK, {lo, 32});
		KT_EXPECT(in_block);
		KT_EXPECT_EQ(xfrm_test_send(a, lo, TO, '4'), 1);
		KT_EXPECT(!received(b));
		if (in_block) {
			(void)xfrm_policy_delete(in_block, XFRM_POLICY_IN);
			xfrm_pol_put(in_block);
		}
		KT_EXPECT_EQ(xfrm_test_send(a, lo, TO, '5'), 1);
		KT_EXPECT(received(b));

		// A kept policy goes back with the socket.
		struct xfrm_policy *again = xfrm_test_policy(XFRM_POLICY_IN, XFRM_POLICY_ALLOW, {lo, 32});
		KT_EXPECT(again);
		if (again) {
			KT_EXPECT_EQ(xfrm_test_send(a, lo, TO, '6'), 1);
			KT_EXPECT(received(b));
			int refs = atomic_read(&again->refcnt);
			sock_release(b);
			b = nullptr;
			KT_EXPECT_EQ(atomic_read(&again->refcnt), refs - 1);
			xfrm_pol_put(again);
		}
	}
out:
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	(void)xfrm_policy_flush(XFRM_POLICY_TYPE_MAIN);
	if (other)
		xfrm_pol_put(other);
	if (lo_in)
		xfrm_pol_put(lo_in);
}
