// Setting a thread's TLS descriptor from a user record (set_thread_area and
// clone with CLONE_SETTLS).
#pragma once

#include <kavix/compiler.h>

struct task_struct;
struct user_desc;

// idx -1 takes the record's entry_number; -1 there picks a free slot when
// can_allocate is set and writes its number back.
KAPI int do_set_thread_area(struct task_struct *p, int idx, struct user_desc *u_info, int can_allocate);
