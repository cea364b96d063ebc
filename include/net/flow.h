// The flow cache: per processor, the result of an expensive lookup by a
// whole flow key and direction, valid while its generation is current.
// The transform policy lookup is its one user: it bumps flow_cache_genid
// whenever policies change.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <asm/atomic.h>
#include <net/route.h>

// Fills the object (with a reference for the caller, or null) and where
// its count lives; 0 or a negated error.
typedef int (*flow_resolve_t)(struct flowi *key, u16 family, u8 dir, void **objp, atomic_t **obj_refp);

KAPI atomic_t flow_cache_genid;

// The object with a reference for the caller, null, or the resolver's
// error as an error pointer.
KAPI void *flow_cache_lookup(struct flowi *key, u16 family, u8 dir, flow_resolve_t resolver);
// Drops every stale object cached on every processor; may sleep.
KAPI void flow_cache_flush(void);
