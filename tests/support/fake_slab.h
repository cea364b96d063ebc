// The allocators as the library unit tests see them: kmalloc, object caches
// and call_rcu over the C library's heap, with counts that let a test prove
// nothing leaked, a switch that makes the next allocations fail, and RCU
// callbacks held until the test runs them. Link tests/support/fake_slab.cpp.
#pragma once

namespace fakeslab {
// Blocks allocated and not yet freed (kmalloc and caches together).
long live();
// The next n allocations fail (0: none fail).
void fail_next(int n);
// Allocations made since start.
long allocations();
// Runs the callbacks queued with call_rcu so far; returns how many ran.
int run_rcu();
} // namespace fakeslab
