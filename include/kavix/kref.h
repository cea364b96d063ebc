// An embedded reference count with a release callback: the record holding
// it goes away through release when the last reference is dropped.
#pragma once

#include <kavix/compiler.h>
#include <asm/atomic.h>

struct kref {
	atomic_t refcount;
};

KAPI void kref_init(struct kref *kref);
KAPI void kref_get(struct kref *kref);
// Returns 1 when this call dropped the last reference (release has run).
KAPI int kref_put(struct kref *kref, void (*release)(struct kref *kref));
