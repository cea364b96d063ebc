// The kernel around the networking units as their unit tests see it: a
// current task of a fake environment, bottom halves that count, page
// frames over the C library's heap with counts that show what is still
// held, and the odd helper of a neighbouring unit. Link net_fakes.cpp with
// STUBS fake_cpu slab and tests/support/fake_slab.cpp.
#pragma once

struct page;
struct ve_struct;

namespace netfake {
// The current task's execution environment.
extern struct ve_struct env;
// Bottom-half disables not yet undone.
extern int bh_depth;
// Pages handed out and not yet put back.
long live_pages();
// A page of the pool with its bytes set to fill.
struct page *new_page(unsigned char fill);
// The bytes of a page.
unsigned char *page_bytes(struct page *page);
// Makes the buffer caches, once (skb_fakes.cpp).
void skb_caches();
} // namespace netfake
