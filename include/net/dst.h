// The destination (route) cache as buffers and sockets hold it: one counted
// reference per holder. The cache itself is a later part of the networking
// core; until it is built no buffer or socket ever holds a route.
#pragma once

#include <kavix/compiler.h>

struct dst_entry;

// A further reference to the same route (none stays none).
KAPI struct dst_entry *dst_clone(struct dst_entry *dst);
// Drops one reference; none is accepted.
KAPI void dst_release(struct dst_entry *dst);
