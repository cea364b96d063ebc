// What the transform framework's own files share: their start-up calls,
// made by xfrm_init in this order, and the hash tables of both databases.
#pragma once

#include <kavix/types.h>
#include <kavix/xfrm.h>

struct hlist_head;

// A time limit of a lifetime configuration: 0, as iproute2 sends when no
// limit is given, is no limit, like the infinite value.
static inline bool xfrm_time_limit(u64 seconds) { return seconds && seconds != XFRM_INF; }

void xfrm_state_init(void);
void xfrm_input_init(void);
struct hlist_head *xfrm_hash_alloc(unsigned size);
void xfrm_hash_free(struct hlist_head *h, unsigned size);
