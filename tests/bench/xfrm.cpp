// Transform policy on the UDP path: a 1-byte round trip between two
// sockets on lo with no policy at all, with 100 allow policies installed
// (one of them matching), where a repeated flow costs one flow-cache
// lookup per direction, and through the tests' transform type.
#include <kavix/bench.h>
#include <kavix/net.h>
#include <kavix/in.h>
#include <kavix/uio.h>
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <net/route.h>
#include <kavix/inetdevice.h>
#include <asm/byteorder.h>
#include "../modules/xfrmtest.h"
#include "../selftest/xfrm_test.h"

namespace {

bool one_way(struct socket *from, struct socket *to, u16 port)
{
	if (xfrm_test_send(from, htonl(INADDR_LOOPBACK), port, 'x') != 1)
		return false;
	char byte;
	struct msghdr rmsg = {};
	struct kvec rv = {&byte, 1};
	return kernel_recvmsg(to, &rmsg, &rv, 1, 1, MSG_DONTWAIT) == 1;
}

u64 round_trips(struct socket *a, struct socket *b, unsigned long n, bool *ok)
{
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < n && *ok; i++)
		*ok = one_way(a, b, 7101) && one_way(b, a, 7100);
	return bench_cycles() - t0;
}

// The tables' count keeps the policy.
struct xfrm_policy *allow(__be32 daddr, u8 dlen, int dir, u8 tmpl_proto = 0)
{
	struct xfrm_policy *xp = xfrm_test_policy(dir, XFRM_POLICY_ALLOW, {daddr, dlen, 0, 0, tmpl_proto});
	if (xp)
		xfrm_pol_put(xp);
	return xp;
}

// A transport-mode state of the test type from lo to lo, both ways.
struct xfrm_state *lo_state(void)
{
	struct xfrm_state *x = xfrm_state_alloc();
	if (!x)
		return nullptr;
	x->id.proto = IPPROTO_AH;
	x->id.daddr.a4 = htonl(INADDR_LOOPBACK);
	x->id.spi = htonl(0x500);
	x->props.family = x->sel.family = AF_INET;
	x->props.saddr.a4 = htonl(INADDR_LOOPBACK);
	x->props.mode = XFRM_MODE_TRANSPORT;
	x->props.replay_window = 32;
	return xfrm_test_add_state(x);
}

} // namespace

KBENCH_THREADS(xfrm)
{
	xfrm_test_lo_on(&init_net);
	struct socket *a = xfrm_test_udp(htonl(INADDR_LOOPBACK), 7100), *b = xfrm_test_udp(htonl(INADDR_LOOPBACK), 7101);
	if (!a || !b) {
		printk("bench xfrm: no sockets\n");
		return;
	}
	constexpr unsigned long N = 5000;
	bool ok = true;
	(void)round_trips(a, b, 10, &ok);
	u64 plain = round_trips(a, b, N, &ok);
	bench_report("xfrm", "udp 1-byte round trip on lo, no policy", N, plain);
	// 99 policies elsewhere in both directions and one for lo.
	for (u32 i = 0; i < 49; i++) {
		(void)allow(htonl(0x0a000000 | i << 8), 24, XFRM_POLICY_OUT);
		(void)allow(htonl(0x0a000000 | i << 8), 24, XFRM_POLICY_IN);
	}
	(void)allow(htonl(0x0b000000), 8, XFRM_POLICY_OUT);
	struct xfrm_policy *lo_out = allow(htonl(INADDR_LOOPBACK), 32, XFRM_POLICY_OUT);
	struct xfrm_policy *lo_in = allow(htonl(INADDR_LOOPBACK), 32, XFRM_POLICY_IN);
	(void)round_trips(a, b, 10, &ok);
	u64 policed = round_trips(a, b, N, &ok);
	bench_report("xfrm", "udp 1-byte round trip on lo, 100 allow policies", N, policed);
	bench_target("xfrm", "round trip with 100 policies against none", plain ? policed * 1000 / plain : 0, 1100, true);
	if (!lo_out || !lo_in || !lo_out->curlft.use_time || !lo_in->curlft.use_time)
		printk("bench xfrm: policies never consulted\n");
	(void)xfrm_policy_flush(XFRM_POLICY_TYPE_MAIN);

	struct xfrm_state *x = nullptr;
	if (xfrmtest_register() == 0 && (x = lo_state()) &&
	    allow(htonl(INADDR_LOOPBACK), 32, XFRM_POLICY_OUT, IPPROTO_AH) &&
	    allow(htonl(INADDR_LOOPBACK), 32, XFRM_POLICY_IN, IPPROTO_AH)) {
		(void)round_trips(a, b, 10, &ok);
		u64 framed = round_trips(a, b, N, &ok);
		bench_report("xfrm", "udp 1-byte round trip on lo through the test type", N, framed);
		// Each datagram goes out and comes in through the state.
		if (x->curlft.packets < 2 * 2 * N)
			printk("bench xfrm: test type never used\n");
	} else {
		printk("bench xfrm: no test type\n");
	}
	if (!ok)
		printk("bench xfrm: round trip failed\n");
	(void)xfrm_policy_flush(XFRM_POLICY_TYPE_MAIN);
	if (x) {
		(void)xfrm_state_delete(x);
		xfrm_state_put(x);
	}
	xfrmtest_unregister();
	sock_release(a);
	sock_release(b);
}
