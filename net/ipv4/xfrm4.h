// What the IPv4 transform glue's files share: the bundle builder the
// policy operations name and the start-up of the bundles' route entries.
#pragma once

struct xfrm_policy;
struct xfrm_state;
struct flowi;
struct dst_entry;
struct net;

// The policy operations' route lookup: the plain output route.
KAPI int xfrm4_dst_lookup(struct net *net, struct dst_entry **dst, struct flowi *fl);

int __xfrm4_bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm, int nx, struct flowi *fl,
			  struct dst_entry **dst_p);
void xfrm4_output_init(void);
