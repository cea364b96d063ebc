// The netfilter records a socket buffer holds a reference on: its
// connection-tracking entry and the bridge's record. The hooks, connection
// tracking and the bridge are later parts of the networking core; until
// they are built no buffer carries either.
#pragma once

#include <kavix/compiler.h>
#include <kavix/skbuff.h>
#include <kavix/slab.h>

KAPI void nf_conntrack_destroy(struct nf_conntrack *nfct);
static inline void nf_conntrack_get(struct nf_conntrack *nfct)
{
	if (nfct)
		atomic_inc(&nfct->use);
}
static inline void nf_conntrack_put(struct nf_conntrack *nfct)
{
	if (nfct && atomic_dec_and_test(&nfct->use))
		nf_conntrack_destroy(nfct);
}
static inline void nf_bridge_get(struct nf_bridge_info *nf_bridge)
{
	if (nf_bridge)
		atomic_inc(&nf_bridge->use);
}
static inline void nf_bridge_put(struct nf_bridge_info *nf_bridge)
{
	if (nf_bridge && atomic_dec_and_test(&nf_bridge->use))
		kfree(nf_bridge);
}

// The netfilter core's start-up, run by the socket layer's.
KAPI void netfilter_init(void);
