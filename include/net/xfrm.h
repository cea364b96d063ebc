// The IPsec transform framework as the networking core reaches it: the
// security path a received buffer may carry and the per-socket policies.
// The framework belongs to the other share of the Internet protocols; until
// it is built no path or policy exists.
#pragma once

#include <kavix/compiler.h>
#include <kavix/skbuff.h>

struct sock;
struct xfrm_policy;

KAPI void __secpath_destroy(struct sec_path *sp);
static inline struct sec_path *secpath_get(struct sec_path *sp)
{
	if (sp)
		atomic_inc(&sp->refcnt);
	return sp;
}
static inline void secpath_put(struct sec_path *sp)
{
	if (sp && atomic_dec_and_test(&sp->refcnt))
		__secpath_destroy(sp);
}

// Directions of a per-socket policy as policy deletion names them.
#define XFRM_POLICY_IN 0
#define XFRM_POLICY_OUT 1
#define XFRM_POLICY_MAX 3

KAPI int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
KAPI [[nodiscard]] int __xfrm_sk_clone_policy(struct sock *sk);
