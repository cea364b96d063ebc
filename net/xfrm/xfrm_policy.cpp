// Scaffolding: the IPsec framework (the other share of the Internet
// protocols) is not built, so no security path or per-socket policy is ever
// made; these are the entry points the networking core calls when one is.
#include <net/xfrm.h>
#include <kavix/slab.h>
#include <kavix/errno.h>

KAPI void __secpath_destroy(struct sec_path *sp) { kfree(sp); }

KAPI int xfrm_policy_delete(struct xfrm_policy *, int) { return -ENOENT; }

KAPI int __xfrm_sk_clone_policy(struct sock *) { return 0; }
