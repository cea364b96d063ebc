// The two ways into connection tracking the networking core takes (a
// packet's tracking attached to another, a record destroyed with its
// last buffer), set by a connection-tracking module.
#include <kavix/netfilter.h>
#include <kavix/rcupdate.h>
#include <asm/bug.h>

void (*ip_ct_attach)(struct sk_buff *, struct sk_buff *);
void (*nf_ct_destroy)(struct nf_conntrack *);

KAPI void nf_ct_attach(struct sk_buff *nskb, struct sk_buff *skb)
{
	void (*attach)(struct sk_buff *, struct sk_buff *) = ip_ct_attach;
	if (skb->conntrack && attach)
		attach(nskb, skb);
}

KAPI void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
	void (*destroy)(struct nf_conntrack *) = rcu_dereference(nf_ct_destroy);
	BUG_ON(!destroy);
	destroy(nfct);
}
