// The architecture part of an address space: its local descriptor table
// (grown in 512-entry steps under the mutex) and where its vDSO is mapped.
#pragma once

#include <kavix/mutex.h>

typedef struct {
	void *ldt;          // the descriptor array, or null
	int size;           // entries
	struct mutex lock;  // serialises LDT changes and readers that need a stable table
	void *vdso;         // user address of the vDSO page, null without one
} mm_context_t;
