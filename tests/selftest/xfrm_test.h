// What the transform self-tests and the bench share: loopback with its
// transforms on, a policy made in place, a bound datagram socket, a state
// added to the database, and one datagram sent.
#pragma once

#include <kavix/in.h>
#include <kavix/inetdevice.h>
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/uio.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <asm/byteorder.h>

// Loopback of net up, with transforms and policy checks, which it skips
// by default.
static inline void xfrm_test_lo_on(struct net *net)
{
	RtnlGuard g;
	struct net_device *lo = net->loopback_dev;
	(void)dev_change_flags(lo, lo->flags | IFF_UP);
	if (struct in_device *idev = __in_dev_get(lo))
		idev->cnf.disable_xfrm = idev->cnf.disable_policy = 0;
	rt_cache_flush(net, 0);
}

struct xfrm_test_sel {
	__be32 daddr;
	u8 dlen;
	u8 proto;     // 0: any
	u16 dport;    // host order, 0: any
	u8 tmpl_proto; // 0: no template; else one transport template of it
};

// An inserted policy for the selector, with a reference for the caller;
// null when it could not be made.
static inline struct xfrm_policy *xfrm_test_policy(int dir, u8 action, struct xfrm_test_sel s)
{
	struct xfrm_policy *xp = xfrm_policy_alloc(GFP_KERNEL);
	if (!xp)
		return nullptr;
	xp->family = xp->selector.family = AF_INET;
	xp->selector.daddr.a4 = s.daddr;
	xp->selector.prefixlen_d = s.dlen;
	xp->selector.proto = s.proto;
	if (s.dport) {
		xp->selector.dport = htons(s.dport);
		xp->selector.dport_mask = 0xffff;
	}
	xp->action = action;
	if (s.tmpl_proto) {
		struct xfrm_tmpl *t = &xp->xfrm_vec[0];
		t->id.proto = s.tmpl_proto;
		t->id.daddr.a4 = s.daddr;
		t->encap_family = AF_INET;
		t->mode = XFRM_MODE_TRANSPORT;
		t->aalgos = t->ealgos = t->calgos = ~0u;
		xp->xfrm_nr = 1;
	}
	xp->lft.soft_byte_limit = xp->lft.hard_byte_limit = XFRM_INF;
	xp->lft.soft_packet_limit = xp->lft.hard_packet_limit = XFRM_INF;
	xp->lft.soft_add_expires_seconds = xp->lft.hard_add_expires_seconds = XFRM_INF;
	xp->lft.soft_use_expires_seconds = xp->lft.hard_use_expires_seconds = XFRM_INF;
	if (xfrm_policy_insert(dir, xp, 1)) {
		xp->dead = 1;
		xfrm_pol_put(xp);
		return nullptr;
	}
	return xp;
}

// One datagram of the byte from sock to daddr:port; bytes sent or the error.
static inline int xfrm_test_send(struct socket *sock, __be32 daddr, u16 port, char byte)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = daddr;
	struct msghdr msg = {};
	msg.msg_name = &a;
	msg.msg_namelen = sizeof(a);
	struct kvec v = {&byte, 1};
	return kernel_sendmsg(sock, &msg, &v, 1, 1);
}

// A datagram socket bound to addr:port (port in host order); null when
// it could not be made.
static inline struct socket *xfrm_test_udp(__be32 addr, u16 port)
{
	struct socket *sock;
	if (sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock))
		return nullptr;
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = addr;
	if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

// The filled-in state x checked and added to the database, which takes
// the first reference, the caller keeping one; null, x released, when
// either refuses.
static inline struct xfrm_state *xfrm_test_add_state(struct xfrm_state *x)
{
	if (xfrm_init_state(x)) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		return nullptr;
	}
	xfrm_state_hold(x);
	if (xfrm_state_add(x)) {
		x->km.state = XFRM_STATE_DEAD;
		atomic_dec(&x->refcnt);
		xfrm_state_put(x);
		return nullptr;
	}
	return x;
}
