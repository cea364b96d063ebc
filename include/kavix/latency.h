// The latency registry: drivers announce, under an identifier, the largest
// interrupt or wake-up latency they tolerate; the system's constraint is
// the smallest announced value, and the idle and power code hear of
// changes through a notifier chain (called with the value, no data).
#pragma once

#include <kavix/compiler.h>

struct notifier_block;

// Adds or updates; never fails visibly. Process context: the chain may sleep.
KAPI void set_acceptable_latency(const char *identifier, int usecs);
// Updates an entry without calling the chain; never raises the constraint.
KAPI void modify_acceptable_latency(const char *identifier, int usecs);
KAPI void remove_acceptable_latency(const char *identifier);
KAPI int system_latency_constraint(void);
KAPI void synchronize_acceptable_latency(void);
KAPI int register_latency_notifier(struct notifier_block *nb);
KAPI int unregister_latency_notifier(struct notifier_block *nb);
