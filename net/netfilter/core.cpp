// Scaffolding: the netfilter hooks and connection tracking are not built
// yet; no buffer carries a connection-tracking entry, and the core has
// nothing to set up. The netfilter issue fills these in.
#include <kavix/netfilter.h>

KAPI void nf_conntrack_destroy(struct nf_conntrack *) {}

KAPI void netfilter_init(void) {}
