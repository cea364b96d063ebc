// Setting a thread's TLS descriptor from a user record (set_thread_area and
// clone with CLONE_SETTLS).
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct task_struct;
struct thread_struct;
struct user_desc;

// The tls_gen of the descriptors this CPU's GDT holds, 0 when unknown: the
// switch loads a thread's descriptors only when its tls_gen differs.
KAPI u64 per_cpu__tls_gen_loaded;

// Gives the thread's tls_array, just changed, a tls_gen no array has had
// on any CPU.
KAPI void tls_array_changed(struct thread_struct *t);

// idx -1 takes the record's entry_number; -1 there picks a free slot when
// can_allocate is set and writes its number back.
KAPI int do_set_thread_area(struct task_struct *p, int idx, struct user_desc *u_info, int can_allocate);
